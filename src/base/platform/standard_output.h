#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nembra::platform {

// Writes all of `bytes` to the process's standard output stream and flushes it. A reader that has gone
// away (a closed pipe or socket) is an error like any other: the process is not stopped by a signal, its
// signal handling is left as it is, and a broken-pipe signal that was pending before the call stays
// pending. On failure: the system's error text.
std::optional<std::string> write_standard_output(std::string_view bytes);

}  // namespace nembra::platform
