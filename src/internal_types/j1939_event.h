#pragma once

#include <cstdint>
#include <variant>

#include "base/sync/channel_queue.h"
#include "internal_types/ac_state.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// Events for the application (read by the notifier thread or by j1939_read).
struct RxMessage {  // a received message, single frame or reassembled
    J1939Message message;
};
struct RxError {  // an error frame, or a failed reception
    J1939Message message;
};
struct TxAck {  // a tagged frame or multi-frame message was sent
    std::uint32_t tx_tag = 0;
    J1939Message message;  // without data
};
struct TxError {  // a tagged frame or multi-frame message failed
    std::uint32_t tx_tag = 0;
    J1939Message message;  // without data
};
struct AddressClaimState {  // a local client's address changed state
    std::uint8_t address = 0;
    AcState state = AcState::Unclaimed;
};

// The variant index is the event's tag: 0 RxMessage, 1 RxError, 2 TxAck, 3 TxError, 4 AddressClaimState.
using J1939Event = std::variant<RxMessage, RxError, TxAck, TxError, AddressClaimState>;

using AppEventSender = sync::Sender<J1939Event>;
using AppEventReceiver = sync::Receiver<J1939Event>;

}  // namespace nembra
