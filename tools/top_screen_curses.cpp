// The ncurses terminal of nembra-top.
#include <cstdio>

#include "top_screen.h"

// Functions only: the macros of ncurses (move, erase, timeout ...) would replace names of the C++ library.
#define NCURSES_NOMACROS
#include <curses.h>

namespace nembra::tools {
namespace {

// Created only by TopScreen::open once newterm has succeeded; the constructor sets the input and
// cursor modes on that screen, and the destructor's endwin hands the terminal back.
class CursesScreen : public TopScreen {
  public:
    CursesScreen() {
        cbreak();  // keys at once; Ctrl-C still raises SIGINT, which ends the tool cleanly
        noecho();
        keypad(stdscr, TRUE);
        curs_set(0);
    }
    ~CursesScreen() override { endwin(); }

    // When ncurses reports no size (COLS or LINES not above zero), the sizes fall back to 80 by
    // 24.
    std::size_t width() override { return static_cast<std::size_t>(COLS > 0 ? COLS : 80); }
    std::size_t height() override { return static_cast<std::size_t>(LINES > 0 ? LINES : 24); }

    void draw(const std::vector<std::string>& lines) override {
        erase();
        // Lines beyond the screen's height are dropped, and longer lines are clipped by the count
        // given to mvaddnstr. On an 80 by 24 screen, rows 0 to 22 take 80 characters and row 23
        // takes 79.
        for (std::size_t row = 0; row < lines.size() && row < height(); ++row) {
            // The last column of the last line would scroll the screen: leave it out.
            const int room = static_cast<int>(width()) - (row + 1 == height() ? 1 : 0);
            mvaddnstr(static_cast<int>(row), 0, lines[row].c_str(), room);
        }
        refresh();
    }

    std::optional<Key> read_key(std::chrono::milliseconds wait) override {
        // The wait set here holds until it is set again. A wait of 0 makes getch return at once,
        // and prompt sets -1 to block, so each read_key call sets its own.
        timeout(static_cast<int>(wait.count()));
        const int key = getch();
        switch (key) {
            // getch returns ERR when the wait ran out with no key.
            case ERR:
                return std::nullopt;
            case 'q':
            case 'Q':
                return Key::Quit;
            case 'p':
            case 'P':
            case ' ':
                return Key::Pause;
            case KEY_UP:
                return Key::Up;
            case KEY_DOWN:
                return Key::Down;
            case KEY_PPAGE:
                return Key::PageUp;
            case KEY_NPAGE:
                return Key::PageDown;
            case KEY_HOME:
                return Key::Home;
            case KEY_END:
                return Key::End;
            case '/':
                return Key::Filter;
            case 's':
            case 'S':
                return Key::Sort;
            default:
                return Key::Other;
        }
    }

    // Blocks until Enter or Escape, redrawing the bottom line after each key with the cursor
    // shown.
    std::optional<std::string> prompt(const std::string& label) override {
        const int row = static_cast<int>(height()) - 1;
        std::string text;
        timeout(-1);
        curs_set(1);
        for (;;) {
            move(row, 0);
            clrtoeol();
            // One column is kept free, as in draw, so the line cannot scroll the screen.
            mvaddnstr(row, 0, (label + text).c_str(), static_cast<int>(width()) - 1);
            refresh();
            const int key = getch();
            if (key == '\n' || key == '\r' || key == KEY_ENTER) break;
            // 27 is Escape: the cursor is hidden again before the input is abandoned.
            if (key == 27) {
                curs_set(0);
                return std::nullopt;
            }
            // Terminals send backspace as KEY_BACKSPACE, 127 or 8. On empty text it does nothing.
            if ((key == KEY_BACKSPACE || key == 127 || key == 8) && !text.empty()) {
                text.pop_back();
            } else if (key >= 0x20 && key < 0x7F && text.size() < 16) {
                text += static_cast<char>(key);
            }
        }
        curs_set(0);
        return text;
    }
};

}  // namespace

std::unique_ptr<TopScreen> TopScreen::open() {
    // The screen is made on stdout and stdin, and the constructor's settings apply to it.
    if (newterm(nullptr, stdout, stdin) == nullptr) {
        std::fprintf(stderr, "nembra-top: cannot use the terminal (is TERM set?)\n");
        return nullptr;
    }
    return std::make_unique<CursesScreen>();
}

}  // namespace nembra::tools
