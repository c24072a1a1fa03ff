#pragma once

#include <cstdint>
#include <optional>

#include "internal_types/j1939_message.h"

namespace nembra {

// The frames of address claiming, encoded and decoded; nothing here keeps state.
//
// Address Claimed: PGN 0xEE00, priority 6, to the global address, the claimant's NAME in 8 data bytes, low
// byte first. Cannot Claim is the same frame from the null address. Request for Address Claimed: a Request
// (PGN 0xEA00, priority 6) to one address or all, whose data bytes 0-2 name PGN 0xEE00, low byte first.

// An Address Claimed frame as read: `source` is the null address for Cannot Claim.
struct AddressClaimedFrame {
    std::uint8_t source = 0;
    std::uint64_t name = 0;

    bool operator==(const AddressClaimedFrame&) const = default;
};

// A Request for Address Claimed as read: who asks, and whom (the global address: everyone).
struct AddressClaimRequest {
    std::uint8_t source = 0;
    std::uint8_t destination = kGlobalAddress;

    bool operator==(const AddressClaimRequest&) const = default;
};

J1939Message encode_address_claimed(std::uint8_t source, std::uint64_t name);
J1939Message encode_cannot_claim(std::uint64_t name);
J1939Message encode_address_claim_request(std::uint8_t source, std::uint8_t destination = kGlobalAddress);

// Nothing for another PGN or fewer than 8 data bytes; bytes beyond the eighth are ignored.
std::optional<AddressClaimedFrame> decode_address_claimed(const J1939Message& message);
// Nothing for another PGN, fewer than 3 data bytes, or a Request for another PGN.
std::optional<AddressClaimRequest> decode_address_claim_request(const J1939Message& message);

}  // namespace nembra
