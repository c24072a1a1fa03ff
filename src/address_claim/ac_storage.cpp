#include "address_claim/ac_storage.h"

#include <algorithm>

namespace nembra {

EngineResult<> LocalAcStorage::add(const AddressClaim& claim) {
    const bool taken = std::any_of(records_.begin(), records_.end(), [&](const AddressClaim& record) {
        return record.address == claim.address;
    });
    if (taken) return engine_error("Address already in use", kErrInvalid);
    records_.push_back(claim);
    return {};
}

void LocalAcStorage::for_each(const std::function<void(AddressClaim&)>& visit) {
    for (AddressClaim& record : records_) visit(record);
}

std::optional<AddressClaim> LocalAcStorage::remove(std::uint8_t address) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const AddressClaim& record) { return record.address == address; });
    if (it == records_.end()) return std::nullopt;
    AddressClaim removed = *it;
    records_.erase(it);
    return removed;
}

}  // namespace nembra
