#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/platform/log_file.h"

namespace nembra {

// The log file, relative to the process's working directory.
inline constexpr const char* kLogFileName = "nembra.log";

// One log line: UTC time with milliseconds, level, target, message, newline, as in
// "2026-12-07T09:16:48.123Z [INFO][nembra] Logging started\n".
std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level,
                            std::string_view target, std::string_view message);

// The process-wide logger: lines of level info and above, each written whole to standard output and then
// to the log file, in the order the threads hand them in. A failed write is reported on standard error and
// the logger carries on; an output that keeps failing (a closed pipe) is reported once, and again only
// after it worked in between.
class ProcessLogger final : public log::Logger {
  public:
    explicit ProcessLogger(platform::LogFile file) : file_(std::move(file)) {}

    bool enabled(log::Level level) const override;
    void write(log::Level level, std::string_view target, std::string_view message) override;

  private:
    // Whether an output is failing, so that a lasting failure is reported only once.
    struct OutputState {
        bool failing = false;
        // Reports `error`, if any, unless the output was failing already.
        void track(const char* output, const std::optional<std::string>& error);
    };

    std::mutex mutex_;  // one line at a time, on both outputs
    platform::LogFile file_;
    OutputState stdout_state_;
    OutputState file_state_;
};

// Opens the log file in the working directory and installs a ProcessLogger over it for the rest of the
// process. 0 when installed; -1 when the file cannot be opened or a logger is installed already (the
// second case is logged through the logger installed first).
std::int32_t start_log();

}  // namespace nembra
