// A node that talks to the virtual CAN driver directly, on a CAN channel of its own: it plays other nodes on
// the bus and watches it with the driver's own timestamps. The program links the virtual driver. Free of
// any test framework, so that benchmarks and tools use it as the tests do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "driver_abi/driver_api.h"

namespace nembra::test {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Bound for what happens within milliseconds on a quiet machine; only a fault reaches it.
inline constexpr std::chrono::seconds kPatience{20};

struct RawFrame {
    std::uint32_t id = 0;
    Bytes data;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;  // the driver's timestamp, milliseconds
};

class RawNode {
  public:
    // Opens the channel (virtual channels accepted, without init access) and goes on bus.
    explicit RawNode(std::int32_t can_channel);
    ~RawNode();
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    // TRELIX_OK when the node opened and is on bus; otherwise the driver's status of the step that failed.
    std::int32_t status() const { return status_; }

    // The driver's clock, in the unit of the frames' timestamps; 0 when it cannot be read.
    std::uint32_t now() const;

    // Sends one frame (an extended one unless `flags` say otherwise); the driver's status.
    std::int32_t send(std::uint32_t id, const Bytes& data, std::uint32_t flags = TRELIX_MSG_EXT);

    // The oldest frame with identifier `id` not yet taken, waiting up to `timeout` for it. Frames with other
    // identifiers stay for later calls.
    std::optional<RawFrame> receive(std::uint32_t id, std::chrono::milliseconds timeout = kPatience);
    // The oldest frame not yet taken, whatever it is, waiting up to `timeout`.
    std::optional<RawFrame> receive_any(std::chrono::milliseconds timeout);

    // Forgets every frame received so far.
    void drain();

  private:
    std::optional<RawFrame> read(std::chrono::milliseconds timeout);

    std::int32_t handle_ = -1;
    std::int32_t status_ = TRELIX_OK;
    std::vector<RawFrame> backlog_;
};

}  // namespace nembra::test
