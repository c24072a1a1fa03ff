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

namespace {

// What the names of the liveness tokens of a table's clients begin with.
std::string client_token_prefix(const std::string& table_name) {
    return table_name + "_CLIENT_";
}

}  // namespace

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
    free_leftovers(table.value());
    return table;
}

std::vector<AddressClaim> SharedClaimTable::take_takeovers() {
    return std::exchange(takeovers_, {});
}

void SharedClaimTable::free_leftovers(SharedDataGuard& table) {
    // One look per client: a client found alive stays alive for the rest of the scan, since its entries go
    // only under this lock.
    std::map<std::uint32_t, bool> alive{{client_key_, true}};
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
        const std::optional<std::size_t> acting =
            choose_acting_entry(table, entry.channel_key, entry.address);
        if (!acting || entry.respond == 0 || entry.channel_key != channel_key_) continue;
        // The ended client acted for the address: the client that acts now must tell the bus.
        const AddressClaim successor = table.read(*acting);
        if (successor.state != AcState::CannotClaim) takeovers_.push_back(successor);
    }
}

}  // namespace nembra
