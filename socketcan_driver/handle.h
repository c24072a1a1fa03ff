// One driver handle: a CAN_RAW socket on the channel's interface while the handle is on bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trelix_socketcan {

// A frame as the driver functions pass it.
struct Frame {
    std::uint32_t id = 0;
    std::uint8_t length = 0;
    std::uint8_t data[8] = {};
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
};

class Handle {
  public:
    Handle(int number, int channel, std::string interface_name, bool init_access);
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    int number() const { return number_; }
    int channel() const { return channel_; }
    const std::string& interface_name() const { return interface_name_; }
    bool init_access() const { return init_access_; }
    bool on_bus() const;

    std::int32_t set_timer_scale(std::uint32_t microseconds_per_tick);
    std::int32_t set_local_echo(bool on);
    std::int32_t set_tx_ack(bool on);

    std::int32_t bus_on();
    std::int32_t bus_off();

    // `siblings` are the other on-bus handles of the same channel in this process: they learn to recognise
    // the frame when it comes back to them through the kernel's loopback.
    std::int32_t write(const Frame& frame, const std::vector<std::shared_ptr<Handle>>& siblings);
    std::int32_t write_sync(std::uint32_t timeout_ms);
    std::int32_t read(Frame& frame, std::uint32_t timeout_ms);
    std::int32_t read_timer(std::uint32_t& time) const;
    std::int32_t status_flags(std::uint32_t& flags);
    std::int32_t error_counters(std::uint32_t& tx_errors, std::uint32_t& rx_errors, std::uint32_t& overruns);

  private:
    struct EchoKey {
        std::uint32_t can_id;
        std::uint8_t length;
        std::uint8_t data[8];
        bool operator==(const EchoKey&) const = default;
    };
    static EchoKey key_of(std::uint32_t can_id, std::uint8_t length, const std::uint8_t* data);

    void expect_echo(int writer, const EchoKey& key);
    void forget_echo(int writer, const EchoKey& key);
    bool take_echo(const EchoKey& key);

    std::uint32_t ticks(std::int64_t microseconds) const;
    // Reads what the socket holds into the queue until `done` says so or the deadline passes; the read
    // mutex is held. Returns 0, TRELIX_ERR_NOMSG at the deadline, or the status of a failure.
    template <class Done>
    std::int32_t pump(std::int64_t deadline_ms, Done done);
    // Takes one frame off the socket and files it; 0, TRELIX_ERR_NOMSG when none is waiting, or a status.
    std::int32_t receive_one();
    void queue(const Frame& frame);

    const int number_;
    const int channel_;
    const std::string interface_name_;
    const bool init_access_;

    mutable std::mutex state_mutex_;  // the settings, the socket descriptor and on-bus state
    int fd_ = -1;
    int wake_fd_ = -1;  // an eventfd that wakes readers at bus off
    std::uint32_t timer_scale_ = 1000;
    bool local_echo_ = false;
    bool tx_ack_ = false;

    std::mutex write_mutex_;  // one writer at a time, so the frames' order is the order of expectation
    std::mutex read_mutex_;   // one reader of the socket at a time: reads and transmit confirmations
    std::deque<Frame> received_;
    bool overrun_ = false;
    std::uint32_t overruns_ = 0;
    std::uint32_t kernel_drops_ = 0;
    std::atomic<std::uint64_t> sent_{0};       // frames accepted by the socket since bus on
    std::atomic<std::uint64_t> confirmed_{0};  // of them, those that came back sent

    std::mutex echo_mutex_;  // frames of sibling handles on their way back to this one, by writer
    std::map<int, std::deque<EchoKey>> expected_echoes_;
};

}  // namespace trelix_socketcan
