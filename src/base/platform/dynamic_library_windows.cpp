#include <windows.h>

#include <string>

#include "base/platform/dynamic_library.h"

namespace nembra::platform {

namespace {

// Any address inside this module tells Windows which module we are.
const char kAddressInThisModule = 0;

// The folder of the module (executable or DLL) that holds this code, with a trailing separator; empty when
// it cannot be found.
std::string folder_of_this_module() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            &kAddressInThisModule, &module)) {
        return {};
    }
    char path[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string folder(path, length);
    auto separator = folder.find_last_of("\\/");
    if (separator == std::string::npos) return {};
    folder.resize(separator + 1);
    return folder;
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& file_name) {
    HMODULE module = nullptr;
    if (std::string folder = folder_of_this_module(); !folder.empty()) {
        // The altered search path lets a driver found beside us load its own dependencies from its folder.
        module = ::LoadLibraryExA((folder + file_name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (module == nullptr) module = ::LoadLibraryExA(file_name.c_str(), nullptr, 0);
    if (module == nullptr) return nullptr;
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::open_path(const std::string& path, std::string* error) {
    // The altered search path takes the library's own dependencies from its folder too.
    HMODULE module = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        if (error != nullptr) *error = "Windows error " + std::to_string(::GetLastError());
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

bool DynamicLibrary::keep_own_module_loaded() {
    HMODULE module = nullptr;
    return ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                &kAddressInThisModule, &module) != 0;
}

DynamicLibrary::~DynamicLibrary() {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
}

DynamicLibrary::Symbol DynamicLibrary::symbol(const char* name) const {
    return reinterpret_cast<Symbol>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace nembra::platform
