#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync/channel_queue.h"
#include "can/can_channel.h"
#include "can/can_event_sink.h"

namespace nembra::test {

using CanEventReceiver = sync::Receiver<trelix::CanChannelEvent>;

// A CAN channel's sink that passes what it takes on to a queue, for tests that read a channel's events on
// their own thread. The queue closes for its receivers once the channel let go of the sink (bus off).
class CanEventQueueSink final : public trelix::CanEventSink {
  public:
    explicit CanEventQueueSink(sync::Sender<trelix::CanChannelEvent> sender) : sender_(std::move(sender)) {}

    bool take(std::span<const trelix::CanChannelEvent> events) override {
        // The queue orders the read thread's and the writers' calls itself.
        std::vector<trelix::CanChannelEvent> batch(events.begin(), events.end());
        sender_.send_batch(batch);
        return true;
    }

  private:
    sync::Sender<trelix::CanChannelEvent> sender_;
};

// Puts `can` on the bus with a queue of `capacity` events as its sink; yields the queue's receiver.
inline Result<CanEventReceiver, trelix::TrelixError> bus_on_with_queue(trelix::CanChannel& can,
                                                                       std::size_t capacity = 5000) {
    auto [sender, receiver] = sync::channel_queue<trelix::CanChannelEvent>(capacity);
    if (auto on = can.bus_on(std::make_shared<CanEventQueueSink>(std::move(sender))); !on) {
        return fail(std::move(on).error());
    }
    return std::move(receiver);
}

}  // namespace nembra::test
