/*
 * Runs the Windows console side of the plain terminal. It switches standard output to drawing
 * escape sequences and keeps the old mode so it can be restored. Sizes come from the visible
 * window rectangle, and keys are found by polling _kbhit and read with _getch, which does not
 * echo.
 */
#include <conio.h>
#include <windows.h>

#include <thread>

#include "top_terminal.h"

namespace nembra::tools {
namespace {
// Written back by leave_raw_terminal only when g_changed is set.
DWORD g_saved_mode = 0;
bool g_changed = false;

CONSOLE_SCREEN_BUFFER_INFO screen_info() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // The fallback rectangle 0..79 by 0..23 gives 80 by 24 through the width and height
        // formulas below.
        info.srWindow = {0, 0, 79, 23};
    }
    return info;
}
}  // namespace

bool enter_raw_terminal() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // GetConsoleMode fails when standard output is a file or a pipe rather than a console.
    if (!GetConsoleMode(output, &g_saved_mode)) return false;
    // Escape sequences are drawn, not printed (ENABLE_VIRTUAL_TERMINAL_PROCESSING).
    g_changed = SetConsoleMode(output, g_saved_mode | 0x0004) != 0;
    return true;
}

void leave_raw_terminal() {
    if (g_changed) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), g_saved_mode);
    g_changed = false;
}

std::size_t terminal_width() {
    const auto info = screen_info();
    // Uses the visible window rather than the whole buffer: Left 0 and Right 119 give 120 columns.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::size_t terminal_height() {
    const auto info = screen_info();
    return static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
}

std::optional<Key> read_terminal_key(std::chrono::milliseconds wait, int* typed) {
    // The console has no waiting read with a time limit for single keys: look every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A key is noticed up to 20 ms late, and the wait can overrun by as much. A wait of 0 checks
    // once.
    while (!_kbhit()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int key = _getch();
    // Enter arrives as '\r' and becomes 13; backspace (8) and Escape (27) already match.
    if (typed) *typed = key == '\r' ? 13 : key;
    // Extended keys come as 0 or 0xE0 followed by a scan code: 72 up, 80 down, 73 PageUp, 81
    // PageDown, 71 Home, 79 End. The prefix left in `typed` is outside the printable range, so the
    // prompt ignores it.
    if (key == 0 || key == 0xE0) {
        switch (_getch()) {
            case 72:
                return Key::Up;
            case 80:
                return Key::Down;
            case 73:
                return Key::PageUp;
            case 81:
                return Key::PageDown;
            case 71:
                return Key::Home;
            case 79:
                return Key::End;
            default:
                return Key::Other;
        }
    }
    switch (key) {
        case 'q':
        case 'Q':
            return Key::Quit;
        case 'p':
        case 'P':
        case ' ':
            return Key::Pause;
        case '/':
            return Key::Filter;
        case 's':
        case 'S':
            return Key::Sort;
        default:
            return Key::Other;
    }
}

}  // namespace nembra::tools

namespace nembra::tools {
bool output_is_terminal() {
    // GetConsoleMode succeeds only on a console handle, so redirected output gives false.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
}  // namespace nembra::tools
