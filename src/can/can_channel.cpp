#include "can/can_channel.h"

#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/platform/thread_priority.h"
#include "can/read_loop.h"

namespace nembra::trelix {

namespace {

constexpr std::int32_t kFirstBitRateCode = -9;
constexpr std::int32_t kLastBitRateCode = -1;
constexpr std::uint32_t kWriteSyncTimeoutMs = 50;
// The wrapper's generic failure status, as for invalid arguments.
constexpr std::int32_t kStatusThreadStartFailed = kStatusInvalidParameter;

std::int32_t open_flags(std::uint8_t fd_mode, bool accept_virtual, std::int32_t access) {
    return (static_cast<std::int32_t>(fd_mode) << TRELIX_OPEN_FD_MODE_SHIFT) + access +
           (accept_virtual ? TRELIX_OPEN_ACCEPT_VIRTUAL : 0);
}

// Timer scale, then no echo of frames sent on other handles: both handles start alike.
Result<void, TrelixError> configure_handle(const TrelixDll& dll, std::int32_t handle,
                                           std::uint32_t timer_setting) {
    if (auto set = set_io_ctl_u32(dll, handle, TRELIX_IOCTL_SET_TIMER_SCALE, timer_setting); !set) return set;
    return set_io_ctl_u32(dll, handle, TRELIX_IOCTL_SET_LOCAL_TXECHO, 0);
}

}  // namespace

Result<std::unique_ptr<CanChannel>, TrelixError> CanChannel::open(std::int32_t channel, std::uint8_t fd_mode,
                                                                  bool accept_virtual, bool no_init_access,
                                                                  bool reject_standard, bool reject_extended,
                                                                  std::uint32_t timer_setting,
                                                                  std::shared_ptr<const Clock> clock) {
    if (auto loaded = initialize_library(); !loaded) return fail(std::move(loaded).error());
    TrelixSlot& slot = loaded_driver();
    std::lock_guard lock(slot.mutex);
    const TrelixDll& dll = *slot.dll;

    std::int32_t access = no_init_access ? TRELIX_OPEN_NO_INIT_ACCESS : TRELIX_OPEN_REQUIRE_INIT_ACCESS;
    std::int32_t handle = dll.canOpenChannel(channel, open_flags(fd_mode, accept_virtual, access));
    if (handle < 0) return fail(driver_error(dll, handle));
    if (auto configured = configure_handle(dll, handle, timer_setting); !configured) {
        dll.canClose(handle);
        return fail(std::move(configured).error());
    }

    std::int32_t read_handle =
        dll.canOpenChannel(channel, open_flags(fd_mode, accept_virtual, TRELIX_OPEN_NO_INIT_ACCESS));
    if (read_handle < 0) {
        dll.canClose(handle);
        return fail(driver_error(dll, read_handle));
    }
    if (auto configured = configure_handle(dll, read_handle, timer_setting); !configured) {
        dll.canClose(read_handle);
        dll.canClose(handle);
        return fail(std::move(configured).error());
    }
    return std::unique_ptr<CanChannel>(
        new CanChannel(dll.copy(), handle, read_handle, reject_standard, reject_extended, std::move(clock)));
}

CanChannel::CanChannel(TrelixDll dll, std::int32_t handle, std::int32_t read_handle, bool reject_standard,
                       bool reject_extended, std::shared_ptr<const Clock> clock)
    : dll_(std::move(dll)),
      primary_{handle, std::nullopt, std::nullopt, std::nullopt},
      reject_standard_(reject_standard),
      reject_extended_(reject_extended),
      clock_(std::move(clock)) {
    read_handle_.handle = read_handle;
}

CanChannel::~CanChannel() {
    {
        std::lock_guard lock(primary_mutex_);
        if (auto off = bus_off_locked(primary_); !off) {
            NEMBRA_LOG_ERROR(
                kTrelixLogTarget,
                "Failed to take the CAN channel off the bus while releasing it: ", off.error().debug());
        }
    }
    {
        std::lock_guard lock(read_handle_.mutex);
        if (std::int32_t status = dll_.canClose(read_handle_.handle); status != TRELIX_OK) {
            NEMBRA_LOG_ERROR(kTrelixLogTarget,
                             "Failed to close the CAN channel's read handle while releasing it: ",
                             driver_error(dll_, status).debug());
        }
    }
    {
        std::lock_guard lock(primary_mutex_);
        if (std::int32_t status = dll_.canClose(primary_.handle); status != TRELIX_OK) {
            NEMBRA_LOG_ERROR(kTrelixLogTarget,
                             "Failed to close the CAN channel's primary handle while releasing it: ",
                             driver_error(dll_, status).debug());
        }
    }
}

Result<void, TrelixError> CanChannel::set_bus_params(std::int32_t bit_rate_code) {
    std::lock_guard lock(primary_mutex_);
    if (bit_rate_code < kFirstBitRateCode || bit_rate_code > kLastBitRateCode) {
        return fail(TrelixError{kStatusInvalidParameter, "Invalid bitrate!"});
    }
    std::int32_t status = dll_.canSetBusParams(primary_.handle, bit_rate_code, 0, 0, 0, 0, 0);
    // Parameters already set by another user of the channel are as good as set by us.
    if (status == TRELIX_OK || status == TRELIX_ERR_PARAMS_ALREADY_SET) return {};
    return fail(driver_error(dll_, status));
}

Result<void, TrelixError> CanChannel::set_local_tx_echo(bool on) {
    auto set = set_read_handle_io_ctl(TRELIX_IOCTL_SET_LOCAL_TXECHO, on);
    if (set) local_echo_.store(on, std::memory_order_relaxed);
    return set;
}

Result<void, TrelixError> CanChannel::set_local_tx_ack(bool on) {
    return set_read_handle_io_ctl(TRELIX_IOCTL_SET_TXACK, on);
}

Result<void, TrelixError> CanChannel::set_read_handle_io_ctl(std::uint32_t code, bool on) {
    // The read thread holds the read-handle mutex for its whole life, so waiting for it would block until
    // bus off.
    std::unique_lock read_lock(read_handle_.mutex, std::try_to_lock);
    if (!read_lock.owns_lock()) {
        return fail(
            TrelixError{kStatusReadThreadRunning, "Can't change setting while read thread is running"});
    }
    TrelixSlot& slot = loaded_driver();
    std::lock_guard lock(slot.mutex);
    return set_io_ctl_u32(dll_, read_handle_.handle, code, on ? 1 : 0);
}

Result<CanEventReceiver, TrelixError> CanChannel::bus_on() {
    std::lock_guard lock(primary_mutex_);
    if (primary_.read_thread) {
        if (primary_.events) return primary_.events->subscribe();
        return fail(TrelixError{kStatusReadThreadRunning,
                                "No event channel exists, try go bus off and bus on again"});
    }

    if (std::int32_t status = dll_.canBusOn(primary_.handle); status != TRELIX_OK) {
        return fail(driver_error(dll_, status));
    }
    {
        std::lock_guard read_lock(read_handle_.mutex);
        if (std::int32_t status = dll_.canBusOn(read_handle_.handle); status != TRELIX_OK) {
            return fail(driver_error(dll_, status));
        }
    }

    auto [stop_sender, stop_receiver] = sync::stop_signal();
    auto [events, receiver] = sync::broadcast_queue<CanChannelEvent>(kEventQueueCapacity);
    ReadLoopArgs args{dll_.copy(),   &read_handle_.mutex, read_handle_.handle, events,
                      stop_receiver, reject_standard_,    reject_extended_,    &echoes_,
                      clock_};
    // bus_on returns only once the read thread holds the read-handle mutex, so that the settings refuse
    // to change from the moment the channel is on bus.
    std::promise<void> started;
    std::future<void> holds_read_handle = started.get_future();
    std::thread thread;
    try {
        thread = std::thread([args = std::move(args), started = std::move(started)]() mutable {
            platform::set_current_thread_name(kReadThreadName);
            platform::set_current_thread_priority(kReadThreadPriority);  // runs at normal priority if refused
            read_loop(std::move(args), [&started] { started.set_value(); });
        });
    } catch (const std::system_error& error) {
        NEMBRA_LOG_ERROR(kTrelixLogTarget, "Failed to start the CAN read thread: ", error.what());
        {
            std::lock_guard read_lock(read_handle_.mutex);
            dll_.canBusOff(read_handle_.handle);
        }
        dll_.canBusOff(primary_.handle);
        return fail(TrelixError{kStatusThreadStartFailed, "Failed to start the CAN read thread!"});
    }
    holds_read_handle.wait();

    primary_.read_thread = std::move(thread);
    primary_.events = std::move(events);
    primary_.stop_signal = std::move(stop_sender);
    return std::move(receiver);
}

Result<void, TrelixError> CanChannel::bus_off() {
    std::lock_guard lock(primary_mutex_);
    return bus_off_locked(primary_);
}

Result<void, TrelixError> CanChannel::bus_off_locked(Primary& primary) {
    if (primary.stop_signal) {
        primary.stop_signal->send();
        primary.stop_signal.reset();
    }
    // Receivers see the queue closed once the read thread's sender is gone too.
    primary.events.reset();
    if (primary.read_thread) {
        primary.read_thread->join();
        primary.read_thread.reset();
    }
    echoes_.forget_outstanding();
    {
        std::lock_guard read_lock(read_handle_.mutex);
        if (std::int32_t status = dll_.canBusOff(read_handle_.handle); status != TRELIX_OK) {
            return fail(driver_error(dll_, status));
        }
    }
    if (std::int32_t status = dll_.canBusOff(primary.handle); status != TRELIX_OK) {
        return fail(driver_error(dll_, status));
    }
    return {};
}

bool CanChannel::rejects(std::uint32_t flags) const {
    bool extended = is_extended(flags);
    return (!extended && reject_standard_) || (extended && reject_extended_);
}

std::uint64_t CanChannel::read_timer(const Primary& primary) const {
    std::uint32_t time = 0;
    if (dll_.vxReadTimer(primary.handle, &time) != TRELIX_OK) return 0;
    return time;
}

TrelixWriteError CanChannel::refuse(const Primary& primary) const {
    return TrelixWriteError{"The specified CAN message isn't supported!", kStatusInvalidParameter,
                            read_timer(primary)};
}

void CanChannel::report(Primary& primary, CanChannelEvent::Kind kind, std::uint32_t tx_tag, std::uint32_t id,
                        std::span<const std::uint8_t> data, std::uint32_t flags, std::uint64_t timestamp) {
    if (!primary.events) return;
    primary.events->send(CanChannelEvent{kind, tx_tag, id, FrameData(data), flags, timestamp});
}

namespace {

// A frame the driver can take: an identifier that fits the driver's signed 32-bit argument and no more
// data than a CAN frame (and an event) holds.
bool writable(std::uint32_t id, std::span<const std::uint8_t> data) {
    return id <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
           data.size() <= FrameData::kCapacity;
}

}  // namespace

Result<void, TrelixWriteError> CanChannel::write(std::uint32_t id, std::span<const std::uint8_t> data,
                                                 std::uint32_t flags, std::optional<std::uint32_t> tx_tag) {
    std::lock_guard lock(primary_mutex_);
    if (rejects(flags) || !writable(id, data)) return fail(refuse(primary_));

    // The echo of a tagged frame counts in the writers' flow control.
    const bool echo_due = tx_tag && primary_.events && local_echo_.load(std::memory_order_relaxed);
    if (echo_due) echoes_.expect_one();
    std::int32_t status = dll_.canWrite(primary_.handle, static_cast<std::int32_t>(id), data.data(),
                                        static_cast<std::uint32_t>(data.size()), flags);
    if (status != TRELIX_OK) {
        if (echo_due) echoes_.withdraw_one();
        std::uint64_t timestamp = read_timer(primary_);
        if (tx_tag) report(primary_, CanChannelEvent::Kind::TxFailed, *tx_tag, id, data, flags, timestamp);
        return fail(TrelixWriteError{get_error_text(dll_, status), status, timestamp});
    }
    if (!tx_tag) return {};

    // A failed confirmation is reported only through the event; the frame was accepted.
    status = dll_.canWriteSync(primary_.handle, kWriteSyncTimeoutMs);
    std::uint64_t timestamp = read_timer(primary_);
    auto kind = status == TRELIX_OK ? CanChannelEvent::Kind::TxConfirmed : CanChannelEvent::Kind::TxFailed;
    if (primary_.events) {
        // The outcome and the queue's backlog after it under one lock of the queue.
        const std::size_t backlog = primary_.events->send_then_backlog(CanChannelEvent{
                                        kind, *tx_tag, id, FrameData(data), flags, timestamp}) +
                                    echoes_.outstanding();
        backlog_.store(backlog, std::memory_order_relaxed);
        if (backlog <= kBacklogLowWater) receivers_stuck_.store(false, std::memory_order_relaxed);
    }
    return {};
}

Result<std::uint64_t, TrelixWriteError> CanChannel::write_confirmed(std::uint32_t id,
                                                                    std::span<const std::uint8_t> data,
                                                                    std::uint32_t flags,
                                                                    const std::function<void()>& taken) {
    std::lock_guard lock(primary_mutex_);
    if (!primary_.events) {
        taken();
        return fail(TrelixWriteError{"The CAN channel is off bus", kStatusNotOnBus, read_timer(primary_)});
    }
    if (rejects(flags) || !writable(id, data)) {
        taken();
        return fail(refuse(primary_));
    }
    std::int32_t status = dll_.canWrite(primary_.handle, static_cast<std::int32_t>(id), data.data(),
                                        static_cast<std::uint32_t>(data.size()), flags);
    taken();
    if (status == TRELIX_OK) status = dll_.canWriteSync(primary_.handle, kWriteSyncTimeoutMs);
    const std::uint64_t timestamp = read_timer(primary_);
    if (status != TRELIX_OK) return fail(TrelixWriteError{get_error_text(dll_, status), status, timestamp});
    return timestamp;
}

void CanChannel::wait_for_receivers() {
    if (backlog_.load(std::memory_order_relaxed) <= kBacklogHighWater ||
        receivers_stuck_.load(std::memory_order_relaxed)) {
        return;
    }
    // First the echoes still in the driver, which the read thread passes on to the queue (a bus off ends
    // this wait), then the queue. Neither wait holds a lock: other writers, the channel's own threads and a
    // bus off go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kBacklogWaitLimit;
    bool came_down = echoes_.wait_for_at_most(kBacklogLowWater, deadline);
    if (came_down) {
        // The queue's backlog is watched, not held open: a bus off meanwhile closes the queue, which ends
        // the wait and lets the receivers finish at once.
        std::optional<sync::BroadcastBacklog<CanChannelEvent>> backlog;
        {
            std::lock_guard lock(primary_mutex_);
            if (!primary_.events) return;
            backlog = primary_.events->backlog_watch();
        }
        came_down = backlog->wait_for(kBacklogLowWater, deadline);
        backlog_.store(backlog->value() + echoes_.outstanding(), std::memory_order_relaxed);
    }
    if (!came_down && !receivers_stuck_.exchange(true, std::memory_order_relaxed)) {
        NEMBRA_LOG_WARN(kTrelixLogTarget, "CAN event receivers did not catch up within ",
                        kBacklogWaitLimit.count(), " ms (", backlog_.load(std::memory_order_relaxed),
                        " events behind); tagged writes go on without waiting for them");
    }
}

Result<std::uint64_t, TrelixWriteError> CanChannel::write_wait(std::uint32_t id,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t flags,
                                                               std::optional<std::uint32_t> tx_tag,
                                                               std::uint32_t timeout_ms) {
    std::lock_guard lock(primary_mutex_);
    if (rejects(flags) || !writable(id, data)) return fail(refuse(primary_));

    std::int32_t status = dll_.canWriteWait(primary_.handle, static_cast<std::int32_t>(id), data.data(),
                                            static_cast<std::uint32_t>(data.size()), flags, timeout_ms);
    std::uint64_t timestamp = read_timer(primary_);
    if (status != TRELIX_OK) {
        if (tx_tag) report(primary_, CanChannelEvent::Kind::TxFailed, *tx_tag, id, data, flags, timestamp);
        return fail(TrelixWriteError{get_error_text(dll_, status), status, timestamp});
    }
    if (tx_tag) report(primary_, CanChannelEvent::Kind::TxConfirmed, *tx_tag, id, data, flags, timestamp);
    return timestamp;
}

}  // namespace nembra::trelix
