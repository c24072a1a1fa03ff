#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace nembra::trelix::test {

// Records every log line of the process. Installed on first use and kept for the life of the process.
class LogCapture final : public log::Logger {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    static LogCapture& instance();

    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override;

    void clear();
    std::vector<Line> lines() const;
    // Lines whose message is exactly `message`.
    std::size_t count(const std::string& message) const;
    // Waits up to `timeout` for a line with exactly `message`.
    bool wait_for(const std::string& message, std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<Line> lines_;
};

}  // namespace nembra::trelix::test
