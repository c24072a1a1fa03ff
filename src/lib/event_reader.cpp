#include "lib/event_reader.h"

namespace nembra {

bool EventReader::begin_turn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return !busy_; };
    if (deadline) {
        if (!turn_ended_.wait_until(lock, *deadline, free)) return false;
    } else {
        turn_ended_.wait(lock, free);
    }
    busy_ = true;
    return true;
}

void EventReader::end_turn() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    turn_ended_.notify_one();
}

}  // namespace nembra
