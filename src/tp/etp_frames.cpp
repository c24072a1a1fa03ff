/*
 * Packs the ETP.CM control frames into eight bytes, reads them back, and builds single ETP.DT data
 * messages. Every encoder goes through control_frame, which writes the control byte, four field
 * bytes, and the PGN in three bytes, low byte first. Every parser first lets control_of check the
 * length and control byte, then reads little-endian fields at fixed offsets. create_etp_dt_message
 * cuts one seven-byte slice out of the whole message and numbers it relative to the window offset.
 */
#include "tp/etp_frames.h"

#include <algorithm>

namespace nembra {

namespace {

// Byte `index` of the value, counted from the least significant byte, so byte_of(0x12345678, 0) is
// 0x78.
constexpr std::uint8_t byte_of(std::uint32_t value, int index) {
    return static_cast<std::uint8_t>((value >> (8 * index)) & 0xFF);
}

// The control byte, four bytes of fields, then the PGN, low byte first.
TpFrameBytes control_frame(std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                           std::uint8_t b4, std::uint32_t pgn) {
    return {control, b1, b2, b3, b4, byte_of(pgn, 0), byte_of(pgn, 1), byte_of(pgn, 2)};
}

std::uint32_t u24_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Little-endian read from `at` to `at + 2`. The eight-byte check in control_of keeps each
    // offset used here in range.
    return bytes[at] | (bytes[at + 1] << 8) | (static_cast<std::uint32_t>(bytes[at + 2]) << 16);
}
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return u24_at(bytes, at) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::optional<std::span<const std::uint8_t>> control_of(std::span<const std::uint8_t> bytes,
                                                        std::uint8_t control) {
    // Refusing any length other than eight is what makes the fixed-offset reads in the parsers
    // valid.
    if (bytes.size() != 8 || bytes[0] != control) return std::nullopt;
    return bytes;
}

}  // namespace

TpFrameBytes encode(const EtpRtsFrame& f) {
    return control_frame(kEtpCmRts, byte_of(f.size, 0), byte_of(f.size, 1), byte_of(f.size, 2),
                         byte_of(f.size, 3), f.pgn);
}
TpFrameBytes encode(const EtpCtsFrame& f) {
    // Byte 1 holds the packet count and bytes 2 to 4 hold next_packet. Only the low 24 bits of
    // next_packet are written.
    return control_frame(kEtpCmCts, f.packets, byte_of(f.next_packet, 0), byte_of(f.next_packet, 1),
                         byte_of(f.next_packet, 2), f.pgn);
}
TpFrameBytes encode(const EtpDpoFrame& f) {
    return control_frame(kEtpCmDpo, f.packets, byte_of(f.offset, 0), byte_of(f.offset, 1),
                         byte_of(f.offset, 2), f.pgn);
}
TpFrameBytes encode(const EtpEomaFrame& f) {
    return control_frame(kEtpCmEoma, byte_of(f.size, 0), byte_of(f.size, 1), byte_of(f.size, 2),
                         byte_of(f.size, 3), f.pgn);
}

std::optional<EtpRtsFrame> parse_etp_rts(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kEtpCmRts);
    if (!b) return std::nullopt;
    // The size fills bytes 1 to 4 and the PGN fills bytes 5 to 7.
    return EtpRtsFrame{u32_at(*b, 1), u24_at(*b, 5)};
}
std::optional<EtpCtsFrame> parse_etp_cts(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kEtpCmCts);
    if (!b) return std::nullopt;
    return EtpCtsFrame{(*b)[1], u24_at(*b, 2), u24_at(*b, 5)};
}
std::optional<EtpDpoFrame> parse_etp_dpo(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kEtpCmDpo);
    if (!b) return std::nullopt;
    return EtpDpoFrame{(*b)[1], u24_at(*b, 2), u24_at(*b, 5)};
}
std::optional<EtpEomaFrame> parse_etp_eoma(std::span<const std::uint8_t> bytes) {
    auto b = control_of(bytes, kEtpCmEoma);
    if (!b) return std::nullopt;
    return EtpEomaFrame{u32_at(*b, 1), u24_at(*b, 5)};
}

J1939Message etp_cm_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes) {
    return frame_message(kPgnEtpCm, source, destination, bytes);
}

std::optional<J1939Message> create_etp_dt_message(std::uint8_t source, std::uint8_t destination,
                                                  std::uint32_t packet, std::uint32_t offset,
                                                  std::span<const std::uint8_t> message) {
    // The packet must lie in 1 to the packet count, and its in-frame number packet - offset must
    // lie in 1 to 255. For example, packet 300 with offset 290 gets sequence 10, while packet 290
    // with offset 290 is refused.
    if (packet < 1 || packet > etp_packet_count(message.size()) || packet <= offset || packet - offset > 255)
        return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(packet - 1) * kBytesPerPacket;
    // The last packet may be short. A 1786-byte message has 256 packets, and packet 256 starts at
    // byte 1785, so count is 1.
    const std::size_t count = std::min<std::size_t>(kBytesPerPacket, message.size() - start);
    TpFrameBytes bytes;
    // Bytes past the payload stay 0xFF.
    bytes.fill(0xFF);
    bytes[0] = static_cast<std::uint8_t>(packet - offset);
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(start), count, bytes.begin() + 1);
    return frame_message(kPgnEtpDt, source, destination, bytes);
}

}  // namespace nembra
