#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "base/clock.h"
#include "internal_types/j1939_message.h"
#include "internal_types/session_key.h"
#include "tp/tp_frames.h"

namespace nembra {

// Where a session stands. A live session is never Idle; transmissions use WaitingForCts, SendingData and
// WaitingForEom, receptions only ReceivingData.
enum class TpState : std::uint8_t {
    Idle = 0,
    WaitingForCts = 1,
    SendingData = 2,
    WaitingForEom = 3,
    ReceivingData = 4,
};

// Debug form: the state's name.
std::ostream& operator<<(std::ostream& out, TpState state);

// A multi-frame message accepted for sending and not yet started.
struct TxQueueItem {
    J1939Message message;
    std::optional<std::uint32_t> tx_tag;  // events for the application only when present
};

// What a broadcast waits for before its first packet: the acknowledgement of its announcement.
inline constexpr std::uint8_t kAwaitingAnnouncement = 0;

// One running transmission or reception.
struct TpSession {
    J1939Message message;                 // sent, or being reassembled into a zero-filled buffer
    std::optional<std::uint32_t> tx_tag;  // transmissions: the caller's tag; receptions: absent
    std::optional<Instant> deadline;      // absent: never times out
    bool is_bam = false;
    bool respond = false;  // receptions: answer with CTS, EOMA and Abort
    TpState state = TpState::Idle;
    std::uint8_t next_packet = 1;  // sequence number to send or expect next
    std::uint8_t max_packets = 0;  // transmit: packets per CTS we announced; receive: most one CTS asks for
    std::uint8_t window = 0;       // packets still to come in the current CTS window (broadcast: to send)
    std::uint8_t retries = 0;      // retransmission requests so far
    // Transmissions: the TP.DT whose transmit acknowledgement releases the next packet; 0 before the first
    // packet, when a broadcast's announcement releases it (kAwaitingAnnouncement). An acknowledgement of any
    // other packet (a late one from an earlier window) releases nothing.
    std::uint8_t awaiting_ack = 0;
    // The number the engine gave the session when it began, never 0: its frames carry it, so that they can be
    // told from those of an earlier session with the same key.
    std::uint32_t id = 0;

    // A reception announced by an RTS or BAM from `originator` to `destination`. The PGN is normalised
    // (PDU1: low byte cleared, destination kept; PDU2: low byte kept, destination 255) and the session
    // times out 750 ms after `now`.
    static TpSession new_rx(std::uint8_t originator, std::uint8_t destination, std::uint16_t size,
                            std::uint32_t pgn, bool is_bam, std::uint8_t max_packets, bool respond,
                            Instant now);
};

// A broadcast reception's first data packet is awaited this long after the BAM.
inline constexpr Millis kRxStartTimeout{750};

}  // namespace nembra
