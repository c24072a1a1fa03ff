// The plain terminal of nembra-top: the screen is redrawn in place with escape sequences, keys are read
// raw. Used where the build has no ncurses (Windows, and Linux builds without the library).
#include <cstdio>

#include "top_screen.h"
#include "top_terminal.h"

namespace nembra::tools {
namespace {

class PlainScreen : public TopScreen {
  public:
    ~PlainScreen() override {
        std::fputs("\x1b[?25h\x1b[2J\x1b[H", stdout);  // cursor back, screen cleared
        std::fflush(stdout);
        leave_raw_terminal();
    }

    std::size_t width() override { return terminal_width(); }
    std::size_t height() override { return terminal_height(); }

    void draw(const std::vector<std::string>& lines) override {
        std::string screen = "\x1b[?25l\x1b[H";  // cursor hidden, to the top left
        const std::size_t rows = height();
        for (std::size_t row = 0; row < rows; ++row) {
            if (row < lines.size()) screen += lines[row].substr(0, width() - 1);
            screen += "\x1b[K";  // the rest of the line cleared
            if (row + 1 < rows) screen += "\r\n";
        }
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
    }

    std::optional<Key> read_key(std::chrono::milliseconds wait) override { return read_terminal_key(wait); }

    std::optional<std::string> prompt(const std::string& label) override {
        std::string text;
        for (;;) {
            std::printf("\x1b[%zu;1H\x1b[K\x1b[?25h%s%s", height(), label.c_str(), text.c_str());
            std::fflush(stdout);
            int typed = 0;
            read_terminal_key(std::chrono::hours(1), &typed);
            if (typed == 13) break;
            if (typed == 27) return std::nullopt;
            if (typed == 8 && !text.empty()) {
                text.pop_back();
            } else if (typed >= 0x20 && typed < 0x7F && text.size() < 16) {
                text += static_cast<char>(typed);
            }
        }
        return text;
    }
};

}  // namespace

std::unique_ptr<TopScreen> TopScreen::open() {
    if (!enter_raw_terminal()) {
        std::fprintf(stderr, "nembra-top: cannot use the terminal\n");
        return nullptr;
    }
    std::fputs("\x1b[2J", stdout);
    return std::make_unique<PlainScreen>();
}

}  // namespace nembra::tools
