// The platform part of nembra-top's plain terminal: raw key input and the terminal's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "top_screen.h"

namespace nembra::tools {

// Puts the terminal into the mode the plain screen needs (keys at once, no echo, escape sequences drawn);
// false when standard input and output are no terminal.
bool enter_raw_terminal();
// Restores what enter_raw_terminal changed.
void leave_raw_terminal();
// The terminal's columns and rows; 80 x 24 when they cannot be read.
std::size_t terminal_width();
std::size_t terminal_height();
// A key, waiting at most `wait`; Key::Other for keys without a meaning here, a printable character in
// `typed` (when given) for the filter prompt; 8 for backspace, 13 for Enter, 27 for Escape.
std::optional<Key> read_terminal_key(std::chrono::milliseconds wait, int* typed = nullptr);

}  // namespace nembra::tools

namespace nembra::tools {
// True when standard output is a terminal (else nembra-top prints its tables once per second).
bool output_is_terminal();
}  // namespace nembra::tools
