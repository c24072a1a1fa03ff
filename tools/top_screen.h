// The terminal of nembra-top: draws whole screens of lines and reads keys. One implementation draws with
// ncurses; the other, for builds without it, redraws a plain table in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nembra::tools {

enum class Key { Quit, Pause, Up, Down, PageUp, PageDown, Home, End, Filter, Sort, Other };

class TopScreen {
  public:
    // Takes over the terminal; null, with the reason on stderr, when it cannot.
    static std::unique_ptr<TopScreen> open();
    // Gives the terminal back as it was.
    virtual ~TopScreen() = default;

    virtual std::size_t width() = 0;
    virtual std::size_t height() = 0;
    // Shows `lines` from the top of the screen, clearing the rest.
    virtual void draw(const std::vector<std::string>& lines) = 0;
    // The next key, waiting at most `timeout`; nothing when none came.
    virtual std::optional<Key> read_key(std::chrono::milliseconds timeout) = 0;
    // Reads a line typed after `label` on the bottom line; nothing when it was abandoned (Escape).
    virtual std::optional<std::string> prompt(const std::string& label) = 0;
};

}  // namespace nembra::tools
