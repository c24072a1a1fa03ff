#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "internal_types/ac_state.h"

namespace nembra {

// One source address that a client of a J1939 channel claims. The fields keep the order of the record
// as it is laid out in the table that processes share.
struct AddressClaim {
    std::optional<Instant> claim_deadline;  // when a pending claim completes; none once settled
    std::uint32_t channel_key = 0;          // the CAN channel the claim is made on
    std::uint32_t client_key = 0;           // the J1939 channel instance that claims
    std::uint64_t name = 0;                 // the client's J1939 NAME
    AcState state = AcState::Unclaimed;
    std::uint8_t address = 0;  // 0-253
    std::uint8_t respond = 1;  // 1: this client answers connection-mode transfers to the address
    bool bam_active = false;   // a broadcast transfer from this address is running
    bool rts_active = false;   // a connection-mode transfer from this address is running
    // Shared table: the entry came to act for its address in place of one whose client ended, and its
    // client owes the bus its Address Claimed.
    bool claim_owed = false;

    bool operator==(const AddressClaim&) const = default;
};

}  // namespace nembra
