#include "process_env.h"

#include <chrono>

namespace nembra::test {

void use_private_bus_namespace() {
    // A child started by a multi-process test inherits its parent's namespace and keeps it.
    if (!get_env("NEMBRA_TEST_INHERIT_NAMESPACE").empty() && !get_env(kBusNamespaceVariable).empty()) return;
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    set_env(kBusNamespaceVariable, "t" + std::to_string(process_id()) + "_" +
                                       std::to_string(static_cast<unsigned long long>(ticks)));
}

}  // namespace nembra::test
