#pragma once

#include <cstdint>
#include <string_view>

namespace nembra {

// State of one claimed source address.
enum class AcState : std::uint8_t {
    Unclaimed = 0,    // no claim (in the shared table also a free entry)
    ClaimSent = 1,    // Address Claimed sent, inside the 250 ms contention window
    Claimed = 2,      // the address is held
    CannotClaim = 3,  // the address was lost to a higher-priority NAME
};

constexpr std::string_view ac_state_name(AcState state) {
    switch (state) {
        case AcState::Unclaimed:
            return "Unclaimed";
        case AcState::ClaimSent:
            return "ClaimSent";
        case AcState::Claimed:
            return "Claimed";
        case AcState::CannotClaim:
            return "CannotClaim";
    }
    return "Unclaimed";
}

}  // namespace nembra
