// One JSON object written as one line, for the tools' --json output (one object per line): keys in the
// order they are added, strings escaped, numbers as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nembra::tools {

// A JSON string literal, quotes included, with control characters, quotes and backslashes escaped and
// bytes above 0x7E written as \u00XX (the tools' texts are ASCII; other bytes come from the bus).
std::string json_string(std::string_view text);

class JsonObject {
  public:
    JsonObject& add(std::string_view key, std::string_view text);
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, std::int64_t number);
    JsonObject& add(std::string_view key, std::uint64_t number);
    JsonObject& add(std::string_view key, int number) { return add(key, static_cast<std::int64_t>(number)); }
    JsonObject& add(std::string_view key, unsigned number) {
        return add(key, static_cast<std::uint64_t>(number));
    }
    JsonObject& add(std::string_view key, double number);
    JsonObject& add(std::string_view key, bool value);
    JsonObject& add_null(std::string_view key);
    // A value that is JSON already: an object or array built by the caller.
    JsonObject& add_raw(std::string_view key, std::string_view json);

    // The object, "{...}", without a line end.
    std::string text() const { return text_ + "}"; }

  private:
    void key(std::string_view name);
    std::string text_ = "{";
};

// A JSON array of already formatted values.
class JsonArray {
  public:
    JsonArray& add_raw(std::string_view json);
    JsonArray& add(std::string_view text) { return add_raw(json_string(text)); }
    JsonArray& add(std::uint64_t number) { return add_raw(std::to_string(number)); }
    std::string text() const { return text_ + "]"; }

  private:
    std::string text_ = "[";
};

}  // namespace nembra::tools
