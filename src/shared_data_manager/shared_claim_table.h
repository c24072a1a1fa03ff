#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/liveness_token.h"
#include "internal_types/address_claim.h"
#include "internal_types/engine_error.h"
#include "shared_data/shared_data_guard.h"

namespace nembra {

class SharedDataManager;

// An entry of the shared table that holds a claim; a free entry has state Unclaimed.
inline bool in_use(const AddressClaim& entry) {
    return entry.state != AcState::Unclaimed;
}

// Several clients may hold entries for one address on one CAN channel; one of them acts for the group on
// the bus. This chooses it among the in-use entries with `address` and `channel_key`: the lowest NAME of
// those not in CannotClaim, or, when all of them lost the address, the lowest NAME of all (it answers
// requests with Cannot Claim). The acting entry gets respond 1, every other entry of the group 0. Yields the
// index of the acting entry, or none when the group is empty.
std::optional<std::size_t> choose_acting_entry(SharedDataGuard& table, std::uint32_t channel_key,
                                               std::uint8_t address);

// What the names of the liveness tokens of the clients of the shared table `table_name` begin with.
std::string client_token_prefix(const std::string& table_name);

// Name of the liveness token of client `client_key` of the shared table `table_name`.
std::string liveness_token_name(const std::string& table_name, std::uint32_t client_key);

// One J1939 channel's place in the shared address-claim table: its CAN channel's key, its own client key and
// the liveness token it holds for as long as it exists. Shared by the channel's address-claim and transport
// engines; each takes the table through lock().
class SharedClaimTable {
  public:
    // Binds a channel to the table of `manager`, taking the client's liveness token. Fails when the token
    // cannot be taken.
    static EngineResult<std::shared_ptr<SharedClaimTable>> bind(std::shared_ptr<SharedDataManager> manager,
                                                                std::uint32_t channel_key,
                                                                std::uint32_t client_key);

    SharedClaimTable(const SharedClaimTable&) = delete;
    SharedClaimTable& operator=(const SharedClaimTable&) = delete;

    std::uint32_t channel_key() const { return channel_key_; }
    std::uint32_t client_key() const { return client_key_; }

    // The table under its lock. The client's liveness mark is renewed first when its file went. Entries of
    // clients whose liveness token is free (their process ended) are freed, each logged, and the acting
    // entries of their groups chosen again among the live ones; an entry that comes to act in place of an
    // acting one that was freed is marked: its client owes the bus its Address Claimed. Fails when the lock
    // cannot be taken.
    EngineResult<SharedDataGuard> lock();

    // This client's entries whose Address Claimed is owed, each taken once (the mark is cleared). Only with
    // the table locked.
    std::vector<AddressClaim> take_owed_claims(SharedDataGuard& table);

  private:
    SharedClaimTable(std::shared_ptr<SharedDataManager> manager, std::uint32_t channel_key,
                     std::uint32_t client_key, platform::LivenessToken token)
        : manager_(std::move(manager)),
          channel_key_(channel_key),
          client_key_(client_key),
          token_(std::move(token)) {}

    void free_leftovers(SharedDataGuard& table);

    std::shared_ptr<SharedDataManager> manager_;
    std::uint32_t channel_key_;
    std::uint32_t client_key_;
    platform::LivenessToken token_;
};

}  // namespace nembra
