#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal_types/j1939_message.h"
#include "j1939_channel/channel.h"

namespace nembra::test {

// One frame the engine wrote.
struct WrittenFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t flags = 0;
    std::optional<std::uint32_t> tx_tag;
    bool waited = false;     // written with write_wait
    bool confirmed = false;  // written with write_confirmed: its outcome went back to the writer

    bool operator==(const WrittenFrame&) const = default;
};

// The test's side of an in-memory CAN channel: records what the engine writes, hands events the test
// pushes to the channel's sink while it is on bus, and injects failures.
class FakeBus {
  public:
    // Hands an event to the engine's sink on the caller's thread, as the read thread does, without the
    // bus's lock; false when the channel is off bus.
    bool push(trelix::CanChannelEvent event) {
        std::shared_ptr<trelix::CanEventSink> sink;
        {
            std::lock_guard lock(mutex_);
            if (!sink_) return false;
            sink = sink_;
        }
        (void)sink->take(std::span<const trelix::CanChannelEvent>(&event, 1));
        return true;
    }

    // Waits until at least `count` frames were written; false when they did not come in time.
    bool wait_written(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
    }

    std::vector<WrittenFrame> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::size_t written_count() const {
        std::lock_guard lock(mutex_);
        return written_.size();
    }
    bool on_bus() const {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    }
    int bus_on_calls() const {
        std::lock_guard lock(mutex_);
        return bus_on_calls_;
    }

    // Failures to inject; each stays until changed.
    void fail_bus_on(bool on) { set(fail_bus_on_, on); }
    void fail_bus_off(bool on) { set(fail_bus_off_, on); }
    void fail_writes(bool on) { set(fail_writes_, on); }
    // Tagged writes hand TxConfirmed to the sink, as the driver wrapper does.
    void confirm_tagged_writes(bool on) { set(confirm_tagged_, on); }
    // Writes whose writer takes the outcome (write_confirmed) reach the bus but fail their transmission with
    // this status; none: they are confirmed.
    void fail_confirmations(std::optional<std::int32_t> status) {
        std::lock_guard lock(mutex_);
        failed_confirmation_ = status;
    }
    // While held, every write waits in the driver until the hold is lifted: the writer stands still where
    // the test wants it.
    void hold_writes(bool on) {
        set(hold_writes_, on);
        changed_.notify_all();
    }
    // While held, every write_confirmed waits after the driver took its frame, as the wrapper waits for its
    // transmission.
    void hold_confirmations(bool on) {
        set(hold_confirmations_, on);
        changed_.notify_all();
    }
    bool wait_confirmation_held(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_confirmations_ > 0; });
    }
    // Waits in the hold, if any, then yields the outcome of a write_confirmed whose frame is on the bus.
    Result<std::uint64_t, trelix::TrelixWriteError> confirmation(std::uint64_t written) {
        std::unique_lock lock(mutex_);
        wait_in_hold(lock, hold_confirmations_, held_confirmations_);
        if (failed_confirmation_) {
            return fail(
                trelix::TrelixWriteError{"Transmission failed", *failed_confirmation_, 1000 + written});
        }
        return 1000 + written;
    }
    // Waits until a write waits in the hold; false when none came in time.
    bool wait_write_held(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_writes_ > 0; });
    }

    // Channel side.
    Result<void, trelix::TrelixError> bus_on(std::shared_ptr<trelix::CanEventSink> sink) {
        std::lock_guard lock(mutex_);
        ++bus_on_calls_;
        if (fail_bus_on_) return fail(trelix::TrelixError{-3, "Bus on refused"});
        if (sink_) return fail(trelix::TrelixError{-4, "Already on bus"});
        sink_ = std::move(sink);
        return {};
    }
    Result<void, trelix::TrelixError> bus_off() {
        std::lock_guard lock(mutex_);
        sink_.reset();  // the sink hears of no frame more whatever the outcome
        if (fail_bus_off_) return fail(trelix::TrelixError{-7, "Bus off refused"});
        return {};
    }
    Result<std::uint64_t, trelix::TrelixWriteError> record(std::uint32_t id,
                                                           std::span<const std::uint8_t> data,
                                                           std::uint32_t flags,
                                                           std::optional<std::uint32_t> tx_tag, bool waited,
                                                           bool confirmed = false) {
        std::shared_ptr<trelix::CanEventSink> sink;
        trelix::CanChannelEvent event;
        std::uint64_t count = 0;
        {
            std::unique_lock lock(mutex_);
            wait_in_hold(lock, hold_writes_, held_writes_);
            if (fail_writes_) return fail(trelix::TrelixWriteError{"Transmit buffer overflow", -13, 77});
            written_.push_back(
                WrittenFrame{id, {data.begin(), data.end()}, flags, tx_tag, waited, confirmed});
            count = written_.size();
            if (tx_tag && confirm_tagged_ && sink_) {
                sink = sink_;
                event.kind = trelix::CanChannelEvent::Kind::TxConfirmed;
                event.tx_tag = *tx_tag;
                event.id = id;
                event.data.assign(data);
                event.flags = flags;
                event.timestamp = 1000 + count;
            }
            changed_.notify_all();
        }
        // The outcome goes to the sink without the bus's lock, as the wrapper hands it over.
        if (sink) (void)sink->take(std::span<const trelix::CanChannelEvent>(&event, 1));
        return count;
    }

  private:
    // While `hold` is set, waits under `lock`, counted in `held` so that a test can see the wait.
    void wait_in_hold(std::unique_lock<std::mutex>& lock, const bool& hold, int& held) {
        if (!hold) return;
        ++held;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold; });
        --held;
    }
    void set(bool& flag, bool on) {
        std::lock_guard lock(mutex_);
        flag = on;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<trelix::CanEventSink> sink_;
    std::vector<WrittenFrame> written_;
    int bus_on_calls_ = 0;
    bool fail_bus_on_ = false;
    bool fail_bus_off_ = false;
    bool fail_writes_ = false;
    bool confirm_tagged_ = false;
    bool hold_writes_ = false;
    int held_writes_ = 0;
    std::optional<std::int32_t> failed_confirmation_;
    bool hold_confirmations_ = false;
    int held_confirmations_ = 0;
};

// The engine's side: a Channel forwarding to a FakeBus.
class FakeChannel final : public Channel {
  public:
    explicit FakeChannel(std::shared_ptr<FakeBus> bus, std::uint32_t channel_id = 0)
        : bus_(std::move(bus)), channel_id_(channel_id) {}

    Result<void, trelix::TrelixError> bus_on(std::shared_ptr<trelix::CanEventSink> sink) override {
        return bus_->bus_on(std::move(sink));
    }
    Result<void, trelix::TrelixError> bus_off() override { return bus_->bus_off(); }
    Result<void, trelix::TrelixWriteError> write(std::uint32_t id, std::span<const std::uint8_t> data,
                                                 std::uint32_t flags,
                                                 std::optional<std::uint32_t> tx_tag) override {
        auto written = bus_->record(id, data, flags, tx_tag, false);
        if (!written) return fail(std::move(written).error());
        return {};
    }
    Result<std::uint64_t, trelix::TrelixWriteError> write_confirmed(
        std::uint32_t id, std::span<const std::uint8_t> data, std::uint32_t flags,
        const std::function<void()>& taken) override {
        auto written = bus_->record(id, data, flags, std::nullopt, false, true);
        taken();
        if (!written) return fail(std::move(written).error());
        return bus_->confirmation(written.value());
    }
    Result<std::uint64_t, trelix::TrelixWriteError> write_wait(std::uint32_t id,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t flags,
                                                               std::optional<std::uint32_t> tx_tag,
                                                               std::uint32_t) override {
        return bus_->record(id, data, flags, tx_tag, true);
    }
    std::uint32_t get_channel_id() const override { return channel_id_; }

  private:
    std::shared_ptr<FakeBus> bus_;
    std::uint32_t channel_id_;
};

inline J1939Message j1939_message(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source,
                                  std::uint8_t destination, std::optional<std::vector<std::uint8_t>> data,
                                  std::optional<std::uint64_t> timestamp = std::nullopt) {
    J1939Message message;
    message.pgn = pgn;
    message.priority = priority;
    message.source_address = source;
    message.destination_address = destination;
    message.data = std::move(data);
    message.timestamp = timestamp;
    return message;
}

inline SharedChannel make_fake_channel(std::shared_ptr<FakeBus> bus) {
    return std::make_shared<FakeChannel>(std::move(bus));
}

// A received CAN event of the given kind.
inline trelix::CanChannelEvent can_event(trelix::CanChannelEvent::Kind kind, std::uint32_t id,
                                         std::vector<std::uint8_t> data, std::uint32_t flags = 0x4,
                                         std::uint64_t timestamp = 0, std::uint32_t tx_tag = 0) {
    trelix::CanChannelEvent event;
    event.kind = kind;
    event.tx_tag = tx_tag;
    event.id = id;
    event.data.assign(data);
    event.flags = flags;
    event.timestamp = timestamp;
    return event;
}

inline trelix::CanChannelEvent can_frame(std::uint32_t id, std::vector<std::uint8_t> data,
                                         std::uint32_t flags = 0x4, std::uint64_t timestamp = 0) {
    return can_event(trelix::CanChannelEvent::Kind::Frame, id, std::move(data), flags, timestamp);
}

}  // namespace nembra::test
