#pragma once

#include "base/platform/dynamic_library.h"

namespace nembra::trelix::test {

// A function that the driver library in use exports for tests, found in the library the wrapper loads
// (opened by the same names and search, so it is the same library); null when it has none.
platform::DynamicLibrary::Symbol driver_symbol(const char* name);

template <class Function>
Function driver_control(const char* name) {
    return reinterpret_cast<Function>(driver_symbol(name));
}

}  // namespace nembra::trelix::test
