#pragma once

#include <cstdint>
#include <memory>

#include <optional>

#include "base/sync/set_once.h"
#include "internal_types/engine_error.h"
#include "j1939_channel/j1939_channel.h"

namespace nembra {

class SharedDataManager;

// What a new channel stands on: the handle it is entered under and, when it shares the table of its CAN
// channel with other clients, the engines' storage and transfer gate in that table.
struct ChannelBacking {
    std::uint32_t handle = 0;
    // None: the channel keeps its claims in a list of its own, and every transfer may start.
    std::optional<EngineBacking> shared;
};

// What identifies the physical CAN channel a channel is created on, as the driver reports it.
struct CanChannelIdentity {
    std::uint64_t article_number = 0;
    std::uint64_t serial_number = 0;
    std::uint32_t channel_on_card = 0;
};

// The one place that decides, for a channel being created, where its handle comes from and which address
// table it uses. While no shared data is configured, handles come from the process's own counter and the
// channel keeps its claims in a list of its own. Once it is, the handle comes from the machine-wide counter
// of the shared table, and the channel is bound to that table as client `handle` on the CAN channel that
// `identity` names. Fails when the shared table's lock or the client's liveness token cannot be taken.
EngineResult<ChannelBacking> back_new_channel(const CanChannelIdentity& identity);

// The next local channel handle: 1, 2, 3 ... never reused within the process and never 0.
std::uint32_t next_local_handle();

// The cross-process shared data the process switched to with j1939_configure_shared_address_table.
extern sync::SetOnce<SharedDataManager> AC_SHARED_DATA;

}  // namespace nembra
