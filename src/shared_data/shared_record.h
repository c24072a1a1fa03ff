#pragma once

#include <cstddef>
#include <cstdint>

#include "internal_types/address_claim.h"
#include "shared_data/table_layout.h"

namespace nembra {

// The address-claim record as it is stored in the shared table. Instants are written as the raw monotonic
// clock's seconds and nanoseconds, which the steady clock counts from the same origin, so a deadline written
// by one process compares with the clock of another.
AddressClaim read_record(const TableLayout& layout, const std::byte* record);
void write_record(const TableLayout& layout, std::byte* record, const AddressClaim& claim);

// A free entry of the shared table: no deadline, keys and NAME 0, state Unclaimed, address 254 (the null
// address), respond and both transport flags 0.
AddressClaim empty_record();

// Identity of a physical CAN channel in the shared table: the 32-bit FNV-1a hash over the card's article
// number (8 bytes), its serial number (8 bytes) and the channel's number on the card (4 bytes), each
// little-endian. Every process on the machine gets the same key for the same channel.
std::uint32_t channel_key(std::uint64_t article_number, std::uint64_t serial_number,
                          std::uint32_t channel_on_card);

}  // namespace nembra
