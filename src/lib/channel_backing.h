#pragma once

#include <cstdint>
#include <memory>

#include "address_claim/ac_storage.h"
#include "internal_types/engine_error.h"
#include "sync/set_once.h"

namespace nembra {

class SharedDataManager;

// What a new channel stands on: the handle it is entered under and the address table its claims go to.
struct ChannelBacking {
    std::uint32_t handle = 0;
    // Stamps the channel's address-claim records as this process's.
    std::uint32_t client_key = 0;
    std::unique_ptr<AcStorage> ac_storage;
};

// The one place that decides, for a channel being created, where its handle comes from and which address
// table it uses. While no shared data is configured, handles come from the process's own counter; once it
// is, from the machine-wide counter of the shared table, and the handle stamps the channel's records. Each
// channel keeps its claims in a list of its own for now. Fails when the shared table's lock cannot be taken.
EngineResult<ChannelBacking> back_new_channel();

// The next local channel handle: 1, 2, 3 ... never reused within the process and never 0.
std::uint32_t next_local_handle();

// The cross-process shared data the process switched to with j1939_configure_shared_address_table.
extern sync::SetOnce<SharedDataManager> AC_SHARED_DATA;

}  // namespace nembra
