#include "wire_time.h"

namespace trelix_virtual {
namespace {

// Bits before the data that stuffing covers: start of frame, arbitration field and control field.
constexpr uint32_t kHeaderBits[2] = {1 + 12 + 6, 1 + 32 + 6};
constexpr uint32_t kCrcBits = 15;
// CRC delimiter, acknowledgement slot and delimiter, end of frame (7) and interframe space (3).
constexpr uint32_t kTrailerBits = 1 + 1 + 1 + 7 + 3;

// The stuffed part of a frame, bit by bit, as the transmitter sends it before stuffing.
class BitSource {
  public:
    explicit BitSource(const WireFrame& frame) : frame_(frame) {}

    // Calls `sink(bit)` for every bit from the start of frame to the last CRC bit.
    template <class Sink>
    void each_bit(Sink sink) const {
        Crc15 crc;
        auto send = [&](uint32_t value, int count) {
            for (int bit = count - 1; bit >= 0; --bit) {
                const bool level = ((value >> bit) & 1u) != 0;
                crc.add_bit(level);
                sink(level);
            }
        };
        send(0, 1);  // start of frame (dominant)
        if (frame_.extended) {
            send(frame_.id >> 18, 11);      // base identifier
            send(0b11, 2);                  // substitute remote request and identifier extension (recessive)
            send(frame_.id & 0x3FFFF, 18);  // identifier extension
            send(0b000, 3);                 // remote request (data frame), reserved r1 and r0
        } else {
            send(frame_.id, 11);
            send(0b000, 3);  // remote request (data frame), identifier extension (standard), reserved r0
        }
        send(frame_.length, 4);  // data length code
        for (uint32_t n = 0; n < frame_.length; ++n) send(frame_.data[n], 8);
        const uint16_t checksum = crc.value();
        for (int bit = 14; bit >= 0; --bit) sink(((checksum >> bit) & 1u) != 0);
    }

  private:
    const WireFrame& frame_;
};

}  // namespace

uint32_t stuff_bits(const WireFrame& frame, Stuffing stuffing) {
    const uint32_t stuffed_region = kHeaderBits[frame.extended ? 1 : 0] + 8 * frame.length + kCrcBits;
    if (stuffing == Stuffing::worst_case || frame.length > 8 || (frame.length > 0 && !frame.data)) {
        // The first stuff bit follows five equal bits; each stuff bit and four more equal to it make the
        // next run of five.
        return (stuffed_region - 1) / 4;
    }
    uint32_t stuffed = 0, run = 0;
    bool previous = false;
    BitSource(frame).each_bit([&](bool bit) {
        if (run > 0 && bit == previous) {
            ++run;
        } else {
            previous = bit;
            run = 1;
        }
        if (run == 5) {
            // The inserted bit has the other level and starts the next run.
            ++stuffed;
            previous = !bit;
            run = 1;
        }
    });
    return stuffed;
}

uint32_t frame_bits(const WireFrame& frame, Stuffing stuffing) {
    return kHeaderBits[frame.extended ? 1 : 0] + 8 * frame.length + kCrcBits + stuff_bits(frame, stuffing) +
           kTrailerBits;
}

}  // namespace trelix_virtual
