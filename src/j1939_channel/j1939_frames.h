#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/str_cat.h"
#include "driver_abi/driver_api.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// CAN frame flags the engine reads and writes, under the driver's definitions.
inline constexpr std::uint32_t kCanFlagStandard = TRELIX_MSG_STD;  // 11-bit identifier
inline constexpr std::uint32_t kCanFlagExtended = TRELIX_MSG_EXT;  // 29-bit identifier: every J1939 frame
// The echo of a frame another local handle sent.
inline constexpr std::uint32_t kCanFlagLocalEcho = TRELIX_MSG_LOCAL_TXECHO;

inline constexpr std::size_t kMaxFrameData = 8;

// The application's event queue holds at most this many events; beyond it the oldest are dropped.
inline constexpr std::size_t kAppEventQueueBound = 100000;

// True for a J1939 frame: extended identifier, not flagged as standard.
constexpr bool is_j1939_frame(std::uint32_t flags) {
    return (flags & kCanFlagExtended) != 0 && (flags & kCanFlagStandard) == 0;
}

// The bytes of a message to put in a frame; empty when it has no data.
inline std::span<const std::uint8_t> frame_data(const J1939Message& message) {
    if (!message.data) return {};
    return {message.data->data(), message.data->size()};
}

// Why a message cannot go out as one frame, or nothing when it can: an identifier is never built from a
// priority above 7, and a frame carries at most 8 bytes.
inline std::optional<std::string> single_frame_problem(const J1939Message& message) {
    if (message.priority > kMaxPriority) return str_cat("Invalid priority ", message.priority);
    if (message.data && message.data->size() > kMaxFrameData) {
        return str_cat("Frame data of ", message.data->size(), " bytes exceeds 8 bytes");
    }
    return std::nullopt;
}

}  // namespace nembra
