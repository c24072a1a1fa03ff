// Internals of the driver functions shared between their source files.
#pragma once

#include <cstdint>

namespace trelix_virtual {

// vxReadTimer's work; it has a source file of its own so that a test build can leave it out.
int32_t read_timer(int32_t handle, uint32_t* time);

}  // namespace trelix_virtual
