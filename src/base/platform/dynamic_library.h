#pragma once

#include <memory>
#include <string>

namespace nembra::platform {

// A shared library opened at run time. Closing happens when the object is destroyed.
class DynamicLibrary {
  public:
    // The type symbols are handed out as; cast to the real function type before calling.
    using Symbol = void (*)();

    // Opens the library `file_name` from the folder of the module that holds this code (the shared library
    // or executable we are linked into) or else by the platform's standard search for a bare file name.
    // Linux: lazy binding, local symbol scope. Null when it cannot be opened; the loader's error text is not
    // kept.
    static std::unique_ptr<DynamicLibrary> open(const std::string& file_name);
    // Opens exactly the library file at the absolute `path`, searching nowhere else. Null when it cannot be
    // opened; `error`, when given, receives the loader's reason.
    static std::unique_ptr<DynamicLibrary> open_path(const std::string& path, std::string* error = nullptr);

    // Keeps the module (shared library or executable) that holds this code loaded for the rest of the
    // process, whatever unloads its users ask for later: once it has started threads, or left thread-local
    // state in its callers' threads, unloading it would leave them running into unmapped code. False when
    // the loader refused.
    static bool keep_own_module_loaded();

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
