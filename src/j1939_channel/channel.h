#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "can/can_channel_event.h"
#include "can/can_event_sink.h"
#include "can/trelix_error.h"

namespace nembra {

// One CAN channel as the J1939 engine sees it: put on and off the bus, written to. The engine, its threads
// and its entry points share it; each operation may be called from any thread, and an implementation
// orders them itself (a write that meets a concurrent bus off fails, it never touches a closed handle).
class Channel {
  public:
    virtual ~Channel() = default;

    // Puts the channel on the bus; received frames and the outcomes of tagged writes go to `sink` (received
    // frames on the channel's own thread, outcomes on the writer's, with no lock of the channel held).
    virtual Result<void, trelix::TrelixError> bus_on(std::shared_ptr<trelix::CanEventSink> sink) = 0;
    // Takes the channel off the bus. Once it returns, received frames reach the sink no more, even when the
    // driver reports a failure: the engine ends its receive work after it. A write that ran alongside may
    // still hand the sink its outcome.
    virtual Result<void, trelix::TrelixError> bus_off() = 0;
    // Sends one frame without waiting for it to go out.
    virtual Result<void, trelix::TrelixWriteError> write(std::uint32_t id, std::span<const std::uint8_t> data,
                                                         std::uint32_t flags,
                                                         std::optional<std::uint32_t> tx_tag) = 0;
    // Sends one frame for a caller that takes its transmit outcome itself (the transmit thread, for the
    // transport protocol's frames): the sink never sees the outcome. Calls `taken` once the driver has taken
    // or refused the frame, before the wait for its transmission, so that a caller that holds a lock only
    // for the frame to go out while it may releases it there. Yields the timer after the transmission;
    // fails when the frame was refused or not transmitted, and with trelix::kStatusNotOnBus while the
    // channel is off the bus (being closed), where nobody is to hear of the frame.
    virtual Result<std::uint64_t, trelix::TrelixWriteError> write_confirmed(
        std::uint32_t id, std::span<const std::uint8_t> data, std::uint32_t flags,
        const std::function<void()>& taken) = 0;
    // Sends one frame and waits until it went out or the timeout ended; yields the timer value.
    virtual Result<std::uint64_t, trelix::TrelixWriteError> write_wait(std::uint32_t id,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::uint32_t flags,
                                                                       std::optional<std::uint32_t> tx_tag,
                                                                       std::uint32_t timeout_ms) = 0;
    virtual std::uint32_t get_channel_id() const = 0;
    // Flow control for an application's thread after a tagged write: waits, bounded, while the channel's
    // reading is far behind its writer's own frames, so that a fast writer does not overrun the driver's
    // receive buffer. Never called by the channel's own threads. A channel without such a buffer has
    // nothing to wait for.
    virtual void wait_for_receivers() {}
};

// The engine's CAN channel, shared by its entry points and its threads.
using SharedChannel = std::shared_ptr<Channel>;

}  // namespace nembra
