#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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
inline constexpr std::size_t kReadAheadLimit = 64;

// The receiving end of an open channel's event queue as j1939_read uses it. It is shared so that a reader
// waits on it without holding the registry lock. Closing the channel drops every sender of the queue, which
// wakes a waiting reader with "disconnected".
//
// Readers of one handle take turns at the queue: the reader whose turn it is takes everything queued (at
// most kReadAheadLimit events) under one lock of the queue, and the reads that follow, its own and other
// threads', get those events in order without touching the queue or waiting for a turn.
class EventReader {
  public:
    explicit EventReader(AppEventReceiver events) : receiver_(std::move(events)) {
        incoming_.reserve(kReadAheadLimit);
        taken_.reserve(kReadAheadLimit);
    }

    // The next event: Value, Timeout when none came before `deadline`, or Disconnected when the channel's
    // queue is closed and every event of it has been read.
    sync::Received<J1939Event> next(ReadDeadline& deadline);

  private:
    // Takes the queue's next events for everyone; called by the reader whose turn it is, without the lock.
    sync::RecvStatus take_from_queue(ReadDeadline& deadline);

    AppEventReceiver receiver_;
    std::vector<J1939Event> incoming_;  // filled by the reader whose turn it is, outside the lock

    std::mutex mutex_;  // guards what follows
    std::condition_variable turn_ended_;
    bool busy_ = false;              // a reader waits on the queue
    std::vector<J1939Event> taken_;  // taken from the queue, not yet read from `next_taken_` on
    std::size_t next_taken_ = 0;
};

}  // namespace nembra
