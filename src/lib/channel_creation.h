#pragma once

#include <cstdint>
#include <optional>

#include "nembra.h"

namespace nembra {

// The driver's predefined code for a supported bit rate in bit/s; nothing for an unsupported one.
std::optional<std::int32_t> bit_rate_code(std::int32_t bit_rate);

// Opens and configures CAN channel `can_channel_number`, builds a J1939 channel engine on it and enters it
// in the registry under a new handle. A bit rate of 0 leaves the bus parameters as another user set them.
j1939_create_result create_channel(std::int32_t can_channel_number, bool accept_virtual,
                                   std::int32_t bit_rate);

}  // namespace nembra
