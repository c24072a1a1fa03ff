#pragma once

// The transport protocol's wire format: every TP.CM and TP.DT frame layout as a pure function from fields to
// eight bytes and back. Nothing here knows about sessions or queues, so tools that only watch the bus can
// use it too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal_types/j1939_message.h"

namespace nembra {

// TP frames always go with this priority.
inline constexpr std::uint8_t kTpPriority = 7;
// Message bytes carried by one TP.DT frame.
inline constexpr int kBytesPerPacket = 7;

// Control byte (byte 0) of a TP.CM frame.
inline constexpr std::uint8_t kTpCmRts = 0x10;
inline constexpr std::uint8_t kTpCmCts = 0x11;
inline constexpr std::uint8_t kTpCmEomAck = 0x13;
inline constexpr std::uint8_t kTpCmBam = 0x20;
inline constexpr std::uint8_t kTpCmAbort = 0xFF;

// Abort reasons this stack sends.
inline constexpr std::uint8_t kAbortResourcesNeeded = 2;  // we had to end it: one of our frames failed
inline constexpr std::uint8_t kAbortTimeout = 3;
inline constexpr std::uint8_t kAbortCtsDuringData = 4;
inline constexpr std::uint8_t kAbortRetransmissions = 5;
inline constexpr std::uint8_t kAbortSizeTooLarge = 9;
inline constexpr std::uint8_t kAbortOther = 250;

// Abort role byte: who sends the Abort. Other values (0xFF from stacks that predate the role byte) name
// neither side.
inline constexpr std::uint8_t kRoleOriginator = 0;
inline constexpr std::uint8_t kRoleResponder = 1;

// Eight bytes of one CAN frame.
using TpFrameBytes = std::array<std::uint8_t, 8>;

// Number of TP.DT packets of a message of `size` bytes.
constexpr int packet_count(std::size_t size) {
    return static_cast<int>((size + kBytesPerPacket - 1) / kBytesPerPacket);
}

// The packet count as the one frame byte that carries it (messages of at most 1785 bytes need at most 255).
constexpr std::uint8_t total_packets(std::size_t size) {
    return static_cast<std::uint8_t>(packet_count(size));
}

// TP.CM frames. `pgn` is the PGN of the message the frame concerns (bytes 5 to 7, low byte first).
struct RtsFrame {
    std::uint16_t size = 0;
    std::uint8_t total_packets = 0;
    std::uint8_t max_packets = 0;  // most packets one CTS may ask for; 0 and 255 mean no limit
    std::uint32_t pgn = 0;
    bool operator==(const RtsFrame&) const = default;
};
struct CtsFrame {
    std::uint8_t packets = 0;  // 0: hold the transfer
    std::uint8_t next_packet = 0;
    std::uint32_t pgn = 0;
    bool operator==(const CtsFrame&) const = default;
};
struct EomAckFrame {
    std::uint16_t size = 0;
    std::uint8_t total_packets = 0;
    std::uint32_t pgn = 0;
    bool operator==(const EomAckFrame&) const = default;
};
struct BamFrame {
    std::uint16_t size = 0;
    std::uint8_t total_packets = 0;
    std::uint32_t pgn = 0;
    bool operator==(const BamFrame&) const = default;
};
struct AbortFrame {
    std::uint8_t reason = 0;
    std::uint8_t role = kRoleOriginator;
    std::uint32_t pgn = 0;
    bool operator==(const AbortFrame&) const = default;
};

// A TP.DT frame: its sequence number and the bytes after it (a view into the parsed bytes).
struct DtFrame {
    std::uint8_t sequence = 0;
    std::span<const std::uint8_t> payload;
};

TpFrameBytes encode(const RtsFrame& frame);
TpFrameBytes encode(const CtsFrame& frame);
TpFrameBytes encode(const EomAckFrame& frame);
TpFrameBytes encode(const BamFrame& frame);
TpFrameBytes encode(const AbortFrame& frame);

// The control byte of a TP.CM frame: nothing unless the frame has exactly eight bytes.
std::optional<std::uint8_t> tp_cm_control(std::span<const std::uint8_t> bytes);

// A transport frame of `pgn` (a connection-management or data PGN) at the transport priority.
J1939Message frame_message(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                           const TpFrameBytes& bytes);

// Each parser yields nothing unless the bytes are an eight-byte TP.CM frame with its control byte.
std::optional<RtsFrame> parse_rts(std::span<const std::uint8_t> bytes);
std::optional<CtsFrame> parse_cts(std::span<const std::uint8_t> bytes);
std::optional<EomAckFrame> parse_eomack(std::span<const std::uint8_t> bytes);
std::optional<BamFrame> parse_bam(std::span<const std::uint8_t> bytes);
std::optional<AbortFrame> parse_abort(std::span<const std::uint8_t> bytes);
// Nothing for fewer than two bytes (a sequence number and at least one data byte).
std::optional<DtFrame> parse_dt(std::span<const std::uint8_t> bytes);

// The eight bytes of TP.DT packet `sequence` (1-based) of `message`: its seven bytes from (sequence - 1) * 7,
// the last packet filled up with 0xFF. Nothing when the packet lies outside the message.
std::optional<TpFrameBytes> encode_dt(int sequence, std::span<const std::uint8_t> message);

// The PGN as TP.CM frames carry it: 18 bits, and in PDU1 format without the low byte, which is the
// destination and travels in the identifier instead.
constexpr std::uint32_t tp_pgn(std::uint32_t pgn) {
    pgn &= 0x3FFFF;
    return is_pdu1(pgn) ? (pgn & 0x3FF00) : pgn;
}

// Frames as messages: PGN 0xEC00 (TP.CM) or 0xEB00 (TP.DT), priority 7, no timestamp.
J1939Message tp_cm_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes);
J1939Message tp_dt_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes);

J1939Message create_rts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                std::uint16_t size, std::uint8_t total_packets, std::uint8_t max_packets);
J1939Message create_cts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                std::uint8_t packets, std::uint8_t next_packet);
J1939Message create_eomack_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                   std::uint16_t size, std::uint8_t total_packets);
// Goes to the global address.
J1939Message create_bam_message(std::uint8_t source, std::uint32_t pgn, std::uint16_t size,
                                std::uint8_t total_packets);
// `originator`: whether the side sending the Abort is the one that started the transfer.
J1939Message create_abort_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                  std::uint8_t reason, bool originator);
// TP.DT packet `sequence` of `message` from `source` to `destination`; nothing, with a warning, when that
// number lies outside the message.
std::optional<J1939Message> create_dt_message(std::uint8_t source, std::uint8_t destination, int sequence,
                                              std::span<const std::uint8_t> message);

}  // namespace nembra
