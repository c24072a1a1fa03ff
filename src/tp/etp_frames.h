#pragma once

// The extended transport protocol's wire format: every ETP.CM and ETP.DT frame layout as a pure function from
// fields to eight bytes and back. Transfers of more than 1785 bytes to one destination: an RTS announces the
// size in four bytes, each CTS names the next packet in three, and a data-packet offset (DPO) before every
// window says which packet its ETP.DT sequence numbers count from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal_types/j1939_message.h"
#include "tp/tp_frames.h"

namespace nembra {

// Control byte (byte 0) of an ETP.CM frame; the Abort shares its control byte and layout with TP.CM.
inline constexpr std::uint8_t kEtpCmRts = 0x14;
inline constexpr std::uint8_t kEtpCmCts = 0x15;
inline constexpr std::uint8_t kEtpCmDpo = 0x16;
inline constexpr std::uint8_t kEtpCmEoma = 0x17;

// The smallest and the largest message the extended transport protocol carries: one byte more than the
// transport protocol, and 2^24 - 1 packets of seven bytes.
inline constexpr std::uint32_t kMinEtpMessageSize = 1786;
inline constexpr std::uint32_t kMaxEtpMessageSize = 117440505;

// Abort reason of a DPO that does not fit the window the receiver asked for.
inline constexpr std::uint8_t kAbortBadDpoOffset = 12;

// Number of ETP.DT packets of a message of `size` bytes.
constexpr std::uint32_t etp_packet_count(std::size_t size) {
    return static_cast<std::uint32_t>((size + kBytesPerPacket - 1) / kBytesPerPacket);
}

struct EtpRtsFrame {
    std::uint32_t size = 0;
    std::uint32_t pgn = 0;
    bool operator==(const EtpRtsFrame&) const = default;
};
struct EtpCtsFrame {
    std::uint8_t packets = 0;       // 0: hold the transfer
    std::uint32_t next_packet = 0;  // 24 bits, counted from 1 over the whole message
    std::uint32_t pgn = 0;
    bool operator==(const EtpCtsFrame&) const = default;
};
struct EtpDpoFrame {
    std::uint8_t packets = 0;  // packets of the window that follows
    std::uint32_t offset = 0;  // 24 bits: the packet number that ETP.DT sequence 1 follows
    std::uint32_t pgn = 0;
    bool operator==(const EtpDpoFrame&) const = default;
};
struct EtpEomaFrame {
    std::uint32_t size = 0;
    std::uint32_t pgn = 0;
    bool operator==(const EtpEomaFrame&) const = default;
};

TpFrameBytes encode(const EtpRtsFrame& frame);
TpFrameBytes encode(const EtpCtsFrame& frame);
TpFrameBytes encode(const EtpDpoFrame& frame);
TpFrameBytes encode(const EtpEomaFrame& frame);

// Each parser yields nothing unless the bytes are an eight-byte ETP.CM frame with its control byte. The
// Abort is read with parse_abort.
std::optional<EtpRtsFrame> parse_etp_rts(std::span<const std::uint8_t> bytes);
std::optional<EtpCtsFrame> parse_etp_cts(std::span<const std::uint8_t> bytes);
std::optional<EtpDpoFrame> parse_etp_dpo(std::span<const std::uint8_t> bytes);
std::optional<EtpEomaFrame> parse_etp_eoma(std::span<const std::uint8_t> bytes);

// Frames as messages: PGN 0xC800 (ETP.CM) or 0xC700 (ETP.DT), priority 7, no timestamp.
J1939Message etp_cm_message(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes);
// ETP.DT packet `packet` (counted from 1 over the whole message) of `message`, numbered `packet - offset`
// in its frame; nothing when the packet lies outside the message or its number outside 1 to 255.
std::optional<J1939Message> create_etp_dt_message(std::uint8_t source, std::uint8_t destination,
                                                  std::uint32_t packet, std::uint32_t offset,
                                                  std::span<const std::uint8_t> message);

}  // namespace nembra
