#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "internal_types/frame_owner.h"
#include "internal_types/j1939_message.h"
#include "internal_types/session_key.h"
#include "tp/tp_frames.h"

namespace nembra {

// What the transport protocol's two engines (TP and the extended one) share about the frames of their
// sessions: which session a frame is made for, and whether that session still stands when it is written.

// The data of a message; empty when it has none.
inline std::span<const std::uint8_t> bytes_of(const J1939Message& message) {
    if (!message.data) return {};
    return *message.data;
}

// The owner of a frame that `session` sends as the sender or as the receiver of the transfer under `key`.
template <class Session>
TransportFrame sender_frame(const SessionKey& key, const Session& session) {
    return TransportFrame{SessionRole::Sender, key, session.id};
}
template <class Session>
TransportFrame receiver_frame(const SessionKey& key, const Session& session) {
    return TransportFrame{SessionRole::Receiver, key, session.id};
}

// Whether a frame of `owner` may still go: its session, by number, is still the one under its key. A frame
// of no session (number 0) always goes, and so does a connection-management frame (PGN `cm_pgn`) that ends
// a transfer (Abort, or `end_of_message_ack`), which outlives the session it ends.
template <class Session>
bool session_stands(const TransportFrame& owner, const J1939Message& frame, std::uint32_t cm_pgn,
                    std::uint8_t end_of_message_ack,
                    const std::unordered_map<SessionKey, Session>& tx_sessions,
                    const std::unordered_map<SessionKey, Session>& rx_sessions) {
    if (owner.session == 0) return true;
    if (frame.pgn == cm_pgn) {
        const auto control = tp_cm_control(bytes_of(frame));
        if (control && (*control == kTpCmAbort || *control == end_of_message_ack)) return true;
    }
    const auto& sessions = owner.role == SessionRole::Sender ? tx_sessions : rx_sessions;
    const auto found = sessions.find(owner.key);
    return found != sessions.end() && found->second.id == owner.session;
}

}  // namespace nembra
