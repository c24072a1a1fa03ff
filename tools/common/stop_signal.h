// Ctrl-C (and a request to terminate) ends a tool cleanly: the handler only raises a flag, and the tool's
// main loop notices it, closes its channels and finishes its files.
#pragma once

#include <chrono>

namespace nembra::tools {

// Installs the handler (sigaction on Linux, a console control handler on Windows).
void install_stop_handler();
// True once a stop was asked for.
bool stop_requested();
// Waits up to `timeout` for a stop; true when one was asked for.
bool wait_for_stop(std::chrono::milliseconds timeout);

}  // namespace nembra::tools
