#include "stop_signal.h"

#include <atomic>
#include <thread>

#include "stop_signal_platform.h"

namespace nembra::tools {
namespace {
std::atomic<bool> g_stop{false};
}  // namespace

void request_stop() {
    g_stop.store(true);
}

void install_stop_handler() {
    install_platform_stop_handler();
}

bool stop_requested() {
    return g_stop.load();
}

bool wait_for_stop(std::chrono::milliseconds timeout) {
    // The flag is raised from a signal handler, which may not wake a condition variable; polling it in short
    // steps keeps the reaction to Ctrl-C prompt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

}  // namespace nembra::tools
