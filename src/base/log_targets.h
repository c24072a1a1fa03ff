#pragma once

namespace nembra {

// The targets that log lines name, one per part of the library.
inline constexpr const char* kLibraryLogTarget = "nembra";  // entry points, registry, notifiers, logging
inline constexpr const char* kChannelLogTarget = "nembra::j1939_channel";
inline constexpr const char* kAddressClaimLogTarget = "nembra::address_claim";
inline constexpr const char* kSharedDataLogTarget = "nembra::shared_data";  // the shared table
inline constexpr const char* kTrelixLogTarget = "trelix";                   // the CAN driver wrapper

}  // namespace nembra
