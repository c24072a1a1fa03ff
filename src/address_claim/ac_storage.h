#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "internal_types/address_claim.h"
#include "internal_types/engine_error.h"

namespace nembra {

// Where an AcHandler keeps the records of its channel: a list of its own, or (later) the table that the
// processes on one CAN channel share. The handler sees only this channel's records, one call at a time;
// a storage that needs a cross-process lock holds it for the whole of each call.
class AcStorage {
  public:
    virtual ~AcStorage() = default;

    // Adds the record of a new claim, or refuses it.
    virtual EngineResult<> add(const AddressClaim& claim) = 0;
    // Calls `visit` for every record of this channel in table order; changes made to a record are kept.
    virtual void for_each(const std::function<void(AddressClaim&)>& visit) = 0;
    // Removes this channel's record for `address`; the removed record, or none when there was none.
    virtual std::optional<AddressClaim> remove(std::uint8_t address) = 0;
};

// Storage of a channel that owns its CAN channel alone: a growable list without bound.
class LocalAcStorage final : public AcStorage {
  public:
    EngineResult<> add(const AddressClaim& claim) override;
    void for_each(const std::function<void(AddressClaim&)>& visit) override;
    std::optional<AddressClaim> remove(std::uint8_t address) override;

  private:
    std::vector<AddressClaim> records_;
};

}  // namespace nembra
