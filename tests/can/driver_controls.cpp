/*
 * Resolves test-only exports from the first file in kDriverFileNames that opens. The library is
 * opened once per process and kept; with none open, every lookup yields null.
 */
#include "driver_controls.h"

#include <memory>

#include "can/trelix_dll.h"

namespace nembra::trelix::test {

platform::DynamicLibrary::Symbol driver_symbol(const char* name) {
    static const std::unique_ptr<platform::DynamicLibrary> library = [] {
        for (const char* file_name : kDriverFileNames) {
            if (auto opened = platform::DynamicLibrary::open(file_name)) return opened;
        }
        return std::unique_ptr<platform::DynamicLibrary>();
    }();
    return library ? library->symbol(name) : nullptr;
}

}  // namespace nembra::trelix::test
