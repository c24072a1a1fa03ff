#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace nembra::test {

// Collects the library's log lines; installed once per test process.
class CaptureLogger final : public log::Logger {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };

    static CaptureLogger& instance() {
        static CaptureLogger* logger = [] {
            auto* created = new CaptureLogger();
            log::install(created);
            return created;
        }();
        return *logger;
    }

    bool enabled(log::Level level) const override { return level <= log::Level::Info; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{level, std::string(target), std::string(message)});
        }
        changed_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Lines whose message contains `text`.
    std::vector<Line> matching(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        for (const auto& line : lines_) {
            if (line.message.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    std::size_t count(std::string_view text) const { return matching(text).size(); }
    // Waits until a line containing `text` was written.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_) {
                if (line.message.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

  private:
    CaptureLogger() = default;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

// A clock that moves on by `step` every time it is read, so that time passes in step with the work done.
class TickingClock final : public Clock {
  public:
    explicit TickingClock(std::chrono::nanoseconds step)
        : start_(std::chrono::steady_clock::now()), step_(step) {}
    Instant now() const override {
        return start_ + std::chrono::duration_cast<Instant::duration>(step_ * reads_.fetch_add(1));
    }
    Instant start() const { return start_; }

  private:
    const Instant start_;
    const std::chrono::nanoseconds step_;
    mutable std::atomic<std::int64_t> reads_{0};
};

// Runs a function on a thread of its own; tells whether it ended within a time. Joins on destruction.
class TestThread {
  public:
    template <class Body>
    explicit TestThread(Body body) {
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        thread_ = std::thread([body = std::move(body), done]() mutable {
            body();
            done->set_value();
        });
    }
    ~TestThread() {
        if (thread_.joinable()) thread_.join();
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    bool finished_within(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return finished_.wait_for(timeout) == std::future_status::ready;
    }

  private:
    std::future<void> finished_;
    std::thread thread_;
};

}  // namespace nembra::test
