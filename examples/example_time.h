/* Waiting and a millisecond clock for the example programs, on Linux and Windows. */
#ifndef NEMBRA_EXAMPLE_TIME_H
#define NEMBRA_EXAMPLE_TIME_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>

static inline void sleep_ms(uint32_t ms) {
    Sleep(ms);
}
static inline uint64_t now_ms(void) {
    return GetTickCount64();
}

#else
#include <time.h>

static inline void sleep_ms(uint32_t ms) {
    struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}
static inline uint64_t now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}
#endif

#endif /* NEMBRA_EXAMPLE_TIME_H */
