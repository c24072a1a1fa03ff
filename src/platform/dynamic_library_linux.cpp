#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace nembra::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::string& file_name) {
    void* handle = ::dlopen(file_name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        ::dlerror();  // clear the loader's error state; the caller reports its own error
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() {
    ::dlclose(handle_);
}

DynamicLibrary::Symbol DynamicLibrary::symbol(const char* name) const {
    void* address = ::dlsym(handle_, name);
    return reinterpret_cast<Symbol>(address);
}

}  // namespace nembra::platform
