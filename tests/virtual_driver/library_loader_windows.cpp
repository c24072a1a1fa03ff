/*
 * Windows form of the loader helpers: loads a library with LoadLibraryExA, probes each requested
 * name with GetProcAddress, and cuts the executable's path after its last separator.
 */
#include <windows.h>

#include "child_process.h"
#include "library_loader.h"

namespace vd_test {

std::optional<std::vector<std::string>> missing_exports(const std::string& path,
                                                        const std::vector<std::string>& names) {
    // With an absolute path, this flag makes Windows look for the library's dependencies in its
    // own folder first.
    HMODULE library = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) return std::nullopt;
    std::vector<std::string> missing;
    for (const std::string& name : names)
        if (!::GetProcAddress(library, name.c_str())) missing.push_back(name);
    // Stays loaded, as drivers do.
    return missing;
}

std::string executable_folder() {
    std::string path = nembra::test::current_executable();
    // Either separator counts; with neither, npos + 1 wraps to 0 and the result is empty.
    return path.substr(0, path.find_last_of("\\/") + 1);
}

}  // namespace vd_test
