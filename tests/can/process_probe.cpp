/*
 * Filters a thread list by name prefix: rfind from position 0 matches only at the start, and input
 * order is kept.
 */
#include "process_probe.h"

namespace nembra::trelix::test {

std::vector<ThreadInfo> threads_named(const std::vector<ThreadInfo>& threads, const std::string& prefix) {
    std::vector<ThreadInfo> out;
    for (const auto& thread : threads) {
        if (thread.name.rfind(prefix, 0) == 0) out.push_back(thread);
    }
    return out;
}

}  // namespace nembra::trelix::test
