#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/ac_state.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// What the receive and transmit threads ask of the engines, and nothing more: the library's engines and
// the tests' doubles both have to meet it, so a double that drifts from the engine no longer compiles.

// Address claiming, from the receive thread: an Address Claimed frame (its answer, if any, goes to the
// transmit thread) and a Request (the answers to send).
template <class Ac>
concept ReceiveAddressClaimEngine = requires(Ac& ac, const J1939Message& frame, bool is_local_echo) {
    { ac.handle_address_claim(frame, is_local_echo) } -> std::same_as<std::optional<J1939TxItem>>;
    { ac.handle_request_for_ac(frame) } -> std::same_as<std::vector<J1939TxItem>>;
};

// The transport protocol, from the receive thread: a TP.CM or TP.DT frame of a peer, and the transmit
// acknowledgement or the write failure of one of its own frames.
template <class Tp>
concept ReceiveTransportEngine = requires(Tp& tp, const J1939Message& frame) {
    { tp.handle_incoming_message(frame) } -> std::same_as<bool>;
    { tp.handle_tx_ack(frame) } -> std::same_as<void>;
    { tp.handle_tx_failed(frame) } -> std::same_as<void>;
};

// Address claiming, from the transmit thread: its timer step, which yields the next instant to run at, and
// the road of each of its Address Claimed frames: taken to be written (or dropped), then written.
template <class Ac>
concept TransmitAddressClaimEngine = requires(Ac& ac, const J1939TxItem& item) {
    { ac.update() } -> std::same_as<std::optional<Instant>>;
    { ac.frame_taken(item) } -> std::same_as<void>;
    { ac.frame_written(item) } -> std::same_as<void>;
};

// The transport protocol, from the transmit thread: its timeout step, and the claim states of the
// channel's addresses, which decide the addresses it sends from and answers for.
template <class Tp>
concept TransmitTransportEngine = requires(Tp& tp, std::uint8_t address, AcState state,
                                           std::uint8_t respond) {
    { tp.handle_timeout() } -> std::same_as<std::optional<Instant>>;
    { tp.on_claim_state(address, state, respond) } -> std::same_as<void>;
};

}  // namespace nembra
