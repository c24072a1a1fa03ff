/*
 * Decides each new channel's handle and claim storage. Without configured shared data, the handle
 * comes from a process-local atomic counter. With shared data, the handle comes from the shared
 * table's counter, and the channel is bound to that table under a key built from its card
 * identity. It then gets shared claim storage and a transfer gate.
 */
#include "lib/channel_backing.h"

#include <atomic>

#include "address_claim/shared_ac_storage.h"
#include "address_claim/shared_transfer_gate.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_claim_table.h"
#include "shared_data_manager/shared_data_manager.h"

namespace nembra {
namespace {

std::atomic<std::uint32_t> g_next_handle{1};

}  // namespace

sync::SetOnce<SharedDataManager> AC_SHARED_DATA;

std::uint32_t next_local_handle() {
    // fetch_add hands concurrent callers distinct values without a lock.
    std::uint32_t handle = g_next_handle.fetch_add(1);
    // After 2^32 channels the counter wraps; 0 is never a handle.
    while (handle == 0) handle = g_next_handle.fetch_add(1);
    return handle;
}

EngineResult<ChannelBacking> back_new_channel(const CanChannelIdentity& identity) {
    ChannelBacking backing;
    const auto shared = AC_SHARED_DATA.get();
    if (!shared) {
        backing.handle = next_local_handle();
        return backing;
    }
    // When taking a handle or binding fails, an error is returned and no backing is produced.
    auto handle = shared->get_next_handle();
    if (!handle) {
        return engine_error("Failed to take a handle from the shared table: " + handle.error().message,
                            handle.error().code);
    }
    backing.handle = handle.value();
    auto bound = SharedClaimTable::bind(
        shared, channel_key(identity.article_number, identity.serial_number, identity.channel_on_card),
        backing.handle);
    if (!bound) {
        return engine_error("Failed to bind to the shared table: " + bound.error().message,
                            bound.error().code);
    }
    std::shared_ptr<SharedClaimTable> table = std::move(bound).value();
    // Storage and gate share one table binding, and the backing also carries that binding's
    // channel and client keys.
    backing.shared =
        EngineBacking{std::make_unique<SharedAcStorage>(table), std::make_unique<SharedTransferGate>(table),
                      table->channel_key(), table->client_key()};
    return backing;
}

}  // namespace nembra
