/*
 * Marks running multi-packet transfers in the shared claim table, so that one source address of a
 * CAN channel runs at most one broadcast and one connection-mode transfer across all clients. A
 * failed lock refuses acquire and makes release do nothing.
 */
#include "address_claim/shared_transfer_gate.h"

#include <cstddef>
#include <optional>

namespace nembra {
namespace {

// bam_active for broadcasts, rts_active for every other kind, returned as a reference to set in
// place.
bool& mark_of(AddressClaim& entry, TransferKind kind) {
    return kind == TransferKind::Broadcast ? entry.bam_active : entry.rts_active;
}

}  // namespace

// A mark set by another client at the source refuses at once. Of this client's entries at the
// source, the last one found is marked.
bool SharedTransferGate::acquire(std::uint8_t source, TransferKind kind) {
    auto locked = table_->lock();
    if (!locked) return false;
    SharedDataGuard& table = locked.value();
    std::optional<std::size_t> own;
    for (std::size_t index = 0; index < table.size(); ++index) {
        AddressClaim entry = table.read(index);
        if (!in_use(entry) || entry.channel_key != table_->channel_key() || entry.address != source) continue;
        if (entry.client_key == table_->client_key()) {
            own = index;
        } else if (mark_of(entry, kind)) {
            return false;
        }
    }
    if (!own) return false;
    AddressClaim entry = table.read(*own);
    mark_of(entry, kind) = true;
    table.write(*own, entry);
    return true;
}

void SharedTransferGate::release(std::uint8_t source, TransferKind kind) {
    auto locked = table_->lock();
    if (!locked) return;
    SharedDataGuard& table = locked.value();
    for (std::size_t index = 0; index < table.size(); ++index) {
        AddressClaim entry = table.read(index);
        if (!in_use(entry) || entry.channel_key != table_->channel_key() ||
            entry.client_key != table_->client_key() || entry.address != source)
            continue;
        mark_of(entry, kind) = false;
        table.write(index, entry);
        return;
    }
}

}  // namespace nembra
