#pragma once

#include <cstdint>
#include <string>

#include "driver_abi/frame_data.h"

namespace nembra::trelix {

// What a CAN channel's read thread and its writers broadcast to subscribers.
struct CanChannelEvent {
    enum class Kind : std::uint8_t {
        Frame = 0,        // an ordinary received frame
        ErrorFrame = 1,   // a frame with the error flag 0x20
        TxConfirmed = 2,  // a frame written with a tag was transmitted
        TxFailed = 3,     // a frame written with a tag failed
    };

    Kind kind = Kind::Frame;
    std::uint32_t tx_tag = 0;  // TxConfirmed / TxFailed only
    std::uint32_t id = 0;
    FrameData data;
    std::uint32_t flags = 0;
    std::uint64_t timestamp = 0;  // the driver's time of the read, or the timer read after the write
};

// True when `flags` mark a frame with a 29-bit identifier.
inline bool is_extended(std::uint32_t flags) {
    return (flags & TRELIX_MSG_EXT) != 0;
}

// Error of the two writes: text, driver status, and the timer value read after the failed attempt (0 when
// it could not be read).
struct TrelixWriteError {
    std::string message;
    std::int32_t status = 0;
    std::uint64_t timestamp = 0;

    // "status: message [timestamp]".
    std::string display() const;
};

}  // namespace nembra::trelix
