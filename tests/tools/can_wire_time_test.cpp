// The bits of CAN frames on the wire: the CRC-15, the stuff bits and the whole frame, against frames
// worked out bit by bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver_abi/can_wire_time.h"

namespace nembra::can_wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CanWireTime, Crc15OfTheCheckString) {
    // The CRC-15 of CAN over the ASCII bytes "123456789", most significant bit first, is 0x059E.
    std::vector<std::uint8_t> bits;
    for (const char c : std::string("123456789")) {
        for (int i = 7; i >= 0; --i) bits.push_back(static_cast<std::uint8_t>((c >> i) & 1));
    }
    EXPECT_EQ(crc15(bits.data(), bits.size()), 0x059E);
}

TEST(CanWireTime, StuffBitsFollowRunsOfFive) {
    struct Case {
        const char* bits;
        unsigned stuffed;
    };
    const Case cases[] = {
        {"0000", 0},       {"00000", 1},  // a stuff bit after the fifth equal bit
        {"00000111", 1},                  // 00000 [1] 111: the stuff bit starts the next run, four long
        {"0000011110", 2},  // 00000 [1] 1111 [0] 0: with the stuff bit the run of ones reaches five
        {"0101010101", 0}, {"1111100000", 2},  // 11111 [0] 0000 [1] 0: likewise
        {"0000000000", 2},                     // 00000 [1] 00000 [1]
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bits;
        for (const char* b = c.bits; *b; ++b) bits.push_back(static_cast<std::uint8_t>(*b - '0'));
        EXPECT_EQ(stuff_bits(bits.data(), bits.size()), c.stuffed) << c.bits;
    }
}

TEST(CanWireTime, FramesWorkedOutBitByBit) {
    struct Case {
        std::uint32_t id;
        bool extended;
        Bytes data;
        unsigned region;  // start of frame to the end of the CRC
        unsigned stuffed;
        const char* how;
    };
    const Case cases[] = {
        // Every bit from start of frame to the CRC is 0, and the CRC of zeros is 0: 34 zeros take a stuff
        // bit after each fifth, 6 in all; 34 + 6 + 13 = 53.
        {0x000, false, {}, 34, 6, "standard, identifier 0, no data"},
        // 0 11111111111 000 0000, CRC 0x272F = 010011100101111: 0 11111[0]11111[0]1 0000[0]0 1... three.
        {0x7FF, false, {}, 34, 3, "standard, identifier 7FF, no data"},
        // 29-bit identifier 18EAFFFE, data 00 EE 00: header 39 bits, data 24, CRC 0x29D5 = 15 bits.
        {0x18EAFFFE, true, {0x00, 0xEE, 0x00}, 78, 7, "request for Address Claimed"},
        // EEC1 as the demo sends it, CRC 0x5C4F.
        {0x0CF00400, true, {0xFF, 0xFF, 0xFF, 0x00, 0x19, 0xFF, 0xFF, 0xFF}, 118, 14, "EEC1"},
        {0x00000000, true, Bytes(8, 0x00), 118, 19, "all zeros, CRC 0x3DAF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const StuffedRegion region = stuffed_region(c.id, c.extended, c.data);
        EXPECT_EQ(region.count, c.region);
        EXPECT_EQ(stuff_bits(region.bits, region.count), c.stuffed);
        EXPECT_EQ(frame_bits(c.id, c.extended, c.data), c.region + c.stuffed + 13);
    }
    // The CRC is the last 15 bits of the region: the standard frame 7FF ends in 0x272F.
    const StuffedRegion region = stuffed_region(0x7FF, false, {});
    std::uint16_t crc = 0;
    for (std::size_t i = region.count - 15; i < region.count; ++i)
        crc = static_cast<std::uint16_t>(crc << 1 | region.bits[i]);
    EXPECT_EQ(crc, 0x272F);
}

TEST(CanWireTime, WorstCaseBoundsEveryFrame) {
    // The textbook figures: 8 data bytes take at most 160 bits extended and 135 standard, intermission
    // included; no data 80 and 55.
    EXPECT_EQ(worst_case_frame_bits(8, true), 160u);
    EXPECT_EQ(worst_case_frame_bits(8, false), 135u);
    EXPECT_EQ(worst_case_frame_bits(0, true), 80u);
    EXPECT_EQ(worst_case_frame_bits(0, false), 55u);
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const bool extended = i % 2 == 0;
        const std::uint32_t id = random() & (extended ? 0x1FFFFFFFu : 0x7FFu);
        Bytes data(random() % 9);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : random());
        const unsigned bits = frame_bits(id, extended, data);
        EXPECT_LE(bits, worst_case_frame_bits(data.size(), extended));
        EXPECT_GE(bits, (extended ? 67u : 47u) + 8 * data.size());
    }
}

}  // namespace
}  // namespace nembra::can_wire
