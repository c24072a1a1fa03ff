// A node for tests that talks to the virtual CAN driver directly: it plays other J1939 nodes and watches
// the bus with the driver's own timestamps. The virtual driver is linked into the test executable.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "trelix_dll/driver_api.h"

extern "C" {
void TRELIX_CALL canInitializeLibrary(void);
int32_t TRELIX_CALL canOpenChannel(int32_t channel, int32_t flags);
int32_t TRELIX_CALL canClose(int32_t handle);
int32_t TRELIX_CALL canBusOn(int32_t handle);
int32_t TRELIX_CALL canBusOff(int32_t handle);
int32_t TRELIX_CALL canWrite(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags);
int32_t TRELIX_CALL canReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                                uint32_t* time, uint32_t timeout_ms);
int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time);
}

namespace nembra::test {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Bound for what happens within milliseconds on a quiet machine; only a fault reaches it.
inline constexpr std::chrono::seconds kPatience{20};

struct Frame {
    std::uint32_t id = 0;
    Bytes data;
    std::uint32_t time = 0;  // the driver's timestamp, milliseconds
};

// A node that talks to the virtual driver directly, on its own CAN channel of the bus.
class RawNode {
  public:
    explicit RawNode(std::int32_t can_channel = 7) {
        canInitializeLibrary();
        handle_ = canOpenChannel(can_channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
        EXPECT_GE(handle_, 0);
        EXPECT_EQ(canBusOn(handle_), TRELIX_OK);
    }
    ~RawNode() {
        canBusOff(handle_);
        canClose(handle_);
    }
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    // The driver's clock, in the unit of the frames' timestamps.
    std::uint32_t now() const {
        std::uint32_t time = 0;
        EXPECT_EQ(vxReadTimer(handle_, &time), TRELIX_OK);
        return time;
    }

    // Sends a frame; returns the driver's time just before it went out.
    std::uint32_t send(std::uint32_t id, const Bytes& data) {
        const std::uint32_t before = now();
        EXPECT_EQ(canWrite(handle_, static_cast<std::int32_t>(id), data.data(),
                           static_cast<std::uint32_t>(data.size()), TRELIX_MSG_EXT),
                  TRELIX_OK);
        return before;
    }

    // The oldest frame with identifier `id` not yet taken, waiting up to `timeout` for it. Frames with other
    // identifiers stay for later calls.
    std::optional<Frame> receive(std::uint32_t id, std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
                if (it->id != id) continue;
                Frame frame = *it;
                backlog_.erase(it);
                return frame;
            }
            const auto now = SteadyClock::now();
            if (now >= deadline) return std::nullopt;
            if (auto frame = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                  std::chrono::milliseconds(1))) {
                backlog_.push_back(*frame);
            }
        }
    }

    // Forgets every frame received so far.
    void drain() {
        backlog_.clear();
        while (read(std::chrono::milliseconds(0))) {
        }
    }

  private:
    std::optional<Frame> read(std::chrono::milliseconds timeout) {
        std::int32_t id = 0;
        std::uint8_t data[64] = {};
        std::uint32_t length = 0, flags = 0, time = 0;
        if (canReadWait(handle_, &id, data, &length, &flags, &time,
                        static_cast<std::uint32_t>(timeout.count())) != TRELIX_OK) {
            return std::nullopt;
        }
        return Frame{static_cast<std::uint32_t>(id), Bytes(data, data + length), time};
    }

    std::int32_t handle_ = -1;
    std::vector<Frame> backlog_;
};

}  // namespace nembra::test
