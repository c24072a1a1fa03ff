#pragma once

#include <array>
#include <cstdint>

#include "internal_types/channel_option.h"

namespace nembra {

// The transport protocol's tunable values, channel options 2 to 8, and the largest message size (option 11).
struct TpOptions {
    std::uint32_t interpacket_ms = 0;   // spacing of a broadcast's data packets
    std::uint32_t max_packets_rts = 0;  // packets per CTS that our RTS allows (1-255)
    std::uint32_t max_packets_cts = 0;  // most packets a CTS of ours asks for (1-255)
    std::uint32_t t1_ms = 0;            // a broadcast transmission's deadline
    std::uint32_t t2_ms = 0;            // wait for the next data packet; sender's deadline while sending
    std::uint32_t t3_ms = 0;            // sender's wait for CTS or EOMA
    std::uint32_t t4_ms = 0;            // sender's wait after a CTS that asks for no packets
    // The largest message sent and received; above 1785 bytes the extended transport protocol carries it.
    std::uint32_t max_message_size = 0;
};

// One option: the id it is read and written under, the field it sets, its default, the accepted values
// (bounds inclusive) and the error text of a value outside them (code -1).
struct TpOptionRule {
    ChannelOption id;
    std::uint32_t TpOptions::*field;
    std::uint32_t default_value;
    std::uint32_t lowest;
    std::uint32_t highest;
    const char* invalid_value;
};

inline constexpr std::uint32_t kMaxTpTimeoutMs = 20000;

// The one list of the transport protocol's options; reading, writing and checking them all go by it.
inline constexpr std::array<TpOptionRule, 7> kTpOptionRules{{
    {ChannelOption::TpInterpacketMs, &TpOptions::interpacket_ms, 50, 0, 200,
     "Invalid value for interpacket time"},
    {ChannelOption::TpMaxPacketsRts, &TpOptions::max_packets_rts, 255, 1, 255,
     "Invalid value for max packets in RTS"},
    {ChannelOption::TpMaxPacketsCts, &TpOptions::max_packets_cts, 255, 1, 255,
     "Invalid value for max packets in CTS"},
    {ChannelOption::TpT1Ms, &TpOptions::t1_ms, 750, 0, kMaxTpTimeoutMs, "Invalid timeout value"},
    {ChannelOption::TpT2Ms, &TpOptions::t2_ms, 1250, 0, kMaxTpTimeoutMs, "Invalid timeout value"},
    {ChannelOption::TpT3Ms, &TpOptions::t3_ms, 1250, 0, kMaxTpTimeoutMs, "Invalid timeout value"},
    {ChannelOption::TpT4Ms, &TpOptions::t4_ms, 1050, 0, kMaxTpTimeoutMs, "Invalid timeout value"},
}};

// The rule of an option of the transport protocol; none for the channel's own options.
constexpr const TpOptionRule* tp_option_rule(ChannelOption id) {
    for (const TpOptionRule& rule : kTpOptionRules) {
        if (rule.id == id) return &rule;
    }
    return nullptr;
}

// The largest message size: by default that of the transport protocol, at most that of the extended one.
inline constexpr std::uint32_t kDefaultMaxMessageSize = 1785;
inline constexpr std::uint32_t kHighestMaxMessageSize = 117440505;

// Every option at its default.
constexpr TpOptions default_tp_options() {
    TpOptions options;
    for (const TpOptionRule& rule : kTpOptionRules) options.*rule.field = rule.default_value;
    options.max_message_size = kDefaultMaxMessageSize;
    return options;
}

}  // namespace nembra
