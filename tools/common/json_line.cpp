/*
 * Builds one-line JSON text by appending to strings. json_string quotes and escapes text.
 * JsonObject writes "key":value pairs in call order after an opening brace and adds the closing
 * brace only in text(). JsonArray does the same for values that are already formatted. Nested
 * objects and arrays are built first, turned into text and passed to add_raw.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace nembra::tools {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte > 0x7E) {
            // A backslash, "u", four hex digits and the terminating zero use seven of the eight
            // bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void JsonObject::key(std::string_view name) {
    // text_ is only "{" until the first key, so a comma is written only between pairs.
    if (text_.size() > 1) text_ += ',';
    text_ += json_string(name);
    text_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view text) {
    key(name);
    text_ += json_string(text);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::int64_t number) {
    key(name);
    text_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::uint64_t number) {
    key(name);
    text_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, double number) {
    key(name);
    if (!std::isfinite(number)) {
        text_ += "null";  // JSON has no infinities
        return *this;
    }
    char text[40];
    // %.10g keeps ten significant digits, so 0.1 prints as "0.1" and 1234567.123456 as
    // "1234567.123".
    std::snprintf(text, sizeof text, "%.10g", number);
    text_ += text;
    return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::add_null(std::string_view name) {
    key(name);
    text_ += "null";
    return *this;
}

JsonObject& JsonObject::add_raw(std::string_view name, std::string_view json) {
    key(name);
    text_ += json;
    return *this;
}

JsonArray& JsonArray::add_raw(std::string_view json) {
    // This follows the same rule as JsonObject::key: "[" alone means no element has been added
    // yet.
    if (text_.size() > 1) text_ += ',';
    text_ += json;
    return *this;
}

}  // namespace nembra::tools
