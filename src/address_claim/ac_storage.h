#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/address_claim.h"
#include "internal_types/engine_error.h"

namespace nembra {

// The clients that hold the address of one of this channel's records on its CAN channel, as the handler
// needs them to read an Address Claimed frame.
struct AcGroup {
    // The NAME that acts for the address on the bus: a contender is measured against it.
    std::uint64_t acting_name = 0;
    // NAMEs of our own clients: an Address Claimed carrying one of them is no contender.
    std::vector<std::uint64_t> own_names;

    bool is_own(std::uint64_t name) const {
        for (const std::uint64_t own : own_names) {
            if (own == name) return true;
        }
        return false;
    }
};

// What releasing an address did.
struct AcRelease {
    AddressClaim record;  // the record as it was
    // Another client of the CAN channel still holds the address.
    bool others_hold = false;
    // The released record acted for the address and this record acts now: the bus is owed its claim.
    std::optional<AddressClaim> successor;
};

// Where an AcHandler keeps the records of its channel: a list of its own, or the table that the processes on
// one CAN channel share. The handler sees only this channel's records, one call at a time; a storage that
// needs a cross-process lock holds it for the whole of each call. Refusals are logged by the storage.
class AcStorage {
  public:
    virtual ~AcStorage() = default;

    // Adds the record of a new claim, or refuses it; sets its respond flag to whether it acts for its
    // address (it sends the claim).
    virtual EngineResult<> add(AddressClaim& claim) = 0;
    // Calls `visit` for every record of this channel in table order, with the group of its address; changes
    // made to a record are kept.
    virtual void for_each_in_group(const std::function<void(AddressClaim&, const AcGroup&)>& visit) = 0;
    // Removes this channel's record for `address`; none when there was none.
    virtual std::optional<AcRelease> remove(std::uint8_t address) = 0;
    // Removes every record of this channel; the records removed.
    virtual std::vector<AddressClaim> remove_all() = 0;
    // Records of this channel's CAN channel that act now in place of a client that ended, each yielded
    // once: the bus is owed their Address Claimed.
    virtual std::vector<AddressClaim> take_takeovers() { return {}; }
    // How often the handler must look at the records while it has any, because others change them; none:
    // only this channel does.
    virtual std::optional<Millis> look_interval() const { return std::nullopt; }

    void for_each(const std::function<void(AddressClaim&)>& visit) {
        for_each_in_group([&](AddressClaim& record, const AcGroup&) { visit(record); });
    }
};

// Storage of a channel that owns its CAN channel alone: a growable list without bound. Every record acts
// for its address; the group of an address is the channel's own clients.
class LocalAcStorage final : public AcStorage {
  public:
    EngineResult<> add(AddressClaim& claim) override;
    void for_each_in_group(const std::function<void(AddressClaim&, const AcGroup&)>& visit) override;
    std::optional<AcRelease> remove(std::uint8_t address) override;
    std::vector<AddressClaim> remove_all() override;

  private:
    std::vector<AddressClaim> records_;
};

}  // namespace nembra
