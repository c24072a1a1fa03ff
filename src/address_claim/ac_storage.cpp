/*
 * Keeps the address-claim records of a channel that is alone on its CAN channel in a plain vector,
 * so each address appears at most once and every record sends its own claim. Lookups are linear
 * scans by address.
 */
#include "address_claim/ac_storage.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"

namespace nembra {

// A duplicate address is refused before anything changes; otherwise respond is set to 1 before the
// copy is stored, so the caller's claim and the stored record both show it acting.
EngineResult<> LocalAcStorage::add(AddressClaim& claim) {
    const bool taken = std::any_of(records_.begin(), records_.end(), [&](const AddressClaim& record) {
        return record.address == claim.address;
    });
    if (taken) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Address already in use");
        return engine_error("Address already in use", kErrInvalid);
    }
    claim.respond = 1;
    records_.push_back(claim);
    return {};
}

// The group is built once: own_names holds every record's NAME, and acting_name is the visited
// record's own, since each record acts.
void LocalAcStorage::for_each_in_group(const std::function<void(AddressClaim&, const AcGroup&)>& visit) {
    AcGroup group;
    for (const AddressClaim& record : records_) group.own_names.push_back(record.name);
    for (AddressClaim& record : records_) {
        group.acting_name = record.name;
        visit(record, group);
    }
}

std::optional<AcRelease> LocalAcStorage::remove(std::uint8_t address) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const AddressClaim& record) { return record.address == address; });
    if (it == records_.end()) return std::nullopt;
    AcRelease release;
    release.record = *it;
    records_.erase(it);
    return release;
}

std::vector<AddressClaim> LocalAcStorage::remove_all() {
    return std::exchange(records_, {});
}

}  // namespace nembra
