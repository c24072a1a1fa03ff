// A J1939 channel of the library as the tools use it: created, set up and opened in one step, closed and
// destroyed with its owner. Only the public C interface is used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nembra.h"

namespace nembra::tools {

// A short text for a result code of the interface.
const char* status_text(std::int32_t status);

struct ChannelSetup {
    std::int32_t can_channel = 0;
    std::int32_t bit_rate = 250000;
    bool tp_passthrough = false;  // deliver TP.CM/TP.DT frames as they are, and send single frames only
    bool tx_echo = true;
    // Callbacks; when all are null, events are read with j1939_read.
    void* context = nullptr;
    j1939_rx_callback rx = nullptr;
    j1939_tx_callback tx = nullptr;
    j1939_address_callback address = nullptr;
};

class BusChannel {
  public:
    // Creates and opens the channel; on failure writes why to stderr, prefixed with `program`, and returns
    // null.
    static std::unique_ptr<BusChannel> open(const char* program, const ChannelSetup& setup);
    ~BusChannel();
    BusChannel(const BusChannel&) = delete;
    BusChannel& operator=(const BusChannel&) = delete;

    std::uint32_t handle() const { return handle_; }
    // Closes and destroys the channel now (waiting for its callbacks); later calls do nothing.
    void close();

  private:
    explicit BusChannel(std::uint32_t handle) : handle_(handle) {}
    std::uint32_t handle_;
};

// Turns the driver's 32-bit microsecond timestamps of frames into microseconds since the epoch, anchored at
// the first frame and following the counter across wrap-arounds.
class FrameClock {
  public:
    std::int64_t to_epoch_us(std::uint64_t timestamp);

  private:
    bool anchored_ = false;
    std::int64_t anchor_epoch_us_ = 0;
    std::uint32_t last_ = 0;
    std::int64_t elapsed_us_ = 0;
};

// Microseconds since the epoch, now.
std::int64_t epoch_now_us();

}  // namespace nembra::tools
