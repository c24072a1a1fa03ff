#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "internal_types/session_key.h"

namespace nembra {

// Whose frame the channel writes. The owner decides the tag the CAN channel is given with the frame, and so
// where the frame's transmit outcome goes.

// A frame of the application, written by j1939_write: its outcome comes back with the application's tag,
// which is never 0; without a tag nothing comes back.
struct ApplicationFrame {
    std::optional<std::uint32_t> tx_tag;
};

// A frame of the address-claim engine: no outcome is asked for.
struct AddressClaimFrame {};

// Which side of a transfer a transport-protocol session is.
enum class SessionRole : std::uint8_t { Sender, Receiver };

// A frame of the transport protocol and the session it belongs to: the side, the key, and the number the
// engine gave the session when it began (0: the frame belongs to no session, such as the Abort that refuses
// an announcement). Its outcome comes back with tag 0 and paces the session.
struct TransportFrame {
    SessionRole role = SessionRole::Sender;
    SessionKey key;
    std::uint32_t session = 0;
};

using FrameOwner = std::variant<ApplicationFrame, AddressClaimFrame, TransportFrame>;

// The tag of the transport protocol's frames: their outcomes come back to it, never to the application.
inline constexpr std::uint32_t kTransportTxTag = 0;

// The tag the CAN channel is given with a frame of `owner`; none: no outcome is reported.
inline std::optional<std::uint32_t> can_tx_tag(const FrameOwner& owner) {
    if (const auto* application = std::get_if<ApplicationFrame>(&owner)) return application->tx_tag;
    if (std::holds_alternative<TransportFrame>(owner)) return kTransportTxTag;
    return std::nullopt;
}

// True when a transmit outcome with this tag is the application's (else the transport protocol's).
constexpr bool is_application_tag(std::uint32_t tag) {
    return tag != kTransportTxTag;
}

}  // namespace nembra
