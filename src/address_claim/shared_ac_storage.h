#pragma once

#include <memory>

#include "address_claim/ac_storage.h"
#include "shared_data_manager/shared_claim_table.h"

namespace nembra {

// Storage of a channel whose CAN channel other processes use too: its records are entries of the table all
// of them share, read and changed only under the table's lock (taken inside the handler's mutex). Several
// clients may hold one address; the entry that acts for it is chosen again whenever a client joins or
// leaves the group. This storage changes only this client's own entries, apart from the respond flags of a
// group whose acting entry it chooses again.
class SharedAcStorage final : public AcStorage {
  public:
    explicit SharedAcStorage(std::shared_ptr<SharedClaimTable> table) : table_(std::move(table)) {}

    // Refused with "Address already claimed" when this client holds the address already, and with "Address
    // list is full" when no entry is free.
    EngineResult<> add(AddressClaim& claim) override;
    void for_each_in_group(const std::function<void(AddressClaim&, const AcGroup&)>& visit) override;
    std::optional<AcRelease> remove(std::uint8_t address) override;
    std::vector<AddressClaim> remove_all() override;
    std::vector<AddressClaim> take_takeovers() override;
    // Other processes change the table: the handler looks at it this often while the channel has entries,
    // to take over an address at once when the client that acted for it ended, and to learn of losses.
    std::optional<Millis> look_interval() const override { return kLookInterval; }

    static constexpr Millis kLookInterval{100};

  private:
    bool is_own(const AddressClaim& entry) const {
        return in_use(entry) && entry.channel_key == table_->channel_key() &&
               entry.client_key == table_->client_key();
    }

    std::shared_ptr<SharedClaimTable> table_;
    // This client's owed claims, taken from the table at each lock and handed out by take_takeovers.
    std::vector<AddressClaim> takeovers_;
};

}  // namespace nembra
