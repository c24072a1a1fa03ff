#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace nembra::test {

// A clock that stands still until a test moves it, so timers are checked exactly at their edges. It starts
// at an arbitrary instant far from the epoch; reading and advancing it are thread-safe. Moving it wakes
// every wait for one of its instants, and wait_idle() tells a test that a thread has caught up: it waits on
// this clock again, with nothing to do before a later instant.
class FakeClock final : public Clock {
  public:
    FakeClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    Instant now() const override { return Instant(Instant::duration(now_.load())); }

    void advance(std::chrono::nanoseconds step) {
        std::lock_guard registry(waiters_mutex_);
        now_.fetch_add(std::chrono::duration_cast<Instant::duration>(step).count());
        // Taking each waiter's mutex before notifying it means a waiter between its check of the time and
        // its wait cannot miss the change.
        for (const Waiter* waiter : waiters_) {
            { std::lock_guard lock(*waiter->mutex); }
            waiter->cv->notify_all();
        }
    }

    // Waits until `count` threads wait on this clock, each having read its current time and with nothing
    // ready for it; false when that did not happen within `timeout` (real time).
    bool wait_idle(std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::uint64_t seen = park_count();
            if (idle_waiters() >= count) return true;
            std::unique_lock lock(parked_mutex_);
            if (!parked_changed_.wait_until(lock, give_up, [&] { return parks_ != seen; })) return false;
        }
    }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) const override {
        if (ready()) return true;
        if (now() >= deadline) return false;
        // advance() and wait_idle() hold the registry while they take the waiters' mutexes, so the registry
        // is entered and left without the caller's mutex. What ready() reads may change meanwhile; the loop
        // reads it again.
        Waiter waiter{lock.mutex(), &cv, &ready};
        lock.unlock();
        {
            std::lock_guard registry(waiters_mutex_);
            waiters_.push_back(&waiter);
        }
        lock.lock();
        for (;;) {
            if (ready()) break;
            const Instant current = now();
            if (current >= deadline) break;
            waiter.parked = true;
            waiter.seen = current;
            {
                std::lock_guard parked(parked_mutex_);
                ++parks_;
            }
            parked_changed_.notify_all();
            cv.wait(lock);
            waiter.parked = false;
        }
        lock.unlock();
        {
            std::lock_guard registry(waiters_mutex_);
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        }
        lock.lock();
        return ready();
    }

  private:
    // A thread inside wait_until. `parked` and `seen` are guarded by `mutex`, the waiting thread's.
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        const std::function<bool()>* ready;
        bool parked = false;
        Instant seen{};
    };

    std::uint64_t park_count() const {
        std::lock_guard lock(parked_mutex_);
        return parks_;
    }

    std::size_t idle_waiters() const {
        std::lock_guard registry(waiters_mutex_);
        const Instant current = now();
        std::size_t idle = 0;
        for (const Waiter* waiter : waiters_) {
            std::lock_guard lock(*waiter->mutex);
            if (waiter->parked && waiter->seen == current && !(*waiter->ready)()) ++idle;
        }
        return idle;
    }

    std::atomic<Instant::rep> now_;
    // Lock order: waiters_mutex_, then a waiter's mutex, then parked_mutex_.
    mutable std::mutex waiters_mutex_;
    mutable std::vector<Waiter*> waiters_;
    mutable std::mutex parked_mutex_;
    mutable std::condition_variable parked_changed_;
    mutable std::uint64_t parks_ = 0;  // how often a waiter began to wait; wait_idle() looks again then
};

}  // namespace nembra::test
