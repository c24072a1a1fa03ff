// A stand-in driver library that records how it is called; see fake_driver_control.h.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/str_cat.h"
#include "driver_abi/driver_functions.h"
#include "fake_driver_control.h"

#if defined(_WIN32)
// Exports each driver function unmangled under its C name, so it can be looked up by that name at
// run time.
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// One queued answer for canReadWait. A nonzero status is returned in place of a frame.
// reported_length is handed back as given, independent of how many data bytes are stored.
struct ScriptedRead {
    int32_t status;
    int32_t id;
    std::vector<uint8_t> data;
    uint32_t reported_length;
    uint32_t flags;
    uint32_t time;
};

// With nth 3, skip is 2: calls one and two succeed and call three fails.
struct Failure {
    int32_t status;
    uint32_t skip;  // calls still to pass before the first failing one
    int32_t times;  // failing calls left; negative: every call
};

// Shared by all exported functions and guarded by mutex. read_arrived wakes canReadWait when
// fakePushRead queues a frame.
struct State {
    std::mutex mutex;
    std::condition_variable read_arrived;
    std::vector<std::string> calls;
    std::map<std::string, uint32_t> counts;
    std::map<std::string, Failure> failures;
    std::deque<ScriptedRead> reads;
    std::vector<char> error_text;
    int32_t error_text_status = 0;
    int32_t next_handle = 0;
    uint32_t timer = 1000;
};

// Allocated once and never deleted, so it is not destroyed during static teardown and stays usable
// for calls made while the process exits.
State& state() {
    static State* s = new State;
    return *s;
}

// Counts a call, records it when `line` is not empty, and tells whether a scripted failure applies.
bool call(const char* function, const std::string& line, int32_t& status) {
    // The call is counted before the failure check, so fakeCallCount includes calls that were made
    // to fail.
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counts[function];
    if (!line.empty()) s.calls.push_back(line);
    auto failure = s.failures.find(function);
    if (failure == s.failures.end()) return false;
    if (failure->second.skip > 0) {
        --failure->second.skip;
        return false;
    }
    status = failure->second.status;
    // A positive times counts down, and the entry is removed when it reaches zero. A negative
    // times never changes, so every later call fails.
    if (failure->second.times > 0 && --failure->second.times == 0) s.failures.erase(failure);
    return true;
}

// Formats a call as name(arg,arg,...). For example, line("canClose", 3) gives "canClose(3)".
template <class... Args>
std::string line(const char* function, const Args&... args) {
    std::string out = std::string(function) + "(";
    bool first = true;
    ((out += (first ? "" : ","), out += nembra::str_cat(args), first = false), ...);
    return out + ")";
}

}  // namespace

// Restores the state at load: no records, failures or queued reads, handles starting at 0 and the
// timer at 1000.
FAKE_EXPORT void fakeReset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.counts.clear();
    s.failures.clear();
    s.reads.clear();
    s.error_text.clear();
    s.error_text_status = 0;
    s.next_handle = 0;
    s.timer = 1000;
}

// Copies at most size - 1 bytes plus a terminator but returns the full length, so a caller can
// detect truncation. A size of 0 only measures.
FAKE_EXPORT uint32_t fakeCalls(char* buffer, uint32_t size) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string all;
    for (const auto& c : s.calls) all += c + "\n";
    if (size > 0) {
        std::size_t n = std::min<std::size_t>(all.size(), size - 1);
        std::memcpy(buffer, all.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<uint32_t>(all.size());
}

FAKE_EXPORT uint32_t fakeCallCount(const char* function) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.counts.find(function);
    return it == s.counts.end() ? 0 : it->second;
}

// nth counts from one, and both 0 and 1 make the very first call fail. A times of 0 removes any
// failure scripted for that function.
FAKE_EXPORT void fakeFail(const char* function, uint32_t nth, int32_t status, int32_t times) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (times == 0) {
        s.failures.erase(function);
        return;
    }
    s.failures[function] = Failure{status, nth > 0 ? nth - 1 : 0, times};
}

FAKE_EXPORT void fakePushRead(int32_t status, int32_t id, const uint8_t* data, uint32_t size,
                              uint32_t reported_length, uint32_t flags, uint32_t time) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.reads.push_back(
            ScriptedRead{status, id, std::vector<uint8_t>(data, data + size), reported_length, flags, time});
    }
    // The notify comes after the lock is released, so a woken reader can take the mutex at once.
    s.read_arrived.notify_all();
}

// A nonzero status makes canGetErrorText return that status instead of any text.
FAKE_EXPORT void fakeSetErrorText(const char* text, uint32_t size, int32_t status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.error_text.assign(text, text + size);
    s.error_text_status = status;
}

// The driver functions.

FAKE_EXPORT void canInitializeLibrary() {
    // The function returns nothing, so a scripted failure here is only counted and recorded.
    int32_t status = 0;
    call("canInitializeLibrary", line("canInitializeLibrary"), status);
}

FAKE_EXPORT int32_t canUnloadLibrary() {
    int32_t status = 0;
    call("canUnloadLibrary", line("canUnloadLibrary"), status);
    return status;
}

// The empty line means these calls are counted but never appear in fakeCalls.
FAKE_EXPORT int32_t canGetErrorText(int32_t code, char* text, uint32_t size) {
    int32_t status = 0;
    if (call("canGetErrorText", "", status)) return status;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.error_text_status != 0) return s.error_text_status;
    if (s.error_text.empty()) {
        std::string standard = "Fake error " + std::to_string(code);
        // snprintf truncates to size and always writes a terminator.
        std::snprintf(text, size, "%s", standard.c_str());
    } else {
        // The set text is copied as given, up to size bytes, and no terminator is added.
        std::memcpy(text, s.error_text.data(), std::min<std::size_t>(s.error_text.size(), size));
    }
    return 0;
}

FAKE_EXPORT int32_t canGetVersionEx(uint32_t) {
    return 0;
}
// Always reports two channels.
FAKE_EXPORT int32_t canGetNumberOfChannels(int32_t* count) {
    *count = 2;
    return 0;
}
FAKE_EXPORT int32_t canEnumHardwareEx(int32_t* count) {
    *count = 2;
    return 0;
}

FAKE_EXPORT int32_t canGetChannelData(int32_t channel, int32_t item, void* buffer, size_t size) {
    int32_t status = 0;
    if (call("canGetChannelData", line("canGetChannelData", channel, item, size), status)) return status;
    // Each byte holds its position plus the item, so a value shows the size it was read with.
    auto* bytes = static_cast<uint8_t*>(buffer);
    // For item 3 read with size 2, the bytes are 0x13 and 0x23.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x10 * (i + 1) + item);
    return 0;
}

FAKE_EXPORT int32_t canOpenChannel(int32_t channel, int32_t flags) {
    int32_t status = 0;
    if (call("canOpenChannel", line("canOpenChannel", channel, flags), status)) return status;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Handles are handed out in opening order as 0, 1, 2, and so on. A scripted failure returns
    // its status without using up a handle.
    return s.next_handle++;
}

FAKE_EXPORT int32_t canClose(int32_t handle) {
    int32_t status = 0;
    call("canClose", line("canClose", handle), status);
    return status;
}

FAKE_EXPORT int32_t canIoCtl(int32_t handle, uint32_t code, void* buffer, uint32_t size) {
    uint32_t value = 0;
    // A value is recorded only when the buffer is exactly four bytes. Otherwise the recorded value
    // is 0.
    if (size == sizeof value) std::memcpy(&value, buffer, sizeof value);
    int32_t status = 0;
    call("canIoCtl", line("canIoCtl", handle, code, value, size), status);
    return status;
}

FAKE_EXPORT int32_t canSetBusOutputControl(int32_t, uint32_t) {
    return 0;
}
FAKE_EXPORT int32_t canGetBusOutputControl(int32_t, uint32_t* driver_type) {
    *driver_type = 4;
    return 0;
}

FAKE_EXPORT int32_t canSetBusParams(int32_t handle, int32_t freq, uint32_t tseg1, uint32_t tseg2,
                                    uint32_t sjw, uint32_t samples, uint32_t sync_mode) {
    int32_t status = 0;
    call("canSetBusParams", line("canSetBusParams", handle, freq, tseg1, tseg2, sjw, samples, sync_mode),
         status);
    return status;
}

FAKE_EXPORT int32_t canSetBusParamsFd(int32_t, int32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
FAKE_EXPORT int32_t canSetBusParamsTq(int32_t, trelix_bus_params_tq) {
    return 0;
}
FAKE_EXPORT int32_t canSetBusParamsFdTq(int32_t, trelix_bus_params_tq, trelix_bus_params_tq) {
    return 0;
}
FAKE_EXPORT int32_t canGetBusParamsTq(int32_t, trelix_bus_params_tq*) {
    return 0;
}
FAKE_EXPORT int32_t canGetBusParamsFdTq(int32_t, trelix_bus_params_tq*, trelix_bus_params_tq*) {
    return 0;
}

FAKE_EXPORT int32_t canBusOn(int32_t handle) {
    int32_t status = 0;
    call("canBusOn", line("canBusOn", handle), status);
    return status;
}

FAKE_EXPORT int32_t canBusOff(int32_t handle) {
    int32_t status = 0;
    call("canBusOff", line("canBusOff", handle), status);
    return status;
}

FAKE_EXPORT int32_t canReadStatus(int32_t, uint32_t* flags) {
    *flags = 0;
    return 0;
}
FAKE_EXPORT int32_t canReadErrorCounters(int32_t, uint32_t* tx, uint32_t* rx, uint32_t* overruns) {
    *tx = *rx = *overruns = 0;
    return 0;
}

FAKE_EXPORT int32_t canWrite(int32_t handle, int32_t id, const void*, uint32_t length, uint32_t flags) {
    int32_t status = 0;
    call("canWrite", line("canWrite", handle, id, length, flags), status);
    return status;
}

FAKE_EXPORT int32_t canWriteSync(int32_t handle, uint32_t timeout_ms) {
    int32_t status = 0;
    call("canWriteSync", line("canWriteSync", handle, timeout_ms), status);
    return status;
}

FAKE_EXPORT int32_t canWriteWait(int32_t handle, int32_t id, const void*, uint32_t length, uint32_t flags,
                                 uint32_t timeout_ms) {
    int32_t status = 0;
    call("canWriteWait", line("canWriteWait", handle, id, length, flags, timeout_ms), status);
    return status;
}

// Always reports that no message is waiting. Frames are delivered only through canReadWait.
FAKE_EXPORT int32_t canRead(int32_t, int32_t*, void*, uint32_t*, uint32_t*, uint32_t*) {
    return TRELIX_ERR_NOMSG;
}

FAKE_EXPORT int32_t canReadWait(int32_t, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                                uint32_t* time, uint32_t timeout_ms) {
    int32_t status = 0;
    if (call("canReadWait", "", status)) return status;
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Waits until a scripted read is queued or timeout_ms runs out, with a timeout reported as no
    // message.
    if (!s.read_arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return !s.reads.empty(); })) {
        return TRELIX_ERR_NOMSG;
    }
    ScriptedRead read = std::move(s.reads.front());
    s.reads.pop_front();
    // The scripted read is consumed even when it carries a status, and in that case none of the
    // outputs are written.
    if (read.status != 0) return read.status;
    *id = read.id;
    // The buffer is 64 bytes whatever length is reported.
    if (!read.data.empty()) std::memcpy(data, read.data.data(), std::min<std::size_t>(read.data.size(), 64));
    *length = read.reported_length;
    *flags = read.flags;
    *time = read.time;
    return 0;
}

FAKE_EXPORT int32_t vxReadTimer(int32_t handle, uint32_t* time) {
    int32_t status = 0;
    if (call("vxReadTimer", line("vxReadTimer", handle), status)) return status;
    State& s = state();
    std::lock_guard lock(s.mutex);
    *time = s.timer++;
    return 0;
}
