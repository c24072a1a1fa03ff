// The platform part of the stop handler: one implementation per platform.
#pragma once

namespace nembra::tools {

// Raises the stop flag; safe to call from a signal handler.
void request_stop();
// Routes Ctrl-C and termination requests to request_stop().
void install_platform_stop_handler();

}  // namespace nembra::tools
