// A CAN network interface's state and bit rate, read and changed through route netlink.
#pragma once

#include <cstdint>
#include <string>

namespace trelix_socketcan {

struct LinkInfo {
    int index = 0;
    bool up = false;
    std::string kind;           // "can" for CAN controllers, "vcan" or "vxcan" for virtual ones
    std::uint32_t bitrate = 0;  // 0 when the interface has no bit timing
};

bool is_virtual_kind(const std::string& kind);

// Each returns 0 or a driver status (with its detail remembered, see statuses.h).
std::int32_t read_link(const std::string& name, LinkInfo& info);
std::int32_t set_link_up(const std::string& name, int index, bool up);
std::int32_t set_link_bitrate(const std::string& name, int index, std::uint32_t bitrate);

}  // namespace trelix_socketcan
