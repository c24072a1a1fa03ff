#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "base/clock.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// Where an extended transfer stands. Transmissions use WaitingForCts, SendingData and WaitingForEoma;
// receptions WaitingForDpo and ReceivingData.
enum class EtpState : std::uint8_t {
    WaitingForCts,
    SendingData,
    WaitingForEoma,
    WaitingForDpo,
    ReceivingData,
};

std::ostream& operator<<(std::ostream& out, EtpState state);

// One running extended transmission or reception. Packets are counted from 1 over the whole message; a
// window is the packets one CTS asked for, offset + 1 to window_end.
struct EtpSession {
    J1939Message message;                 // sent, or being reassembled into a buffer of the announced size
    std::optional<std::uint32_t> tx_tag;  // transmissions: the caller's tag
    std::optional<Instant> deadline;
    EtpState state = EtpState::WaitingForCts;
    bool respond = true;             // receptions: answer with CTS, EOMA and Abort
    std::uint32_t total = 0;         // packets of the message
    std::uint32_t next_packet = 1;   // transmit: next to send; receive: next expected
    std::uint32_t acknowledged = 0;  // transmit: packets up to here are on the bus
    std::uint32_t offset = 0;        // the current window's data-packet offset
    std::uint32_t window_end = 0;    // the last packet of the current window
    std::uint8_t max_packets = 255;  // receive: most packets one CTS asks for
    std::uint8_t retries = 0;        // retransmission requests so far
    std::uint32_t id = 0;            // the session's number, shared with the transport protocol's; never 0
};

}  // namespace nembra
