/*
 * Checks the address-claim frame encoders and decoders both ways. Each encoder must give an exact
 * 29-bit identifier and exact data bytes. The decoder, given those bytes under that identifier,
 * must return the address and NAME, or the requester and destination. Malformed input must decode
 * to nothing.
 */
#include "address_claim/ac_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A received frame: what the receive thread makes of a 29-bit identifier and its data.
J1939Message received(std::uint32_t id, Bytes data) {
    // The timestamp marks the message as received, as the receive thread would mark it; encoded
    // frames have none, which the loop below checks.
    J1939Message message = split_identifier(id);
    message.timestamp = 99;
    message.data = std::move(data);
    return message;
}

// Each frame both ways: encoded to exactly this identifier and these bytes, and read back from them.
TEST(AcFrames, AddressClaimedAndCannotClaimBothWays) {
    struct Case {
        const char* what;
        J1939Message encoded;
        std::uint32_t id;
        Bytes data;
        AddressClaimedFrame decoded;
    };
    // In 0x18EEFF80 the top bits give priority 6, 0xEE is the PDU format, 0xFF the global
    // destination and 0x80 the source. The NAME goes out low byte first, so 0x0102030405060708
    // becomes 08 07 ... 01.
    const Case cases[] = {
        {"claim of 0x80",
         encode_address_claimed(0x80, 0x0102030405060708),
         0x18EEFF80,
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         {0x80, 0x0102030405060708}},
        {"claim of 0",
         encode_address_claimed(0x00, 0xA000000000000001),
         0x18EEFF00,
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0},
         {0x00, 0xA000000000000001}},
        {"cannot claim",
         encode_cannot_claim(0xFFFFFFFFFFFFFFFE),
         0x18EEFFFE,
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {kNullAddress, 0xFFFFFFFFFFFFFFFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build_identifier(c.encoded), c.id);
        EXPECT_EQ(c.encoded.data, c.data);
        EXPECT_FALSE(c.encoded.timestamp.has_value());
        EXPECT_EQ(decode_address_claimed(received(c.id, c.data)), c.decoded);
    }
}

TEST(AcFrames, RequestForAddressClaimedBothWays) {
    struct Case {
        const char* what;
        J1939Message encoded;
        std::uint32_t id;
        AddressClaimRequest decoded;
    };
    // The three data bytes are the requested PGN 0x00EE00, low byte first. A request sent from
    // 0xFE decodes with kNullAddress as the requester.
    const Case cases[] = {
        {"to all", encode_address_claim_request(0xF9), 0x18EAFFF9, {0xF9, kGlobalAddress}},
        {"to one", encode_address_claim_request(0xFE, 0x80), 0x18EA80FE, {kNullAddress, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build_identifier(c.encoded), c.id);
        EXPECT_EQ(c.encoded.data, (Bytes{0x00, 0xEE, 0x00}));
        EXPECT_EQ(decode_address_claim_request(received(c.id, {0x00, 0xEE, 0x00})), c.decoded);
    }
}

TEST(AcFrames, FramesThatAreNotWhatTheyAskForAreRefused) {
    // Extra bytes are ignored; too few, another PGN or a Request for another PGN read as nothing.
    EXPECT_EQ(decode_address_claimed(received(0x18EEFF80, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
              (AddressClaimedFrame{0x80, 0x0807060504030201}));
    // Seven bytes are one short of the eight-byte NAME.
    EXPECT_EQ(decode_address_claimed(received(0x18EEFF80, {1, 2, 3, 4, 5, 6, 7})), std::nullopt);
    // PDU format 0xEF instead of 0xEE makes this another PGN.
    EXPECT_EQ(decode_address_claimed(received(0x18EFFF80, {1, 2, 3, 4, 5, 6, 7, 8})), std::nullopt);
    J1939Message no_data = received(0x18EEFF80, {});
    // Absent data, not merely empty data, must also read as nothing.
    no_data.data.reset();
    EXPECT_EQ(decode_address_claimed(no_data), std::nullopt);

    EXPECT_EQ(decode_address_claim_request(received(0x18EAFFF9, {0x00, 0xEE, 0x00, 0xFF})),
              (AddressClaimRequest{0xF9, kGlobalAddress}));
    EXPECT_EQ(decode_address_claim_request(received(0x18EAFFF9, {0x00, 0xEE})), std::nullopt);
    // This line and the next change the middle byte to 0xEF and the high byte to 0x01, each naming
    // a PGN other than 0x00EE00.
    EXPECT_EQ(decode_address_claim_request(received(0x18EAFFF9, {0x00, 0xEF, 0x00})), std::nullopt);
    EXPECT_EQ(decode_address_claim_request(received(0x18EAFFF9, {0x00, 0xEE, 0x01})), std::nullopt);
    // PDU format 0xEE makes this an Address Claimed frame, not a Request.
    EXPECT_EQ(decode_address_claim_request(received(0x18EEFFF9, {0x00, 0xEE, 0x00})), std::nullopt);
}

}  // namespace
}  // namespace nembra
