#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace nembra::test {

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
