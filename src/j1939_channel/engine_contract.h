#pragma once

#include <concepts>
#include <optional>

#include "base/clock.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// What the receive and transmit threads ask of the engines, and nothing more: the library's engines and
// the tests' doubles both have to meet it, so a double that drifts from the engine no longer compiles. Every
// call appends what it produced (events for the application, frames to send, a timer request) to the outbox
// the thread passes in; the thread passes that on.

// Address claiming, from the receive work: what the application's own calls left in the engine, an
// Address Claimed frame and a Request.
template <class Ac>
concept ReceiveAddressClaimEngine = requires(Ac& ac, const J1939Message& frame, bool is_local_echo,
                                             EngineOutbox& out) {
    { ac.take_held(out) } -> std::same_as<void>;
    { ac.handle_address_claim(frame, is_local_echo, out) } -> std::same_as<void>;
    { ac.handle_request_for_ac(frame, out) } -> std::same_as<void>;
};

// The transport protocol, from the receive work: a TP.CM or TP.DT frame of a peer or one that came back as
// a local echo, and, after each call of the address-claim engine, the end of the transfers of addresses the
// channel no longer holds.
template <class Tp>
concept ReceiveTransportEngine = requires(Tp& tp, const J1939Message& frame, EngineOutbox& out) {
    { tp.handle_incoming_message(frame, out) } -> std::same_as<bool>;
    { tp.handle_local_echo(frame, out) } -> std::same_as<bool>;
    { tp.end_sessions_of_lost_addresses(out) } -> std::same_as<void>;
};

// Address claiming, from the transmit thread: its timer step, which yields the next instant to run at, and
// the road of each of its Address Claimed frames: taken to be written (or dropped), then written.
template <class Ac>
concept TransmitAddressClaimEngine = requires(Ac& ac, const J1939TxItem& item, EngineOutbox& out) {
    { ac.update(out) } -> std::same_as<std::optional<Instant>>;
    { ac.frame_taken(item) } -> std::same_as<void>;
    { ac.frame_written(item) } -> std::same_as<void>;
};

// The transport protocol, from the transmit thread: its timeout step, which yields the next instant to run
// at; whether one of its frames may still be written (asked, and the frame written, under its lock); the
// transmit outcome of each frame it wrote, which paces or ends the frame's session; and the end of the
// transfers of addresses the channel no longer holds, after each step of the address-claim engine.
template <class Tp>
concept TransmitTransportEngine = requires(Tp& tp, const J1939TxItem& item, const J1939Message& frame,
                                           EngineOutbox& out) {
    { tp.handle_timeout(out) } -> std::same_as<std::optional<Instant>>;
    { tp.may_send(item) } -> std::same_as<bool>;
    { tp.handle_tx_ack(frame, out) } -> std::same_as<void>;
    { tp.handle_tx_failed(frame, out) } -> std::same_as<void>;
    { tp.end_sessions_of_lost_addresses(out) } -> std::same_as<void>;
};

}  // namespace nembra
