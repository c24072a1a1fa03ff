// Settings the virtual driver takes from the environment, parsed into plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelix_virtual {

inline constexpr const char* kNamespaceVariable = "TRELIX_VIRTUAL_NAMESPACE";
inline constexpr const char* kBusesVariable = "TRELIX_VIRTUAL_BUSES";
inline constexpr const char* kFaultsVariable = "TRELIX_VIRTUAL_FAULTS";
inline constexpr const char* kDefaultNamespace = "default";

// The namespace to use, from its variable (default when unset); nothing when the value is not a valid
// name (1 to 64 of A-Z a-z 0-9 . _ -).
std::optional<std::string> parse_namespace(const std::string& value);

// Bus number of each of the 8 channels. The value lists the buses separated by ';', each a list of
// channels and ranges separated by ',' ("0-3;4,5"); channels not listed get a bus each. Empty: one bus for
// all. Nothing when the value is malformed or names a channel twice.
std::optional<std::array<uint32_t, 8>> parse_buses(const std::string& value);

// One injected fault: the `nth` call (and with `repeat` every later call) of the function `function`
// returns `status`, or, with `hang`, does its work and then freezes holding the bus lock.
struct FaultRule {
    std::string function;
    uint32_t nth = 0;
    bool repeat = false;
    bool hang = false;
    int32_t status = 0;
};

// Rules separated by ',' or ';', each "name:N:status", "name:N+:status" or "name:N:hang". Names must be
// among `known`. Nothing when malformed.
std::optional<std::vector<FaultRule>> parse_faults(const std::string& value,
                                                   const std::vector<std::string>& known);

}  // namespace trelix_virtual
