#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>

#include "base/platform/thread_priority.h"

namespace nembra::platform {

namespace {

constexpr std::size_t kMaxThreadNameLength = 15;  // 16 bytes with the terminating NUL
constexpr int kMaxPriority = 99;

// Point `priority` (0..99) takes on the range from `low` to `high`.
int scale(int priority, int low, int high) {
    double share = static_cast<double>(std::clamp(priority, 0, kMaxPriority)) / kMaxPriority;
    return low + static_cast<int>(std::lround(share * (high - low)));
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
}

bool set_current_thread_priority(int priority) {
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) != 0) return false;
    // Time-sharing policies have no static priority to raise. Lowering the thread's nice value instead
    // would let it preempt whatever runs on its core at every wake-up: a reader woken per frame then takes
    // frames one at a time from a writer on its own core, at several times the CPU of reading them in
    // batches.
    if (policy != SCHED_FIFO && policy != SCHED_RR) return false;
    param.sched_priority =
        scale(priority, ::sched_get_priority_min(policy), ::sched_get_priority_max(policy));
    return ::pthread_setschedparam(::pthread_self(), policy, &param) == 0;
}

}  // namespace nembra::platform
