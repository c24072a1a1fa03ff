// How many bits a classic CAN data frame occupies on the bus, for bus-load figures. Pure functions: the
// frame's bits are laid out as the controller sends them, its CRC-15 computed, and the stuff bits counted
// exactly; a worst-case count that needs no CRC is there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nembra::can_wire {

// Bits after the CRC that are never stuffed: CRC delimiter, ACK slot, ACK delimiter, 7 bits end of frame
// and the 3 bits of intermission before the next frame may start.
inline constexpr unsigned kUnstuffedTailBits = 1 + 1 + 1 + 7 + 3;

// The CAN CRC-15 (polynomial 0x4599, initial value 0) over `count` bits, fed most significant first from
// `bits` (one bit per element, 0 or 1).
constexpr std::uint16_t crc15(const std::uint8_t* bits, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool next = ((crc >> 14) & 1) != (bits[i] & 1);
        crc = static_cast<std::uint16_t>((crc << 1) & 0x7FFF);
        if (next) crc ^= 0x4599;
    }
    return crc;
}

// The bits from start of frame to the end of the CRC, where stuffing applies; at most 54 + 64 + 15 bits.
struct StuffedRegion {
    std::uint8_t bits[160] = {};
    std::size_t count = 0;

    constexpr void put(std::uint32_t value, unsigned width) {
        for (unsigned i = width; i-- > 0;) bits[count++] = static_cast<std::uint8_t>((value >> i) & 1);
    }
};

// The stuffed region of a data frame: an extended one (29-bit `id`) or a standard one (11-bit `id`), with
// `data` of up to 8 bytes (more are not sent by a classic controller and are ignored).
constexpr StuffedRegion stuffed_region(std::uint32_t id, bool extended, std::span<const std::uint8_t> data) {
    const std::size_t length = data.size() < 8 ? data.size() : 8;
    StuffedRegion region;
    region.put(0, 1);  // start of frame, dominant
    if (extended) {
        region.put((id >> 18) & 0x7FF, 11);  // base identifier
        region.put(1, 1);                    // SRR, recessive
        region.put(1, 1);                    // IDE, recessive: extended
        region.put(id & 0x3FFFF, 18);        // identifier extension
        region.put(0, 1);                    // RTR, dominant: data frame
        region.put(0, 2);                    // r1, r0
    } else {
        region.put(id & 0x7FF, 11);
        region.put(0, 1);  // RTR
        region.put(0, 1);  // IDE, dominant: standard
        region.put(0, 1);  // r0
    }
    region.put(static_cast<std::uint32_t>(length), 4);  // DLC
    for (std::size_t i = 0; i < length; ++i) region.put(data[i], 8);
    region.put(crc15(region.bits, region.count), 15);
    return region;
}

// Stuff bits a transmitter inserts into `count` bits: one after every five equal bits in a row, which
// itself starts the next run.
constexpr unsigned stuff_bits(const std::uint8_t* bits, std::size_t count) {
    unsigned stuffed = 0;
    unsigned run = 0;
    std::uint8_t last = 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (bits[i] == last) {
            ++run;
        } else {
            last = bits[i];
            run = 1;
        }
        if (run == 5) {
            ++stuffed;
            last = static_cast<std::uint8_t>(!last);  // the stuff bit
            run = 1;
        }
    }
    return stuffed;
}

// Bits the frame occupies on the bus, stuff bits and the intermission included.
constexpr unsigned frame_bits(std::uint32_t id, bool extended, std::span<const std::uint8_t> data) {
    const StuffedRegion region = stuffed_region(id, extended, data);
    return static_cast<unsigned>(region.count) + stuff_bits(region.bits, region.count) + kUnstuffedTailBits;
}

// The most bits a frame with `length` data bytes can occupy, whatever its identifier and data: one stuff
// bit for every four bits of the stuffed region after the first.
constexpr unsigned worst_case_frame_bits(std::size_t length, bool extended) {
    const unsigned data_bits = static_cast<unsigned>(length < 8 ? length : 8) * 8;
    // Start of frame to DLC, then the data, then the 15 CRC bits.
    const unsigned stuffed_region_bits = (extended ? 39u : 19u) + data_bits + 15u;
    return stuffed_region_bits + (stuffed_region_bits - 1) / 4 + kUnstuffedTailBits;
}

}  // namespace nembra::can_wire
