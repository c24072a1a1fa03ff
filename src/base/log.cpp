/*
 * Keeps the process-wide logger in an atomic pointer and sends each write to it, dropping the line
 * when none is installed or the level is disabled.
 */
#include "base/log.h"

#include <atomic>

namespace nembra::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

bool install(Logger* logger) {
    Logger* expected = nullptr;
    // The exchange succeeds only while the pointer is still null, so the first logger stays and
    // later calls return false.
    return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

Logger* installed() {
    return g_logger.load(std::memory_order_acquire);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (Logger* logger = installed(); logger != nullptr && logger->enabled(level)) {
        logger->write(level, target, message);
    }
}

}  // namespace nembra::log
