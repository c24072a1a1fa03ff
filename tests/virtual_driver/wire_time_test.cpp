// Bits a frame takes on the wire, against frames whose bits were written out and counted by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wire_time.h"

namespace vd_test {
namespace {

using trelix_virtual::Crc15;
using trelix_virtual::frame_bits;
using trelix_virtual::stuff_bits;
using trelix_virtual::Stuffing;
using trelix_virtual::WireFrame;

TEST(WireTime, Crc15HasTheCheckValueOfTheCanPolynomial) {
    // The catalogued check value of CRC-15/CAN over the ASCII digits 1 to 9.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Crc15 crc;
    crc.add_bytes(digits, sizeof digits);
    EXPECT_EQ(crc.value(), 0x059E);
}

struct WireCase {
    const char* name;
    uint32_t id;
    bool extended;
    std::vector<uint8_t> data;
    uint32_t exact_stuff;
    uint32_t exact_bits;
    uint32_t worst_bits;
};

TEST(WireTime, FramesCountedByHand) {
    // Unstuffed bits: standard 47 + 8n, extended 67 + 8n (start of frame to the end of the interframe space).
    // Worst case adds floor((stuffed region - 1) / 4) with a stuffed region of 34 + 8n or 54 + 8n bits.
    const WireCase cases[] = {
        // Stuff bits are shown in brackets after the five equal bits that call for them.
        // Start of frame, identifier, RTR, IDE, r0, DLC and, the CRC of all zeros being zero, the CRC: 34
        // dominant bits. A stuff bit starts no run of zeros, so they come after bits 5, 10, 15, 20, 25, 30.
        {"standard 0x000, no data", 0x000, false, {}, 6, 53, 55},
        // 0 11111[0]11111[0]1 000 00[1]00 and the CRC 0x272F, 010011100101111.
        {"standard 0x7FF, no data", 0x7FF, false, {}, 3, 50, 55},
        // 0 00100100011 000 1000, 01010101 eight times, CRC 0x657F = 11001010 11111[0]11.
        {"standard 0x123, 8 x 0x55",
         0x123,
         false,
         {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
         1,
         112,
         135},
        // 0 00100100011 000 00[1]11, 00000[1]001, 00000[1]010, 0000[1]0011, CRC 0x1CB9 = 001110010111001.
        {"standard 0x123, 01 02 03", 0x123, false, {0x01, 0x02, 0x03}, 4, 75, 85},
        // Counted by the same rule with the frame's CRC; the worst case is the 160 bits of any 8-byte
        // extended frame.
        {"extended 0x18FEF100, 8 x 0xFF", 0x18FEF100, true, std::vector<uint8_t>(8, 0xFF), 15, 146, 160},
        {"extended 0x0CF00400, 8 x 0x00", 0x0CF00400, true, std::vector<uint8_t>(8, 0x00), 16, 147, 160},
        {"extended 0x1FFFFFFF, 8 x 0xFF", 0x1FFFFFFF, true, std::vector<uint8_t>(8, 0xFF), 18, 149, 160},
        {"extended 0x0CF00400, no data", 0x0CF00400, true, {}, 0, 0, 80},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        WireFrame frame{c.id, c.extended, static_cast<uint32_t>(c.data.size()), c.data.data()};
        if (c.exact_bits != 0) {
            EXPECT_EQ(stuff_bits(frame, Stuffing::exact), c.exact_stuff);
            EXPECT_EQ(frame_bits(frame, Stuffing::exact), c.exact_bits);
        }
        EXPECT_EQ(frame_bits(frame, Stuffing::worst_case), c.worst_bits);
        EXPECT_LE(frame_bits(frame, Stuffing::exact), frame_bits(frame, Stuffing::worst_case));
    }
}

}  // namespace
}  // namespace vd_test
