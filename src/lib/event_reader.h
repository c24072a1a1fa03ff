#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync/ring_buffer.h"
#include "internal_types/j1939_event.h"

namespace nembra {

// When a j1939_read gives up waiting. The clock is read at the first wait, so a read that finds its event
// already taken never reads it; the few microseconds before that wait do not shorten the timeout.
class ReadDeadline {
  public:
    // `timeout_ms` negative: without limit; 0: only what is there already.
    explicit ReadDeadline(std::int32_t timeout_ms) : timeout_ms_(timeout_ms) {}

    // The deadline, or null when the read waits without limit.
    const std::chrono::steady_clock::time_point* get() {
        if (timeout_ms_ < 0) return nullptr;
        if (!at_) at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        return &*at_;
    }

  private:
    std::int32_t timeout_ms_;
    std::optional<std::chrono::steady_clock::time_point> at_;
};

// Most events a reader takes from the queue at once. They are out of the queue's bound while they wait here,
// so the bound is exceeded by this many at most.
inline constexpr std::size_t kReadAheadLimit = 512;

// The receiving end of an open channel's event queue as j1939_read uses it. It is shared so that a reader
// waits on it without holding the registry lock. Closing the channel drops every sender of the queue, which
// wakes a waiting reader with "disconnected".
//
// Readers of one handle take turns at the queue: the reader whose turn it is takes everything queued (at
// most kReadAheadLimit events) under one lock of the queue, and the reads that follow, its own and other
// threads', get those events in order without touching the queue or waiting for a turn.
class EventReader {
  public:
    explicit EventReader(AppEventReceiver events) : receiver_(std::move(events)) {}

    // Hands the next events in order to `take` until it accepts one (returns true), with the reader's lock
    // held, so that an event is read where it lies rather than moved out first: Value once one was
    // accepted, Timeout when none came before `deadline`, or Disconnected when the channel's queue is closed
    // and every event of it has been read. Events that `take` declines are consumed.
    template <class Take>
    sync::RecvStatus next(ReadDeadline& deadline, Take&& take) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                for (;;) {
                    while (next_taken_ < taken_.size()) {
                        if (take(taken_[next_taken_++])) return sync::RecvStatus::Value;
                    }
                    if (!busy_) break;
                    if (!wait_for_turn(lock, deadline)) return sync::RecvStatus::Timeout;
                }
                // This reader's turn. It waits on the queue without the lock, so that the others see the turn
                // taken and wait for what it brings.
                busy_ = true;
            }
            const sync::RecvStatus status = take_from_queue(deadline);
            if (status != sync::RecvStatus::Value) return status;
            // Another reader may have been quicker to the events taken; then this one goes on waiting.
        }
    }

    // Set once the channel's entry has let go of this reader (the channel closed or was destroyed), for a
    // caller that kept a reference from an earlier look-up: it is to look the channel up again.
    void retire() { retired_.store(true, std::memory_order_release); }
    bool retired() const { return retired_.load(std::memory_order_acquire); }

  private:
    // Another reader waits on the queue; what it takes serves this one too. False when the deadline passed
    // with its turn still running and nothing new taken.
    bool wait_for_turn(std::unique_lock<std::mutex>& lock, ReadDeadline& deadline);

    // Takes the queue's next events for everyone; called by the reader whose turn it is, without the lock.
    sync::RecvStatus take_from_queue(ReadDeadline& deadline);

    AppEventReceiver receiver_;
    // Filled by the reader whose turn it is, outside the lock; usually by changing storage with the queue.
    sync::RingBuffer<J1939Event> incoming_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable turn_ended_;
    bool busy_ = false;                   // a reader waits on the queue
    sync::RingBuffer<J1939Event> taken_;  // taken from the queue, not yet read from `next_taken_` on
    std::size_t next_taken_ = 0;
    std::atomic<bool> retired_{false};
};

}  // namespace nembra
