/*
 * Test controls of the recording fake driver, exported beside the driver functions. The fake answers
 * every driver call with success unless told otherwise, records the calls that matter for the wrapper's
 * call contract, and hands out scripted frames to canReadWait.
 */
#pragma once

#include <stdint.h>

extern "C" {

/* Forgets recorded calls, scripted results, frames and error text; handles start again at 0 and the
 * timer at 1000 (it counts up by one per vxReadTimer call). */
typedef void (*fakeReset_t)(void);
/* The recorded calls since the last reset, one per line ("canIoCtl(0,6,1,4)"), copied into `buffer`
 * (NUL-terminated, cut at `size`); returns the full length. canReadWait is counted, not recorded. */
typedef uint32_t (*fakeCalls_t)(char* buffer, uint32_t size);
/* How often `function` was called since the last reset. */
typedef uint32_t (*fakeCallCount_t)(const char* function);
/* From the `nth` call of `function` on (counted from now, 1 is the next call), `times` calls (every call
 * when `times` is negative) return `status` without doing anything else; `times` 0 clears the rule. */
typedef void (*fakeFail_t)(const char* function, uint32_t nth, int32_t status, int32_t times);
/* Queues one answer of canReadWait: `status`, and on status 0 a frame whose first min(size, 64) bytes are
 * `data` while its length is reported as `reported_length`. */
typedef void (*fakePushRead_t)(int32_t status, int32_t id, const uint8_t* data, uint32_t size,
                               uint32_t reported_length, uint32_t flags, uint32_t time);
/* canGetErrorText copies `size` bytes of `text` (at most the caller's buffer size) and returns `status`. */
typedef void (*fakeSetErrorText_t)(const char* text, uint32_t size, int32_t status);
}
