/*
 * Keeps fault rules keyed by driver function and, for each checked call, counts that call and
 * reports whether a rule makes it fail or hang. set parses outside the mutex, then replaces the
 * rules and zeroes the counts under it. check reads the atomic active_ flag first, so calls take
 * no lock and are not counted while no rules exist.
 */
#include "faults.h"

#include <algorithm>

#include "driver_abi/driver_api.h"
#include "platform.h"

namespace trelix_virtual {

// Built once, on first use; the macro expands to one string per driver function in list order, so
// each name's position equals its Fn value.
const std::vector<std::string>& function_names() {
    static const std::vector<std::string> names = {
#define TRELIX_NAME(result, name, parameters) #name,
        TRELIX_DRIVER_FUNCTIONS(TRELIX_NAME)
#undef TRELIX_NAME
    };
    return names;
}

int32_t Faults::set(const std::string& text) {
    auto parsed = parse_faults(text, function_names());
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    calls_.fill(0);
    if (parsed) {
        const auto& names = function_names();
        for (const FaultRule& rule : *parsed) {
            // parse_faults was given this same list, so a rule's position found here converts
            // directly to its Fn.
            auto index = std::find(names.begin(), names.end(), rule.function) - names.begin();
            rules_.emplace_back(static_cast<Fn>(index), rule);
        }
    }
    // check reads this flag without the mutex to skip all work while no rules exist.
    active_.store(!rules_.empty());
    return parsed ? TRELIX_OK : TRELIX_ERR_PARAM;
}

void Faults::set_from_environment() {
    invalid_.store(set(platform::get_env(kFaultsVariable)) != TRELIX_OK);
}

FaultOutcome Faults::check(Fn function) {
    FaultOutcome outcome;
    if (!active_.load(std::memory_order_relaxed)) return outcome;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts start at 1. Example: a rule with nth 3 matches only the third call, or with repeat,
    // the third, fourth, fifth and every call after.
    uint32_t call = ++calls_[static_cast<std::size_t>(function)];
    for (const auto& [target, rule] : rules_) {
        // The first matching rule in order decides the outcome.
        if (target != function || !(call == rule.nth || (rule.repeat && call > rule.nth))) continue;
        outcome.hang = rule.hang;
        outcome.fail = !rule.hang;
        outcome.status = rule.status;
        break;
    }
    return outcome;
}

}  // namespace trelix_virtual
