#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal_types/j1939_event.h"

namespace nembra {

// The receiving end of an open channel's event queue as j1939_read uses it. It is shared so that a reader
// waits on it without holding the registry lock. Closing the channel drops every sender of the queue, which
// wakes a waiting reader with "disconnected". Readers of one handle take turns.
class EventReader {
  public:
    explicit EventReader(AppEventReceiver events) : receiver(std::move(events)) {}

    // Waits for this reader's turn until `deadline` (without limit when there is none); false when the
    // deadline passed first. A successful call is paired with end_turn().
    bool begin_turn(std::optional<std::chrono::steady_clock::time_point> deadline);
    void end_turn();

    AppEventReceiver receiver;

  private:
    std::mutex mutex_;
    std::condition_variable turn_ended_;
    bool busy_ = false;
};

}  // namespace nembra
