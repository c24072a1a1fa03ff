// What the tests of the C interface share: the CAN channel of a second node on the virtual bus (a raw node
// that talks to the driver directly), a recorder for callbacks, and small builders for messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "driver_abi/driver_functions.h"
#include "nembra.h"
#include "test_node.h"
#include "trelix_virtual_control.h"

namespace nembra::test {

// Timeout for j1939_read calls that are expected to return an event.
inline constexpr std::int32_t kReadTimeoutMs = 20000;

// Every channel of the virtual driver lies on one bus unless the test environment says otherwise.
inline constexpr std::int32_t kChannel = 0;
inline constexpr std::int32_t kOtherChannel = 1;
inline constexpr std::int32_t kRawChannel = 2;
inline constexpr std::int32_t kBitRate = 250000;

// Everything the callbacks of a channel were called with, in order.
class Recorder {
  public:
    struct Rx {
        std::uint32_t handle;
        j1939_id id;
        std::uint64_t timestamp;
        bool data_null;
        Bytes data;
        std::uint32_t error;
    };
    struct Tx {
        std::uint32_t handle;
        std::uint32_t tx_tag;
        j1939_id id;
        std::uint32_t error;
    };
    struct Address {
        std::uint8_t address;
        std::uint8_t claimed;
    };

    // Registers the callbacks that record into this recorder (only those asked for).
    std::int32_t register_on(std::uint32_t handle, bool rx = true, bool tx = true, bool address = true);
    // Registers all three callbacks and opens the channel; the first failure's status.
    std::int32_t open_on(std::uint32_t handle);

    // The calls so far, once there are at least `count` of them; fewer when kPatience ran out.
    std::vector<Rx> wait_rx(std::size_t count);
    std::vector<Tx> wait_tx(std::size_t count);
    std::vector<Address> wait_addresses(std::size_t count);
    std::vector<Rx> rx() const;
    std::vector<Tx> tx() const;

    // Called from the rx callback after recording, outside the recorder's lock.
    std::function<void(const Rx&)> on_rx;

  private:
    static void rx_callback(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                            const uint8_t* data, uint32_t length, uint32_t error);
    static void tx_callback(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id, uint64_t timestamp,
                            uint32_t error);
    static void address_callback(uint32_t handle, void* context, uint8_t address, uint8_t claimed);

    template <class T>
    std::vector<T> wait(const std::vector<T>& calls, std::size_t count);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Rx> rx_calls_;
    std::vector<Tx> tx_calls_;
    std::vector<Address> address_calls_;
};

// A J1939 message for j1939_write; `data` must outlive the call.
j1939_message message(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source, std::uint8_t destination,
                      const Bytes& data, std::uint32_t tx_tag = 0);

// Creates a channel on `can_channel`, failing the test when that fails.
std::uint32_t create(std::int32_t can_channel = kChannel, std::int32_t bit_rate = kBitRate);
// Creates and opens a channel.
std::uint32_t create_open(std::int32_t can_channel = kChannel);

// Reads the next event of `handle` into `buffer` within kReadTimeoutMs.
j1939_read_result read(std::uint32_t handle, Bytes& buffer);

// Sets the virtual driver's injected faults and clears them again at the end of the scope. Call counts start
// when it is made.
class Faults {
  public:
    explicit Faults(const char* rules);
    ~Faults();
};

}  // namespace nembra::test
