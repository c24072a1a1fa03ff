#include "lib/event_reader.h"

#include <utility>

namespace nembra {

bool EventReader::wait_for_turn(std::unique_lock<std::mutex>& lock, ReadDeadline& deadline) {
    if (const auto* at = deadline.get()) {
        return turn_ended_.wait_until(lock, *at) != std::cv_status::timeout || !busy_ ||
               next_taken_ < taken_.size();
    }
    turn_ended_.wait(lock);
    return true;
}

sync::RecvStatus EventReader::take_from_queue(ReadDeadline& deadline) {
    // Ends the turn also when the queue throws: the events taken so far are handed over in order.
    struct EndTurn {
        EventReader& reader;
        ~EndTurn() {
            {
                std::lock_guard lock(reader.mutex_);
                reader.busy_ = false;
                // Only the reader whose turn it is fills `taken_`, and it took its turn when `taken_` was
                // read to the end.
                reader.taken_.clear();
                reader.taken_.swap(reader.incoming_);
                reader.next_taken_ = 0;
            }
            reader.turn_ended_.notify_all();
        }
    } end_turn{*this};
    return receiver_.recv_batch_until(incoming_, kReadAheadLimit, deadline.get()).status;
}

}  // namespace nembra
