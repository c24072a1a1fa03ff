// Which network interface each channel number stands for.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trelix_socketcan {

// The environment variable that lists the interfaces, channel 0 first, separated by commas.
inline constexpr const char* kChannelsVariable = "NEMBRA_SOCKETCAN_CHANNELS";

// The interface names of the channels from the environment: "can0" alone when the variable is unset or
// empty; nothing when it is malformed (an empty entry, or a name that no interface can have).
std::optional<std::vector<std::string>> channels_from_environment();

}  // namespace trelix_socketcan
