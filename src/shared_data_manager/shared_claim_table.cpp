#include "shared_data_manager/shared_claim_table.h"

#include <map>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_data_manager.h"

namespace nembra {

std::optional<std::size_t> choose_acting_entry(SharedDataGuard& table, std::uint32_t channel_key,
                                               std::uint8_t address) {
    std::optional<std::size_t> standing;  // lowest NAME not in CannotClaim
    std::optional<std::size_t> lowest;    // lowest NAME of the group
    std::vector<std::size_t> group;
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (!in_use(entry) || entry.channel_key != channel_key || entry.address != address) continue;
        group.push_back(index);
        if (!lowest || entry.name < table.read(*lowest).name) lowest = index;
        if (entry.state != AcState::CannotClaim && (!standing || entry.name < table.read(*standing).name))
            standing = index;
    }
    const std::optional<std::size_t> acting = standing ? standing : lowest;
    for (const std::size_t index : group) {
        AddressClaim entry = table.read(index);
        const std::uint8_t respond = index == acting ? 1 : 0;
        if (entry.respond == respond) continue;
        entry.respond = respond;
        table.write(index, entry);
    }
    return acting;
}

std::string client_token_prefix(const std::string& table_name) {
    return table_name + "_CLIENT_";
}

std::string liveness_token_name(const std::string& table_name, std::uint32_t client_key) {
    return client_token_prefix(table_name) + std::to_string(client_key);
}

EngineResult<std::shared_ptr<SharedClaimTable>> SharedClaimTable::bind(
    std::shared_ptr<SharedDataManager> manager, std::uint32_t channel_key, std::uint32_t client_key) {
    // Clients of processes that ended without destroying their channels, and that held no entry (whose
    // tokens free_leftovers would have found), leave their tokens behind: each new client clears them.
    platform::LivenessToken::remove_free(client_token_prefix(manager->name()));
    auto token = platform::LivenessToken::hold(liveness_token_name(manager->name(), client_key));
    if (!token) return engine_error(std::move(token).error(), kErrFailed);
    return std::shared_ptr<SharedClaimTable>(
        new SharedClaimTable(std::move(manager), channel_key, client_key, std::move(token).value()));
}

EngineResult<SharedDataGuard> SharedClaimTable::lock() {
    auto table = manager_->lock();
    if (!table) return table;
    // A token whose file was removed under it reads as ended to everyone else: take it anew first. Under the
    // table lock, which both engines of the channel take, and before anyone else looks at it again.
    if (auto failure = token_.renew())
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Failed to renew the liveness mark of client ", client_key_,
                         ": ", *failure);
    free_leftovers(table.value());
    return table;
}

std::vector<AddressClaim> SharedClaimTable::take_owed_claims(SharedDataGuard& table) {
    std::vector<AddressClaim> owed;
    for (std::size_t index = 0; index < table.size(); ++index) {
        AddressClaim entry = table.read(index);
        if (!in_use(entry) || entry.client_key != client_key_ || !entry.claim_owed) continue;
        entry.claim_owed = false;
        table.write(index, entry);
        owed.push_back(entry);
    }
    return owed;
}

void SharedClaimTable::free_leftovers(SharedDataGuard& table) {
    // One look per client: a client found alive stays alive for the rest of the scan, since its entries go
    // only under this lock.
    std::map<std::uint32_t, bool> alive{{client_key_, true}};
    // The groups that lost an entry, and whether it was the one that acted for them.
    std::map<std::pair<std::uint32_t, std::uint8_t>, bool> actor_freed;
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (!in_use(entry)) continue;
        auto [known, inserted] = alive.try_emplace(entry.client_key, true);
        if (inserted)
            known->second =
                platform::LivenessToken::is_held(liveness_token_name(manager_->name(), entry.client_key));
        if (known->second) continue;

        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Found leftover address claim for address ", entry.address,
                         ", channel ", entry.channel_key, ", client ", entry.client_key);
        table.write(index, empty_record());
        actor_freed[{entry.channel_key, entry.address}] |= entry.respond == 1;
    }
    // Every entry of an ended client is gone before the groups choose again, so that only a live entry comes
    // to act. Every group does, at every look: a client killed half-way through a change of the table (it
    // may have held no entry itself) leaves a group unsettled too. One that takes over from an acting entry
    // owes the bus its claim; its own client sends it, whichever client found the leftovers (it may use
    // another CAN channel).
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (in_use(entry)) actor_freed.try_emplace({entry.channel_key, entry.address}, false);
    }
    for (const auto& [group, freed_actor] : actor_freed) {
        const std::optional<std::size_t> acting = choose_acting_entry(table, group.first, group.second);
        if (!acting || !freed_actor) continue;
        AddressClaim successor = table.read(*acting);
        if (successor.state != AcState::ClaimSent && successor.state != AcState::Claimed) continue;
        successor.claim_owed = true;
        table.write(*acting, successor);
    }
}

}  // namespace nembra
