/*
 * Runs the POSIX side of the plain terminal. It turns off canonical input and echo on standard
 * input, keeps the old settings in file state so that leave_raw_terminal can restore them, reads
 * bytes with a poll time limit, decodes arrow and page escape sequences into keys, and takes sizes
 * from TIOCGWINSZ on standard output.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "top_terminal.h"

namespace nembra::tools {
namespace {
// Filled by enter_raw_terminal and written back only while g_raw is true.
termios g_saved{};
bool g_raw = false;

// One byte of standard input within `wait`; -1 when none came.
int next_byte(int wait_ms) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // A timeout (0) and an error such as an interrupted poll (negative) both count as no byte.
    if (::poll(&input, 1, wait_ms) <= 0) return -1;
    unsigned char byte = 0;
    return ::read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}
}  // namespace

bool enter_raw_terminal() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return false;
    termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C ends the tool cleanly
    // Each read returns after one byte; the time limit comes from poll, not VTIME.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // g_raw is true only when the change took, so leave_raw_terminal restores only settings that
    // were really replaced.
    g_raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    return g_raw;
}

void leave_raw_terminal() {
    if (g_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = false;
}

std::size_t terminal_width() {
    winsize size{};
    // A size of 0, which some pseudo terminals report, gives the 80-column default.
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

std::size_t terminal_height() {
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 ? size.ws_row : 24;
}

std::optional<Key> read_terminal_key(std::chrono::milliseconds wait, int* typed) {
    const int byte = next_byte(static_cast<int>(wait.count()));
    if (byte < 0) return std::nullopt;
    // Only ICANON and ECHO were cleared, so Enter still arrives as '\n' and maps to 13. DEL (127)
    // maps to 8, giving the prompt the same codes on every platform.
    if (typed) *typed = byte == 127 ? 8 : byte == '\n' ? 13 : byte;
    if (byte == 27) {
        // Escape sequences of the arrows and page keys: ESC [ A, ESC [ 5 ~ ...
        if (next_byte(30) != '[') return Key::Other;
        const int code = next_byte(30);
        if (code == 'A') return Key::Up;
        if (code == 'B') return Key::Down;
        if (code == 'H') return Key::Home;
        if (code == 'F') return Key::End;
        // ESC [ 5 ~ is PageUp and ESC [ 6 ~ is PageDown.
        if ((code == '5' || code == '6') && next_byte(30) == '~')
            return code == '5' ? Key::PageUp : Key::PageDown;
        return Key::Other;
    }
    switch (byte) {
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
    return ::isatty(STDOUT_FILENO) != 0;
}
}  // namespace nembra::tools
