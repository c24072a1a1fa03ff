#pragma once

#include <cstdint>
#include <optional>

#include "internal_types/message_data.h"

namespace nembra {

inline constexpr std::uint8_t kGlobalAddress = 255;
inline constexpr std::uint8_t kNullAddress = 254;

inline constexpr std::uint32_t kPgnRequest = 0xEA00;
inline constexpr std::uint32_t kPgnTpDt = 0xEB00;
inline constexpr std::uint32_t kPgnTpCm = 0xEC00;
inline constexpr std::uint32_t kPgnAddressClaimed = 0xEE00;
// The extended transport protocol's data and connection-management frames.
inline constexpr std::uint32_t kPgnEtpDt = 0xC700;
inline constexpr std::uint32_t kPgnEtpCm = 0xC800;
// Commanded Address: a NAME and the address it is to take.
inline constexpr std::uint32_t kPgnCommandedAddress = 0xFED8;

inline constexpr std::size_t kMaxMessageSize = 1785;
inline constexpr std::uint8_t kMaxPriority = 7;

// A J1939 message inside the engine.
struct J1939Message {
    std::optional<std::uint64_t> timestamp;  // driver timestamp; absent for messages of the application
    std::optional<MessageData> data;         // absent in transmit acknowledgements and failures
    std::uint32_t pgn = 0;                   // 18 bits used
    std::uint8_t priority = 0;               // 0-7
    std::uint8_t source_address = 0;
    std::uint8_t destination_address = kGlobalAddress;  // 255 for PDU2 and broadcast

    bool operator==(const J1939Message&) const = default;
};

// True when the PGN is in PDU1 format (PDU format below 240): its low byte is the destination address.
constexpr bool is_pdu1(std::uint32_t pgn) {
    return ((pgn >> 8) & 0xFF) < 240;
}

// True for the PGNs of the transport protocols' frames: TP.CM, TP.DT, ETP.CM and ETP.DT.
constexpr bool is_transport_pgn(std::uint32_t pgn) {
    return pgn == kPgnTpDt || pgn == kPgnTpCm || pgn == kPgnEtpDt || pgn == kPgnEtpCm;
}
static_assert(is_pdu1(kPgnTpDt) && is_pdu1(kPgnTpCm) && is_pdu1(kPgnEtpDt) && is_pdu1(kPgnEtpCm),
              "every transport frame names its destination");

// The PGN of a 29-bit identifier.
constexpr std::uint32_t pgn_of_identifier(std::uint32_t id) {
    return ((id >> 16) & 0xFF) < 240 ? (id >> 8) & 0x3FF00 : (id >> 8) & 0x3FFFF;
}

// Sets priority, PGN, source and destination of `message` from a 29-bit identifier; leaves timestamp and
// data alone.
inline void assign_identifier(J1939Message& message, std::uint32_t id) {
    message.priority = static_cast<std::uint8_t>((id >> 26) & 0x7);
    message.source_address = static_cast<std::uint8_t>(id & 0xFF);
    const std::uint8_t pdu_format = static_cast<std::uint8_t>((id >> 16) & 0xFF);
    if (pdu_format < 240) {
        message.pgn = (id >> 8) & 0x3FF00;
        message.destination_address = static_cast<std::uint8_t>((id >> 8) & 0xFF);
    } else {
        message.pgn = (id >> 8) & 0x3FFFF;
        message.destination_address = kGlobalAddress;
    }
}

// Splits a 29-bit identifier into priority, PGN, source and destination; no timestamp, no data.
// (Not constexpr: a message holds its bytes, which no constant expression can.)
inline J1939Message split_identifier(std::uint32_t id) {
    J1939Message message;
    assign_identifier(message, id);
    return message;
}

// Builds the 29-bit identifier of a message. In PDU1 format the destination replaces the PGN's low byte;
// in PDU2 format the destination is ignored. Priorities above 7 are cut to 3 bits.
constexpr std::uint32_t build_identifier(std::uint8_t priority, std::uint32_t pgn, std::uint8_t source,
                                         std::uint8_t destination) {
    std::uint32_t id = (static_cast<std::uint32_t>(priority) & 0x7) << 26;
    if (is_pdu1(pgn)) {
        id |= ((pgn << 8) & 0x3FF0000) | (static_cast<std::uint32_t>(destination) << 8);
    } else {
        id |= (pgn << 8) & 0x3FFFF00;
    }
    return id | source;
}

constexpr std::uint32_t build_identifier(const J1939Message& message) {
    return build_identifier(message.priority, message.pgn, message.source_address,
                            message.destination_address);
}

}  // namespace nembra
