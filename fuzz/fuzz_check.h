#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the run with a message when an invariant of the code under test does not hold; libFuzzer records
// the input as a crash.
#define FUZZ_CHECK(condition, ...)                                                                   \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "invariant failed at %s:%d: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                       \
            std::fprintf(stderr, "\n");                                                              \
            std::abort();                                                                            \
        }                                                                                            \
    } while (false)

#include <cstdarg>

// With FUZZ_TRACE set, a target prints the operations it decodes, to read a reproducer.
inline void fuzz_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fuzz_trace(const char* format, ...) {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    if (!on) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}
