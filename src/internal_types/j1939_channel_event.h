#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/sync/channel_queue.h"
#include "internal_types/ac_state.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// One frame waiting to be sent by the transmit thread.
struct J1939TxItem {
    J1939Message message;                 // data of at most 8 bytes; absent data is sent as length 0
    std::optional<std::uint32_t> tx_tag;  // passed to the CAN write so that its outcome comes back tagged
    Instant send_at{};                    // not before this instant; one not after "now" means at once
};

// Work for the transmit thread.
struct Transmit {
    J1939TxItem item;
};
struct ClaimStateChanged {
    std::uint8_t address = 0;
    AcState state = AcState::Unclaimed;
    std::uint8_t respond = 0;
    bool notify = false;
};
struct AcUpdate {};
struct TpScheduleTimeout {
    Instant deadline{};
};

using J1939ChannelEvent = std::variant<Transmit, ClaimStateChanged, AcUpdate, TpScheduleTimeout>;

using ChannelEventSender = sync::Sender<J1939ChannelEvent>;

// Frames that peers cause (answers to requests and claims, the transport protocol's frames) are refused
// while this many events wait for the transmit thread, so that no peer can make the queue grow without
// bound. Far above what a channel queues in normal work: the transmit thread writes without waiting.
inline constexpr std::size_t kTransmitQueueBound = 4096;
using ChannelEventReceiver = sync::Receiver<J1939ChannelEvent>;

}  // namespace nembra
