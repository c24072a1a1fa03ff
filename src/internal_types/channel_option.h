#pragma once

#include <cstdint>
#include <optional>

namespace nembra {

// The ids of the channel options, as the C interface numbers them.
enum class ChannelOption : std::uint32_t {
    TxEcho = 0,
    TpPassthrough = 1,
    TpInterpacketMs = 2,
    TpMaxPacketsRts = 3,
    TpMaxPacketsCts = 4,
    TpT1Ms = 5,
    TpT2Ms = 6,
    TpT3Ms = 7,
    TpT4Ms = 8,
    // 9 and 10 are not used.
    MaxMessageSize = 11,
    AcceptCommandedAddress = 12,
    SelfConfiguringAddress = 13,
};

// The option of an id; nothing for an id beyond the table.
constexpr std::optional<ChannelOption> to_channel_option(std::uint32_t id) {
    if (id > static_cast<std::uint32_t>(ChannelOption::SelfConfiguringAddress)) return std::nullopt;
    if (id > static_cast<std::uint32_t>(ChannelOption::TpT4Ms) &&
        id < static_cast<std::uint32_t>(ChannelOption::MaxMessageSize))
        return std::nullopt;
    return static_cast<ChannelOption>(id);
}

}  // namespace nembra
