#include "lib/event_reader.h"

#include <utility>

namespace nembra {

sync::Received<J1939Event> EventReader::next(ReadDeadline& deadline) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (next_taken_ < taken_.size())
                    return {sync::RecvStatus::Value, std::move(taken_[next_taken_++])};
                if (!busy_) break;
                // Another reader waits on the queue; what it takes serves this one too.
                if (const auto* at = deadline.get()) {
                    if (turn_ended_.wait_until(lock, *at) == std::cv_status::timeout && busy_ &&
                        next_taken_ == taken_.size())
                        return {sync::RecvStatus::Timeout, std::nullopt};
                } else {
                    turn_ended_.wait(lock);
                }
            }
            // This reader's turn. It waits on the queue without the lock, so that the others see the turn
            // taken and wait for what it brings.
            busy_ = true;
        }
        const sync::RecvStatus status = take_from_queue(deadline);
        if (status != sync::RecvStatus::Value) return {status, std::nullopt};
        // Another reader may have been quicker to the events taken; then this one goes on waiting.
    }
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
