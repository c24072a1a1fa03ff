/*
 * Reads and writes the shared table through a held guard: records go through the layout's field
 * offsets, and the handle counter, a u32 at data offset 0, is copied bytewise.
 */
#include "shared_data/shared_data_guard.h"

#include <cstring>

#include "shared_data/shared_record.h"

namespace nembra {

AddressClaim SharedDataGuard::read(std::size_t index) const {
    return read_record(*layout_, record(index));
}

void SharedDataGuard::write(std::size_t index, const AddressClaim& claim) {
    write_record(*layout_, record(index), claim);
}

std::uint32_t SharedDataGuard::next_handle() const {
    std::uint32_t value;
    std::memcpy(&value, data_ + TableLayout::kCounterOffset, sizeof value);
    return value;
}

void SharedDataGuard::set_next_handle(std::uint32_t value) {
    std::memcpy(data_ + TableLayout::kCounterOffset, &value, sizeof value);
}

}  // namespace nembra
