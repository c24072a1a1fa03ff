#pragma once

#include <memory>
#include <string>

namespace nembra::platform {

// A shared library opened at run time. Closing happens when the object is destroyed.
class DynamicLibrary {
  public:
    // The type symbols are handed out as; cast to the real function type before calling.
    using Symbol = void (*)();

    // Opens the library with the platform's own search for a bare file name. Linux: lazy binding, local
    // symbol scope; the RUNPATH of the calling object (ours: the folder of the binary) is searched. Windows:
    // the folder of the module that holds this code first, then the standard search. Null when it cannot be
    // opened; the loader's error text is not kept.
    static std::unique_ptr<DynamicLibrary> open(const std::string& file_name);

    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The exported function `name`, or null when the library has none.
    Symbol symbol(const char* name) const;

  private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}

    void* handle_;
};

}  // namespace nembra::platform
