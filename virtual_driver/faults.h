// Faults injected on request, for tests: the n-th call of a named driver function returns a chosen
// status instead of doing its work, or does its work and then freezes holding the bus lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "driver_abi/driver_api.h"

namespace trelix_virtual {

// The driver's functions, in the order of their list.
enum class Fn {
#define TRELIX_ENUMERATOR(result, name, parameters) name,
    TRELIX_DRIVER_FUNCTIONS(TRELIX_ENUMERATOR)
#undef TRELIX_ENUMERATOR
        count
};
static_assert(static_cast<int>(Fn::count) == TRELIX_DRIVER_FUNCTION_COUNT);

// Their names, indexed by Fn.
const std::vector<std::string>& function_names();

struct FaultOutcome {
    bool fail = false;  // return `status` without doing anything
    bool hang = false;  // do the work, then freeze holding the bus lock
    int32_t status = 0;
};

class Faults {
  public:
    // Replaces the rules (an empty text clears them) and restarts the call counts. TRELIX_ERR_PARAM, and
    // no rules, when the text is malformed.
    int32_t set(const std::string& rules);
    // set() with the fault variable; a malformed value is remembered and reported by invalid().
    void set_from_environment();
    bool invalid() const { return invalid_.load(); }
    // Counts a call of `function` and tells what to do with it.
    FaultOutcome check(Fn function);

  private:
    std::mutex mutex_;
    std::vector<std::pair<Fn, FaultRule>> rules_;
    std::array<uint32_t, static_cast<std::size_t>(Fn::count)> calls_{};
    std::atomic<bool> active_{false};
    std::atomic<bool> invalid_{false};
};

}  // namespace trelix_virtual
