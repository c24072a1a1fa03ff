#pragma once

#include <string_view>

#include "base/str_cat.h"

namespace nembra::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Text of a level as it appears in a log line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The process-wide log destination. Until one is installed every log statement does nothing.
class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide logger once. Returns false, leaving the first one in place, when a logger is
// already installed. The logger lives until the process ends.
bool install(Logger* logger);
// The installed logger, or null.
Logger* installed();

inline bool enabled(Level level) {
    Logger* logger = installed();
    return logger != nullptr && logger->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message);

}  // namespace nembra::log

// Logs a line built from the arguments with str_cat; the arguments are evaluated only when a logger is
// installed and accepts the level.
#define NEMBRA_LOG(level, target, ...)                                           \
    do {                                                                         \
        if (::nembra::log::enabled(level))                                       \
            ::nembra::log::write(level, target, ::nembra::str_cat(__VA_ARGS__)); \
    } while (0)

#define NEMBRA_LOG_ERROR(target, ...) NEMBRA_LOG(::nembra::log::Level::Error, target, __VA_ARGS__)
#define NEMBRA_LOG_WARN(target, ...) NEMBRA_LOG(::nembra::log::Level::Warn, target, __VA_ARGS__)
#define NEMBRA_LOG_INFO(target, ...) NEMBRA_LOG(::nembra::log::Level::Info, target, __VA_ARGS__)
#define NEMBRA_LOG_DEBUG(target, ...) NEMBRA_LOG(::nembra::log::Level::Debug, target, __VA_ARGS__)
