/*
 * Builds and reads the eight-byte TP.CM and TP.DT frames. A control frame is five control bytes
 * followed by the three PGN bytes, low byte first. Each parser checks the length and the control
 * byte before it reads fields at fixed offsets. The create_* helpers wrap encoded bytes into
 * transport messages at the transport priority, with the CM or DT PGN. Data packets are cut from
 * the message seven bytes at a time, and the last one is padded with 0xFF.
 */
#include "tp/tp_frames.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

namespace nembra {

namespace {

// Log target of the warnings create_dt_message writes.
constexpr const char* kTarget = "nembra::tp";

// Splits sizes and PGNs into frame bytes: size 1785 (0x06F9) gives 0xF9 from low_byte and 0x06
// from second_byte.
constexpr std::uint8_t low_byte(std::uint32_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
constexpr std::uint8_t second_byte(std::uint32_t value) {
    return static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Five control bytes, then the PGN, low byte first.
TpFrameBytes control_frame(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                           std::uint8_t b4, std::uint32_t pgn) {
    // The third PGN byte is the low byte of pgn >> 16, so bits above the 24th are dropped.
    return {b0, b1, b2, b3, b4, low_byte(pgn), second_byte(pgn), low_byte(pgn >> 16)};
}

// Bytes 1 and 2, low byte first; callers reach it only through control_of, which has checked that
// the frame has eight bytes.
std::uint16_t size_at(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8));
}
std::uint32_t pgn_at(std::span<const std::uint8_t> bytes) {
    // Byte 7 is widened before the 16-bit shift so the result is built as a full 32-bit value.
    return bytes[5] | (bytes[6] << 8) | (static_cast<std::uint32_t>(bytes[7]) << 16);
}

// The bytes when they are an eight-byte TP.CM frame with this control byte.
std::optional<std::span<const std::uint8_t>> control_of(std::span<const std::uint8_t> bytes,
                                                        std::uint8_t control) {
    // tp_cm_control gives nothing for a frame that is not eight bytes long, and nothing never
    // equals a control byte, so short frames fall out here too.
    if (tp_cm_control(bytes) != control) return std::nullopt;
    return bytes;
}

}  // namespace

J1939Message frame_message(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                           const TpFrameBytes& bytes) {
    J1939Message message;
    // The bytes are copied into the message's own data; the timestamp is left unset.
    message.data = MessageData(bytes.begin(), bytes.end());
    message.pgn = pgn;
    message.priority = kTpPriority;
    message.source_address = source;
    message.destination_address = destination;
    return message;
}

TpFrameBytes encode(const RtsFrame& f) {
    // RTS layout: size low and high byte, total packets, then the per-CTS limit this side will
    // accept.
    return control_frame(kTpCmRts, low_byte(f.size), second_byte(f.size), f.total_packets, f.max_packets,
                         f.pgn);
}
TpFrameBytes encode(const CtsFrame& f) {
    // Bytes 3 and 4 of a CTS carry nothing and are sent as 0xFF.
    return control_frame(kTpCmCts, f.packets, f.next_packet, 0xFF, 0xFF, f.pgn);
}
TpFrameBytes encode(const EomAckFrame& f) {
    // EOMA and BAM share the RTS layout up to byte 3; byte 4 is 0xFF.
    return control_frame(kTpCmEomAck, low_byte(f.size), second_byte(f.size), f.total_packets, 0xFF, f.pgn);
}
TpFrameBytes encode(const BamFrame& f) {
    return control_frame(kTpCmBam, low_byte(f.size), second_byte(f.size), f.total_packets, 0xFF, f.pgn);
}
TpFrameBytes encode(const AbortFrame& f) {
    // Abort carries the reason in byte 1 and the sender's role in byte 2; bytes 3 and 4 are 0xFF.
    return control_frame(kTpCmAbort, f.reason, f.role, 0xFF, 0xFF, f.pgn);
}

std::optional<std::uint8_t> tp_cm_control(std::span<const std::uint8_t> bytes) {
    // Exactly eight bytes: a shorter or longer frame has no control byte for any parser.
    if (bytes.size() != 8) return std::nullopt;
    return bytes[0];
}

std::optional<RtsFrame> parse_rts(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kTpCmRts);
    if (!b) return std::nullopt;
    // The fields are read in the order RtsFrame declares them.
    return RtsFrame{size_at(*b), (*b)[3], (*b)[4], pgn_at(*b)};
}
std::optional<CtsFrame> parse_cts(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kTpCmCts);
    if (!b) return std::nullopt;
    return CtsFrame{(*b)[1], (*b)[2], pgn_at(*b)};
}
std::optional<EomAckFrame> parse_eomack(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kTpCmEomAck);
    if (!b) return std::nullopt;
    return EomAckFrame{size_at(*b), (*b)[3], pgn_at(*b)};
}
std::optional<BamFrame> parse_bam(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kTpCmBam);
    if (!b) return std::nullopt;
    return BamFrame{size_at(*b), (*b)[3], pgn_at(*b)};
}
std::optional<AbortFrame> parse_abort(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kTpCmAbort);
    if (!b) return std::nullopt;
    return AbortFrame{(*b)[1], (*b)[2], pgn_at(*b)};
}
std::optional<DtFrame> parse_dt(std::span<const std::uint8_t> bytes) {
    // Only a lower bound is checked: a longer payload is accepted, and the payload is a view that
    // lives only as long as the caller's bytes.
    if (bytes.size() < 2) return std::nullopt;
    return DtFrame{bytes[0], bytes.subspan(1)};
}

std::optional<TpFrameBytes> encode_dt(int sequence, std::span<const std::uint8_t> message) {
    // Packets run from 1 to packet_count; an empty message has no packets, so every number is
    // refused for it.
    if (sequence < 1 || sequence > packet_count(message.size())) return std::nullopt;
    // Packet 3 of a 17-byte message: start 14, count min(7, 3) = 3, so bytes 4 to 7 keep the 0xFF
    // fill.
    const std::size_t start = static_cast<std::size_t>(sequence - 1) * kBytesPerPacket;
    const std::size_t count = std::min<std::size_t>(kBytesPerPacket, message.size() - start);
    TpFrameBytes bytes;
    // Filled first so that whatever the copy does not reach is padding.
    bytes.fill(0xFF);
    // The cast keeps the low eight bits of the sequence number.
    bytes[0] = static_cast<std::uint8_t>(sequence);
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(start), count, bytes.begin() + 1);
    return bytes;
}

J1939Message tp_cm_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes) {
    return frame_message(kPgnTpCm, source, destination, bytes);
}
J1939Message tp_dt_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes) {
    return frame_message(kPgnTpDt, source, destination, bytes);
}

J1939Message create_rts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                std::uint16_t size, std::uint8_t total_packets, std::uint8_t max_packets) {
    return tp_cm_message(source, destination, encode(RtsFrame{size, total_packets, max_packets, pgn}));
}
J1939Message create_cts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                std::uint8_t packets, std::uint8_t next_packet) {
    return tp_cm_message(source, destination, encode(CtsFrame{packets, next_packet, pgn}));
}
J1939Message create_eomack_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                   std::uint16_t size, std::uint8_t total_packets) {
    return tp_cm_message(source, destination, encode(EomAckFrame{size, total_packets, pgn}));
}
J1939Message create_bam_message(std::uint8_t source, std::uint32_t pgn, std::uint16_t size,
                                std::uint8_t total_packets) {
    return tp_cm_message(source, kGlobalAddress, encode(BamFrame{size, total_packets, pgn}));
}
J1939Message create_abort_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                  std::uint8_t reason, bool originator) {
    // The role byte tells the peer which of its two sessions with us the Abort ends.
    const std::uint8_t role = originator ? kRoleOriginator : kRoleResponder;
    return tp_cm_message(source, destination, encode(AbortFrame{reason, role, pgn}));
}

std::optional<J1939Message> create_dt_message(std::uint8_t source, std::uint8_t destination, int sequence,
                                              std::span<const std::uint8_t> message) {
    // Checked here as well as in encode_dt so that the caller gets a warning naming both numbers.
    const int total = packet_count(message.size());
    if (sequence > total) {
        NEMBRA_LOG_WARN(kTarget, "Packet number larger than total packets ", sequence, ", ", total);
        return std::nullopt;
    }
    // The sequence number is one frame byte: packet 0 stands for the 256th, which starts past every message.
    const int start = ((sequence - 1) & 0xFF) * kBytesPerPacket;
    if (sequence < 1 || start >= static_cast<int>(message.size())) {
        NEMBRA_LOG_WARN(kTarget, "Start index ", start, " out of bounds for message size ", message.size());
        return std::nullopt;
    }
    // encode_dt repeats the range check and yields the padded eight bytes.
    auto bytes = encode_dt(sequence, message);
    if (!bytes) return std::nullopt;
    return tp_dt_message(source, destination, *bytes);
}

}  // namespace nembra
