// How long a CAN frame occupies the bus: its bits from the start-of-frame bit to the end of the interframe
// space, with the stuff bits the transmitter inserts after five equal bits. Pure functions, used by the
// timed bus and tested with frames whose bits were counted by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trelix_virtual {

enum class Stuffing {
    exact,       // the stuff bits this frame really gets (needs the frame's CRC)
    worst_case,  // the most stuff bits any frame of this format and length can get
};

// The fields of a frame that decide its bits.
struct WireFrame {
    uint32_t id = 0;
    bool extended = false;
    uint32_t length = 0;  // data bytes; more than 8 is timed as a classic frame of that length (worst case)
    const uint8_t* data = nullptr;
};

// Bits of an error frame with the other nodes' answering flags (12), its delimiter (8) and the
// interframe space (3).
inline constexpr uint32_t kErrorFrameBits = 23;

// The CAN CRC-15 (polynomial 0x4599, initial value 0) of the bits fed to it, most significant first.
class Crc15 {
  public:
    void add_bit(bool bit) {
        const bool feedback = bit != (((value_ >> 14) & 1u) != 0);
        value_ = static_cast<uint16_t>((value_ << 1) & 0x7FFFu);
        if (feedback) value_ ^= 0x4599u;
    }
    void add_bytes(const uint8_t* bytes, std::size_t count) {
        for (std::size_t n = 0; n < count; ++n)
            for (int bit = 7; bit >= 0; --bit) add_bit(((bytes[n] >> bit) & 1u) != 0);
    }
    uint16_t value() const { return value_; }

  private:
    uint16_t value_ = 0;
};

// Stuff bits the frame gets between its start-of-frame bit and the end of its CRC.
uint32_t stuff_bits(const WireFrame& frame, Stuffing stuffing);

// Bits on the wire, start-of-frame to the end of the interframe space, stuff bits included.
uint32_t frame_bits(const WireFrame& frame, Stuffing stuffing);

}  // namespace trelix_virtual
