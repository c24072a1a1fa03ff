#pragma once

#include <span>

#include "can/can_channel_event.h"

namespace nembra::trelix {

// Where a CAN channel delivers what happens on it while on bus: the read thread hands it each batch of
// received frames, and a tagged write hands it its outcome on the writer's thread (after the write released
// the channel's locks, so that the sink may take locks of its own that a writer of engine frames holds
// while it writes). Calls come from several threads at once; the sink orders them itself. The read thread
// runs at raised priority and reads nothing while a call runs: a sink that is slow makes the driver's
// receive buffer overrun.
class CanEventSink {
  public:
    virtual ~CanEventSink() = default;

    // Takes events in the order they happened. False once the sink wants no more: the read thread then
    // reads on but hands it nothing further.
    virtual bool take(std::span<const CanChannelEvent> events) = 0;
};

}  // namespace nembra::trelix
