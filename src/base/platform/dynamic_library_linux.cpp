#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "base/platform/dynamic_library.h"

namespace nembra::platform {

namespace {

// Any address inside this module tells the loader which module we are.
const char kAddressInThisModule = 0;

// The folder of the module (shared library or executable) that holds this code, with a trailing '/';
// empty when it cannot be found.
std::string folder_of_this_module() {
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(&kAddressInThisModule, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
        return {};
    }
    std::string path = module->l_name;
    if (path.empty()) {
        // The main program: the kernel knows its file.
        char buffer[4096];
        ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
        path.assign(buffer, static_cast<std::size_t>(length));
    }
    auto separator = path.rfind('/');
    if (separator == std::string::npos) return {};
    path.resize(separator + 1);
    return path;
}

void* open_file(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) ::dlerror();  // clear the loader's error state; the caller reports its own error
    return handle;
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& file_name) {
    // Our own folder is looked at explicitly rather than through the RUNPATH: a dlopen wrapped by a
    // sanitizer runtime would search the wrapper's paths instead of ours.
    void* handle = nullptr;
    if (std::string folder = folder_of_this_module(); !folder.empty()) handle = open_file(folder + file_name);
    if (handle == nullptr) handle = open_file(file_name);
    if (handle == nullptr) return nullptr;
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::open_path(const std::string& path, std::string* error) {
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        if (error != nullptr) *error = reason != nullptr ? reason : "unknown error";
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

bool DynamicLibrary::keep_own_module_loaded() {
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(&kAddressInThisModule, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
        return false;
    }
    // The main program is never unloaded.
    if (module->l_name == nullptr || module->l_name[0] == '\0') return true;
    // Opening what is already loaded with RTLD_NODELETE marks it never to be unloaded; the reference taken
    // is never given back either.
    if (::dlopen(module->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) return true;
    ::dlerror();
    return false;
}

DynamicLibrary::~DynamicLibrary() {
    ::dlclose(handle_);
}

DynamicLibrary::Symbol DynamicLibrary::symbol(const char* name) const {
    void* address = ::dlsym(handle_, name);
    return reinterpret_cast<Symbol>(address);
}

}  // namespace nembra::platform
