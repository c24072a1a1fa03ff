#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace nembra::test {

// Records every log line of the test process, at every level and from every target. A logger can be
// installed only once per process, so the capture installs itself on first use and stays for the life of
// the process; tests clear it before the lines they check.
class LogCapture final : public log::Logger {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    static LogCapture& instance() {
        static LogCapture* capture = [] {
            auto* created = new LogCapture;  // lives as long as the process, like every logger
            if (!log::install(created)) {
                // Another logger came first: nothing would be recorded and every check of the log would
                // pass or fail for the wrong reason.
                std::fputs("LogCapture: another logger is already installed in this process\n", stderr);
                std::abort();
            }
            return created;
        }();
        return *capture;
    }

    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{level, std::string(target), std::string(message)});
        }
        written_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines recorded so far, which are forgotten in the same step.
    std::vector<Line> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

    // Lines whose message is exactly `message`.
    std::size_t count(std::string_view message) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const Line& line) { return line.message == message; }));
    }
    // Lines whose message contains `text`, oldest first.
    std::vector<Line> containing(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(found),
                     [&](const Line& line) { return contains(line, text); });
        return found;
    }
    std::size_t count_containing(std::string_view text) const { return containing(text).size(); }

    // Waits up to `timeout` until a line with exactly `message` was recorded.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
        return wait_until_any(timeout, [&](const Line& line) { return line.message == message; });
    }
    // Waits up to `timeout` until a line whose message contains `text` was recorded.
    bool wait_for_containing(std::string_view text, std::chrono::milliseconds timeout) const {
        return wait_until_any(timeout, [&](const Line& line) { return contains(line, text); });
    }

  private:
    LogCapture() = default;

    static bool contains(const Line& line, std::string_view text) {
        return line.message.find(text) != std::string::npos;
    }
    template <class Match>
    bool wait_until_any(std::chrono::milliseconds timeout, Match match) const {
        std::unique_lock lock(mutex_);
        return written_.wait_for(lock, timeout,
                                 [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<Line> lines_;
};

}  // namespace nembra::test
