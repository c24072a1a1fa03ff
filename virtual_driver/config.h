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
inline constexpr const char* kTimingVariable = "TRELIX_VIRTUAL_TIMING";
inline constexpr const char* kErrorFramesVariable = "TRELIX_VIRTUAL_ERROR_FRAMES";
inline constexpr const char* kBusOffVariable = "TRELIX_VIRTUAL_BUS_OFF";
inline constexpr const char* kDefaultNamespace = "default";

// The namespace to use, from its variable (default when unset); nothing when the value is not a valid
// name (1 to 64 of A-Z a-z 0-9 . _ -).
std::optional<std::string> parse_namespace(const std::string& value);

// Bus number of each of the 8 channels. The value lists the buses separated by ';', each a list of
// channels and ranges separated by ',' ("0-3;4,5"); channels not listed get a bus each. Empty: one bus for
// all. Nothing when the value is malformed or names a channel twice.
std::optional<std::array<uint32_t, 8>> parse_buses(const std::string& value);

// A bus-off of one channel, counted from the creation of the namespace.
struct BusOffWindow {
    uint32_t channel = 0;
    uint32_t at_ms = 0;
    uint32_t for_ms = 0;
};

// How the buses of a new namespace keep time, from the timing variables.
struct TimingSettings {
    uint32_t mode = 0;          // TimingMode of bus_layout.h
    bool mode_given = false;    // the timing variable was set (also to "off")
    uint32_t error_frames = 0;  // injected error frames per second on each bus
    std::vector<BusOffWindow> bus_off;
};

// The settings from the values of the timing variable ("", "off", "on", "exact", "worst"), the error-frame
// variable (frames per second, 0 to 100000) and the bus-off variable ("channel:at_ms:for_ms", several
// separated by ','; one per channel). Nothing when a value is malformed, or when error frames or bus-offs
// are asked for without timing.
std::optional<TimingSettings> parse_timing(const std::string& timing, const std::string& error_frames,
                                           const std::string& bus_off);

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
