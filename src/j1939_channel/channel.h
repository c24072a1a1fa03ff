#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "base/sync/broadcast_queue.h"
#include "can/can_channel_event.h"
#include "can/trelix_error.h"

namespace nembra {

using CanEventReceiver = sync::BroadcastReceiver<trelix::CanChannelEvent>;

// One CAN channel as the J1939 engine sees it: put on and off the bus, written to. The engine, its threads
// and its entry points share it; each operation may be called from any thread, and an implementation
// orders them itself (a write that meets a concurrent bus off fails, it never touches a closed handle).
class Channel {
  public:
    virtual ~Channel() = default;

    // Puts the channel on the bus; yields a receiver of the channel's event broadcast.
    virtual Result<CanEventReceiver, trelix::TrelixError> bus_on() = 0;
    // Takes the channel off the bus. The event broadcast closes (its receivers drain and then see Closed)
    // even when the driver reports a failure: the engine's receive thread relies on that to end.
    virtual Result<void, trelix::TrelixError> bus_off() = 0;
    // Sends one frame without waiting for it to go out.
    virtual Result<void, trelix::TrelixWriteError> write(std::uint32_t id, std::span<const std::uint8_t> data,
                                                         std::uint32_t flags,
                                                         std::optional<std::uint32_t> tx_tag) = 0;
    // Sends one frame for a caller that takes its transmit outcome itself (the transmit thread, for the
    // transport protocol's frames): the outcome is not broadcast. Calls `taken` once the driver has taken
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
    // Flow control for an application's thread after a tagged write: waits, bounded, while the receivers of
    // the event broadcast are far behind, so that transmit outcomes are not pushed out of it. Never called
    // by the channel's own threads. A channel without such a queue has nothing to wait for.
    virtual void wait_for_receivers() {}
};

// The engine's CAN channel, shared by its entry points and its threads.
using SharedChannel = std::shared_ptr<Channel>;

}  // namespace nembra
