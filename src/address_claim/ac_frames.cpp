/*
 * Builds and parses the three address-claiming frames as J1939Message values. The encoders all go
 * through frame(), which fixes priority 6, and through little_endian(), which lays out either the
 * NAME or the requested PGN. The decoders first check the PGN and the data length, then rebuild
 * the value with read_little_endian(). Nothing here keeps state between calls.
 */
#include "address_claim/ac_frames.h"

#include <cstddef>
#include <utility>

namespace nembra {
namespace {

constexpr std::uint8_t kAddressClaimPriority = 6;
constexpr std::size_t kNameBytes = 8;
constexpr std::size_t kRequestBytes = 3;

J1939Message frame(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, MessageData data) {
    J1939Message message;
    message.data = std::move(data);
    message.pgn = pgn;
    message.priority = kAddressClaimPriority;
    message.source_address = source;
    message.destination_address = destination;
    return message;
}

// `count` bytes of `value`, low byte first.
MessageData little_endian(std::uint64_t value, std::size_t count) {
    MessageData bytes(count);
    // Byte i holds bits 8i to 8i+7, so the NAME 0x0102030405060708 with count 8 gives the bytes 08
    // 07 06 05 04 03 02 01.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

std::uint64_t read_little_endian(const MessageData& bytes, std::size_t count) {
    std::uint64_t value = 0;
    // Walks from the last byte down and shifts left each time, so bytes[0] lands lowest. The
    // caller must make sure `bytes` has at least `count` entries; both decoders check the size
    // first.
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

J1939Message encode_address_claimed(std::uint8_t source, std::uint64_t name) {
    return frame(kPgnAddressClaimed, source, kGlobalAddress, little_endian(name, kNameBytes));
}

J1939Message encode_cannot_claim(std::uint64_t name) {
    // The frame still goes to the global address; only its source becomes the null address.
    return encode_address_claimed(kNullAddress, name);
}

J1939Message encode_address_claim_request(std::uint8_t source, std::uint8_t destination) {
    // Three data bytes name the Address Claimed PGN, low byte first, which is the layout
    // decode_address_claim_request checks.
    return frame(kPgnRequest, source, destination, little_endian(kPgnAddressClaimed, kRequestBytes));
}

std::optional<AddressClaimedFrame> decode_address_claimed(const J1939Message& message) {
    if (message.pgn != kPgnAddressClaimed || !message.data || message.data->size() < kNameBytes) {
        return std::nullopt;
    }
    return AddressClaimedFrame{message.source_address, read_little_endian(*message.data, kNameBytes)};
}

std::optional<AddressClaimRequest> decode_address_claim_request(const J1939Message& message) {
    if (message.pgn != kPgnRequest || !message.data || message.data->size() < kRequestBytes)
        return std::nullopt;
    if (read_little_endian(*message.data, kRequestBytes) != kPgnAddressClaimed) return std::nullopt;
    return AddressClaimRequest{message.source_address, message.destination_address};
}

}  // namespace nembra
