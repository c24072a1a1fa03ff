#include <signal.h>

#include "stop_signal_platform.h"

namespace nembra::tools {
namespace {
void on_signal(int) {
    request_stop();
}
}  // namespace

void install_platform_stop_handler() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away (a closed pipe) is seen as a failed write, not a killed process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace nembra::tools
