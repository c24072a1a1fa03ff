// Helpers for tests of the virtual driver through its C functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_abi/driver_api.h"
#include "process_env.h"

#include "driver_abi/driver_functions.h"
#include "trelix_virtual_control.h"

namespace vd_test {

inline constexpr int32_t kVirtual = TRELIX_OPEN_ACCEPT_VIRTUAL;
inline constexpr int32_t kInit = TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_REQUIRE_INIT_ACCESS;
inline constexpr int32_t kNoInit = TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS;
inline constexpr uint32_t kExt = TRELIX_MSG_EXT;

// An open driver handle, closed when it goes out of scope.
class Handle {
  public:
    explicit Handle(int32_t channel, int32_t flags = kNoInit) : handle_(canOpenChannel(channel, flags)) {}
    ~Handle() {
        if (handle_ >= 0) canClose(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int32_t get() const { return handle_; }
    operator int32_t() const { return handle_; }
    void close() {
        if (handle_ >= 0) canClose(handle_);
        handle_ = -1;
    }

  private:
    int32_t handle_;
};

inline int32_t set_ioctl(int32_t handle, uint32_t code, uint32_t value) {
    return canIoCtl(handle, code, &value, sizeof value);
}

// Opens a handle on `channel`, sets echo and ack as asked and puts it on bus.
inline int32_t open_on_bus(int32_t channel, bool echo = false, bool ack = false, int32_t flags = kNoInit) {
    int32_t handle = canOpenChannel(channel, flags);
    if (handle < 0) return handle;
    if (echo) set_ioctl(handle, TRELIX_IOCTL_SET_LOCAL_TXECHO, 1);
    if (ack) set_ioctl(handle, TRELIX_IOCTL_SET_TXACK, 1);
    int32_t status = canBusOn(handle);
    if (status != TRELIX_OK) {
        canClose(handle);
        return status;
    }
    return handle;
}

struct Received {
    int32_t status = 0;
    int32_t id = 0;
    std::vector<uint8_t> data;
    uint32_t flags = 0;
    uint32_t time = 0;
};

inline Received read_frame(int32_t handle, uint32_t timeout_ms) {
    Received result;
    uint8_t buffer[64] = {};
    uint32_t length = 0;
    result.status = canReadWait(handle, &result.id, buffer, &length, &result.flags, &result.time, timeout_ms);
    if (result.status == TRELIX_OK) result.data.assign(buffer, buffer + length);
    return result;
}

inline int32_t write_frame(int32_t handle, int32_t id, std::vector<uint8_t> data = {1, 2, 3},
                           uint32_t flags = kExt) {
    return canWrite(handle, id, data.data(), static_cast<uint32_t>(data.size()), flags);
}

// Generous waits: long enough for a slow, shared machine, short enough for a failing test to end.
inline constexpr uint32_t kArrives = 5000;
inline constexpr uint32_t kSilence = 100;

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value)
        : name_(std::move(name)), old_(nembra::test::get_env(name_)) {
        nembra::test::set_env(name_, value);
    }
    ~ScopedEnv() { nembra::test::set_env(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
};

// A namespace of its own for one test, derived from the process's namespace.
inline std::string fresh_namespace(const std::string& suffix) {
    return nembra::test::get_env(nembra::test::kBusNamespaceVariable) + "." + suffix;
}

}  // namespace vd_test
