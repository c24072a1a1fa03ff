/*
 * Turns the raw values of the driver's environment variables into the checked settings declared in
 * config.h. Every parser returns nothing on any malformed field rather than a partial result. A
 * shared split helper strips spaces and tabs and keeps empty fields, so each caller decides
 * whether to skip or reject them, and parse_number bounds every numeric field.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace trelix_virtual {
namespace {

// Empty parts are kept ("a,,b" gives "a", "", "b"; an empty text gives one empty part), and blanks
// vanish even inside a field, so "1 2" becomes "12".
std::vector<std::string> split(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            parts.push_back(current);
            current.clear();
        } else if (c != ' ' && c != '\t') {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

// With no separators split always yields exactly one part: the text with its spaces and tabs
// removed.
std::string without_blanks(const std::string& text) {
    return split(text, "")[0];
}

// A whole decimal number (optionally signed) within [low, high].
std::optional<long long> parse_number(const std::string& text, long long low, long long high) {
    if (text.empty()) return std::nullopt;
    // strtoll sets errno only on overflow, so it must be cleared first; the *end test rejects any
    // trailing text such as "3x".
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> parse_namespace(const std::string& value) {
    // An unset or empty variable selects the default name, while a set but invalid one is
    // rejected.
    if (value.empty()) return std::string(kDefaultNamespace);
    if (value.size() > 64) return std::nullopt;
    bool valid = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
    if (!valid) return std::nullopt;
    return value;
}

std::optional<std::array<uint32_t, 8>> parse_buses(const std::string& value) {
    std::array<uint32_t, 8> bus_of{};
    // A blank value leaves every channel on bus 0, that is, one shared bus.
    if (value.find_first_not_of(" \t") == std::string::npos) return bus_of;
    constexpr uint32_t kUnassigned = 0xFFFFFFFFu;
    bus_of.fill(kUnassigned);
    // Only non-empty groups take a bus number. "0-3;4,5" gives channels 0-3 bus 0 and channels 4-5
    // bus 1, and the loop at the end then gives channel 6 bus 2 and channel 7 bus 3.
    uint32_t next_bus = 0;
    for (const std::string& group : split(value, ";")) {
        if (group.empty()) continue;
        for (const std::string& item : split(group, ",")) {
            // The search starts at index 1, so a leading '-' is read as a sign and then fails the
            // 0..7 range. "3-" fails because its empty upper bound does not parse.
            std::size_t dash = item.find('-', 1);
            auto first = parse_number(item.substr(0, dash), 0, 7);
            auto last = dash == std::string::npos ? first : parse_number(item.substr(dash + 1), 0, 7);
            if (!first || !last || *last < *first) return std::nullopt;
            for (long long channel = *first; channel <= *last; ++channel) {
                // A channel named twice, within one group or across groups, makes the whole value
                // invalid.
                if (bus_of[channel] != kUnassigned) return std::nullopt;
                bus_of[channel] = next_bus;
            }
        }
        ++next_bus;
    }
    for (uint32_t& bus : bus_of)
        if (bus == kUnassigned) bus = next_bus++;
    return bus_of;
}

std::optional<TimingSettings> parse_timing(const std::string& timing, const std::string& error_frames,
                                           const std::string& bus_off) {
    TimingSettings settings;
    const std::string mode = without_blanks(timing);
    // Any non-blank value counts as given, "off" included.
    settings.mode_given = !mode.empty();
    if (mode.empty() || mode == "off")
        settings.mode = 0;
    else if (mode == "on" || mode == "exact")
        settings.mode = 1;
    else if (mode == "worst")
        settings.mode = 2;
    else
        return std::nullopt;
    const std::string rate = without_blanks(error_frames);
    if (!rate.empty()) {
        auto per_second = parse_number(rate, 0, 100000);
        if (!per_second) return std::nullopt;
        settings.error_frames = static_cast<uint32_t>(*per_second);
    }
    for (const std::string& item : split(bus_off, ",")) {
        if (item.empty()) continue;
        std::vector<std::string> fields = split(item, ":");
        // Each bus-off entry needs exactly channel, start and duration. A second entry for the
        // same channel is rejected below.
        if (fields.size() != 3) return std::nullopt;
        auto channel = parse_number(fields[0], 0, 7);
        auto at = parse_number(fields[1], 0, 86400000);
        auto duration = parse_number(fields[2], 0, 86400000);
        if (!channel || !at || !duration) return std::nullopt;
        for (const BusOffWindow& other : settings.bus_off)
            if (other.channel == *channel) return std::nullopt;
        settings.bus_off.push_back(
            {static_cast<uint32_t>(*channel), static_cast<uint32_t>(*at), static_cast<uint32_t>(*duration)});
    }
    // Error frames and bus-offs only make sense on a bus that keeps time.
    if (settings.mode == 0 && (settings.error_frames != 0 || !settings.bus_off.empty())) return std::nullopt;
    return settings;
}

std::optional<std::vector<FaultRule>> parse_faults(const std::string& value,
                                                   const std::vector<std::string>& known) {
    std::vector<FaultRule> rules;
    for (const std::string& item : split(value, ",;")) {
        if (item.empty()) continue;
        std::vector<std::string> fields = split(item, ":");
        if (fields.size() != 3) return std::nullopt;
        FaultRule rule;
        rule.function = fields[0];
        if (std::find(known.begin(), known.end(), rule.function) == known.end()) return std::nullopt;
        std::string nth = fields[1];
        // "name:3+:-2" fails the third call and every later one with status -2.
        if (!nth.empty() && nth.back() == '+') {
            rule.repeat = true;
            nth.pop_back();
        }
        // Counting starts at 1, so N = 0 is rejected.
        auto count = parse_number(nth, 1, 0xFFFFFFFFll);
        if (!count) return std::nullopt;
        rule.nth = static_cast<uint32_t>(*count);
        // With "hang", the status keeps its default of 0.
        if (fields[2] == "hang") {
            rule.hang = true;
        } else {
            auto status = parse_number(fields[2], INT32_MIN, INT32_MAX);
            if (!status) return std::nullopt;
            rule.status = static_cast<int32_t>(*status);
        }
        rules.push_back(rule);
    }
    return rules;
}

}  // namespace trelix_virtual
