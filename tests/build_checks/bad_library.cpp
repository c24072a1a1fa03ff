// A library that breaks the deliverable's rules on purpose: it exports a symbol without the j1939_ prefix
// and, where the C++ runtime is linked dynamically, needs it.
#include <string>

#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

extern "C" EXPORT int j1939_fine(void) {
    return 0;
}
extern "C" EXPORT int stray_symbol(const char* text) {
    return static_cast<int>(std::string(text).size());
}
