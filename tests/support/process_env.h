#pragma once

#include <string>

namespace nembra::test {

// Sets (overwrite) an environment variable of this process; children inherit it.
void set_env(const std::string& name, const std::string& value);
// Returns the variable's value, or an empty string when it is not set.
std::string get_env(const std::string& name);
// This process's id.
unsigned long process_id();

// Name of the variable that selects the virtual CAN bus namespace of the virtual driver.
inline constexpr const char* kBusNamespaceVariable = "TRELIX_VIRTUAL_NAMESPACE";

// Gives this process a virtual-bus namespace of its own, unless one was inherited from a parent test
// process that means to share its bus with us.
void use_private_bus_namespace();

}  // namespace nembra::test
