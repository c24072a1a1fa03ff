// The records of the C interface are passed by value across the library boundary; their layout is part of
// the binary interface and must not change by accident. Nor must the option ids the engine numbers alike.
#include <cstddef>
#include <cstdint>

#include "internal_types/channel_option.h"
#include "nembra.h"

namespace nembra {
namespace {

// Where a 64-bit field lands after a 32-bit one: 4 on 32-bit x86, 8 on 64-bit targets.
struct U64Probe {
    std::uint32_t before;
    std::uint64_t value;
};
constexpr std::size_t kU64Offset = offsetof(U64Probe, value);
static_assert(kU64Offset == 4 || kU64Offset == 8);

static_assert(sizeof(j1939_id) == 8);
static_assert(offsetof(j1939_id, pgn) == 0);
static_assert(offsetof(j1939_id, priority) == 4);
static_assert(offsetof(j1939_id, source) == 5);
static_assert(offsetof(j1939_id, destination) == 6);

static_assert(offsetof(j1939_read_result, status) == 0);
static_assert(offsetof(j1939_read_result, id) == 4);
static_assert(offsetof(j1939_read_result, timestamp) == (kU64Offset == 4 ? 12 : 16));
static_assert(offsetof(j1939_read_result, length) == (kU64Offset == 4 ? 20 : 24));
static_assert(sizeof(j1939_read_result) == (kU64Offset == 4 ? 24 : 32));
static_assert(sizeof(void*) == 4 ? sizeof(j1939_read_result) == 24 : sizeof(j1939_read_result) == 32);

static_assert(offsetof(j1939_message, id) == 0);
static_assert(offsetof(j1939_message, data) == 8);
static_assert(offsetof(j1939_message, length) == 8 + sizeof(void*));
static_assert(offsetof(j1939_message, tx_tag) == 12 + sizeof(void*));

static_assert(sizeof(j1939_create_result) == 8);
static_assert(offsetof(j1939_create_result, handle) == 4);
static_assert(sizeof(j1939_option_result) == 8);
static_assert(sizeof(j1939_address_result) == 8);
static_assert(offsetof(j1939_address_result, address) == 4);
static_assert(offsetof(j1939_address_result, claimed) == 5);
static_assert(offsetof(j1939_option_result, value) == 4);

constexpr std::uint32_t id(ChannelOption option) {
    return static_cast<std::uint32_t>(option);
}
static_assert(id(ChannelOption::TxEcho) == J1939_OPTION_TX_ECHO);
static_assert(id(ChannelOption::TpPassthrough) == J1939_OPTION_TP_PASSTHROUGH);
static_assert(id(ChannelOption::TpInterpacketMs) == J1939_OPTION_TP_INTERPACKET_MS);
static_assert(id(ChannelOption::TpMaxPacketsRts) == J1939_OPTION_TP_MAX_PACKETS_RTS);
static_assert(id(ChannelOption::TpMaxPacketsCts) == J1939_OPTION_TP_MAX_PACKETS_CTS);
static_assert(id(ChannelOption::TpT1Ms) == J1939_OPTION_TP_T1_MS);
static_assert(id(ChannelOption::TpT2Ms) == J1939_OPTION_TP_T2_MS);
static_assert(id(ChannelOption::TpT3Ms) == J1939_OPTION_TP_T3_MS);
static_assert(id(ChannelOption::TpT4Ms) == J1939_OPTION_TP_T4_MS);
static_assert(id(ChannelOption::MaxMessageSize) == J1939_OPTION_MAX_MESSAGE_SIZE);
static_assert(id(ChannelOption::AcceptCommandedAddress) == J1939_OPTION_ACCEPT_COMMANDED_ADDRESS);
static_assert(id(ChannelOption::SelfConfiguringAddress) == J1939_OPTION_SELF_CONFIGURING_ADDRESS);

}  // namespace
}  // namespace nembra
