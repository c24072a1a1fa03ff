#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/sync/channel_queue.h"
#include "internal_types/frame_owner.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// One frame waiting to be sent by the transmit thread.
struct J1939TxItem {
    J1939Message message;  // data of at most 8 bytes; absent data is sent as length 0
    FrameOwner owner;      // whose frame it is: decides where its transmit outcome goes
    Instant send_at{};     // not before this instant; one not after "now" means at once
};

// Work for the transmit thread.
struct Transmit {  // send this frame at its instant
    J1939TxItem item;
};
// Run the address-claim engine's timer step now; it also passes on what calls from the application's threads
// left in the engine.
struct AcUpdate {};
struct TpScheduleTimeout {  // run the transport protocol's timeout step at this instant at the latest
    Instant deadline{};
};

using J1939ChannelEvent = std::variant<Transmit, AcUpdate, TpScheduleTimeout>;

using ChannelEventSender = sync::Sender<J1939ChannelEvent>;

// Frames that peers cause (answers to requests and claims, the transport protocol's frames) are refused
// while this many events wait for the transmit thread, so that no peer can make the queue grow without
// bound. Far above what a channel queues in normal work: the transmit thread writes without waiting.
inline constexpr std::size_t kTransmitQueueBound = 4096;
using ChannelEventReceiver = sync::Receiver<J1939ChannelEvent>;

}  // namespace nembra
