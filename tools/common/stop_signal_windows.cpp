/*
 * Routes each console control event to request_stop(); returning TRUE marks it handled, so later
 * handlers are not called.
 */
#include <windows.h>

#include "stop_signal_platform.h"

namespace nembra::tools {
namespace {
BOOL WINAPI on_console_event(DWORD) {
    request_stop();
    return TRUE;
}
}  // namespace

void install_platform_stop_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace nembra::tools
