#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace nembra::trelix {

// The local echoes that a shared read thread has still to read: each frame that the writers of its
// subscribers know went out (a confirmed tagged write) comes back to the read handle as an echo, and until
// the read thread has read it, it waits in the driver, where no subscriber's backlog shows it. Writers wait
// on this count as on the subscribers' backlog, so that the read thread is never so far behind that it loses
// frames in the driver or later floods its subscribers with them.
//
// Echoes of frames that handles of other processes wrote count as read ones of ours: the count then errs
// low, which only makes a writer wait less.
class EchoBacklog {
  public:
    // A writer, before it writes the frame (so that its echo is never read before it is expected): one more
    // echo will come. Writers of several channels may call it at once.
    void expect_one() {
        std::uint64_t due = due_.load(std::memory_order_relaxed);
        for (;;) {
            // Echoes of other processes' frames moved the read count past ours: start again from there.
            const std::uint64_t read = read_.load(std::memory_order_acquire);
            if (due_.compare_exchange_weak(due, (due > read ? due : read) + 1, std::memory_order_release,
                                           std::memory_order_relaxed)) {
                return;
            }
        }
    }

    // A writer whose frame the driver refused: its echo will not come.
    void withdraw_one() { withdraw(1); }
    // A writer whose `count` frames the driver dropped unsent (a bus off): their echoes will not come.
    void withdraw(std::uint64_t count) {
        std::uint64_t due = due_.load(std::memory_order_relaxed);
        while (count > 0 && due > 0 &&
               !due_.compare_exchange_weak(due, due > count ? due - count : 0, std::memory_order_release,
                                           std::memory_order_relaxed)) {
        }
    }

    // The read thread: `count` echoes read. Never waits for a writer.
    void read(std::size_t count) {
        if (count == 0) return;
        read_.fetch_add(count);
        if (waiting_.load() > 0) {
            std::lock_guard lock(mutex_);
            came_in_.notify_all();
        }
    }

    // The echoes still due may never come: the read thread is gone (the last subscriber went off the bus),
    // or the driver dropped frames it had not read. Counting starts afresh, and writers waiting return.
    void forget_outstanding() {
        due_.store(read_.load());
        std::lock_guard lock(mutex_);
        came_in_.notify_all();
    }

    std::size_t outstanding() const {
        const std::uint64_t due = due_.load(), read = read_.load();
        return due > read ? static_cast<std::size_t>(due - read) : 0;
    }

    // Waits until at most `mark` echoes are outstanding, but not past `deadline`; false when the deadline
    // ended the wait.
    bool wait_for_at_most(std::size_t mark, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        waiting_.fetch_add(1);
        const bool down = came_in_.wait_until(lock, deadline, [&] { return outstanding() <= mark; });
        waiting_.fetch_sub(1);
        return down;
    }

  private:
    // Each counter on a cache line of its own: the writers move due_ and the read thread read_ for every
    // frame, and neither should take the other's line away each time.
    alignas(64) std::atomic<std::uint64_t> due_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) std::atomic<int> waiting_{0};
    std::mutex mutex_;
    std::condition_variable came_in_;
};

}  // namespace nembra::trelix
