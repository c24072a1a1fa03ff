#pragma once

#include <cstddef>
#include <cstdint>

#include "internal_types/address_claim.h"
#include "shared_data/shared_lock.h"
#include "shared_data/table_layout.h"

namespace nembra {

// The shared address-claim table while its cross-process lock is held: the records may be read and changed
// only through a guard, and dropping it releases the lock. Indexes run from 0 to size() - 1.
class SharedDataGuard {
  public:
    SharedDataGuard(SharedLockGuard held, std::byte* data, const TableLayout& layout)
        : held_(std::move(held)), data_(data), layout_(&layout) {}

    static constexpr std::size_t size() { return TableLayout::kRecordCount; }
    AddressClaim read(std::size_t index) const;
    void write(std::size_t index, const AddressClaim& claim);

    // The machine-wide counter of channel handles.
    std::uint32_t next_handle() const;
    void set_next_handle(std::uint32_t value);

  private:
    std::byte* record(std::size_t index) const {
        return data_ + layout_->records_offset + index * layout_->record_size;
    }

    SharedLockGuard held_;
    std::byte* data_;
    const TableLayout* layout_;
};

}  // namespace nembra
