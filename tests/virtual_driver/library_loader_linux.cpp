#include <dlfcn.h>

#include "child_process.h"
#include "library_loader.h"

namespace vd_test {

std::optional<std::vector<std::string>> missing_exports(const std::string& path,
                                                        const std::vector<std::string>& names) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    std::vector<std::string> missing;
    for (const std::string& name : names)
        if (!::dlsym(library, name.c_str())) missing.push_back(name);
    // Stays loaded, as drivers do: the library carries its own C++ runtime, whose startup allocations an
    // unload would strand.
    return missing;
}

std::string executable_folder() {
    std::string path = nembra::test::current_executable();
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace vd_test
