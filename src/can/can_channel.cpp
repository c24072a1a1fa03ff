#include "can/can_channel.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "base/log_targets.h"

namespace nembra::trelix {

namespace {

constexpr std::int32_t kFirstBitRateCode = -9;
constexpr std::int32_t kLastBitRateCode = -1;
constexpr std::uint32_t kWriteSyncTimeoutMs = 50;

// Timer scale, then no echo of frames sent on other handles.
Result<void, TrelixError> configure_primary(const TrelixDll& dll, std::int32_t handle,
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
    if (auto configured = configure_primary(dll, handle, timer_setting); !configured) {
        dll.canClose(handle);
        return fail(std::move(configured).error());
    }
    auto reader = SharedReader::acquire(dll, ReaderKey{channel, fd_mode, accept_virtual, timer_setting},
                                        std::move(clock));
    if (!reader) {
        dll.canClose(handle);
        return fail(std::move(reader).error());
    }
    return std::unique_ptr<CanChannel>(
        new CanChannel(dll.copy(), handle, std::move(reader).value(), reject_standard, reject_extended));
}

CanChannel::CanChannel(TrelixDll dll, std::int32_t handle, std::shared_ptr<SharedReader> reader,
                       bool reject_standard, bool reject_extended)
    : dll_(std::move(dll)),
      primary_{handle, nullptr},
      reader_(std::move(reader)),
      reject_standard_(reject_standard),
      reject_extended_(reject_extended) {}

CanChannel::~CanChannel() {
    {
        std::lock_guard lock(bus_mutex_);
        if (auto off = bus_off_locked(); !off) {
            NEMBRA_LOG_ERROR(
                kTrelixLogTarget,
                "Failed to take the CAN channel off the bus while releasing it: ", off.error().debug());
        }
    }
    // The last channel on the shared read handle closes it.
    reader_.reset();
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
    std::lock_guard lock(bus_mutex_);
    if (bus_.subscription) return fail(setting_refused());
    bus_.local_echo = on;
    return {};
}

Result<void, TrelixError> CanChannel::set_local_tx_ack(bool) {
    // The shared read handle writes nothing, so acknowledgements of its own frames never come, whatever the
    // setting: only the refusal while on bus is left of it.
    std::lock_guard lock(bus_mutex_);
    if (bus_.subscription) return fail(setting_refused());
    return {};
}

TrelixError CanChannel::setting_refused() {
    return TrelixError{kStatusReadThreadRunning, "Can't change setting while read thread is running"};
}

Result<void, TrelixError> CanChannel::bus_on(std::shared_ptr<CanEventSink> sink) {
    std::lock_guard bus_lock(bus_mutex_);
    if (bus_.subscription) {
        return fail(TrelixError{kStatusReadThreadRunning, "The CAN channel is already on bus"});
    }
    // One lock at a time below the bus mutex: the read thread may be in a sink that waits for a writer
    // holding the primary-handle mutex.
    {
        std::lock_guard lock(primary_mutex_);
        if (std::int32_t status = dll_.canBusOn(primary_.handle); status != TRELIX_OK) {
            return fail(driver_error(dll_, status));
        }
    }
    auto subscription = std::make_shared<Subscription>(
        sink, SubscriberFilter{reject_standard_, reject_extended_, !bus_.local_echo});
    if (auto subscribed = reader_->subscribe(subscription); !subscribed) {
        std::lock_guard lock(primary_mutex_);
        dll_.canBusOff(primary_.handle);
        return subscribed;
    }
    bus_.subscription = std::move(subscription);
    std::lock_guard lock(primary_mutex_);
    primary_.sink = std::move(sink);
    return {};
}

Result<void, TrelixError> CanChannel::bus_off() {
    std::lock_guard lock(bus_mutex_);
    return bus_off_locked();
}

Result<void, TrelixError> CanChannel::bus_off_locked() {
    {
        // Writes from here on hand their outcome to nobody, and write_confirmed refuses.
        std::lock_guard lock(primary_mutex_);
        primary_.sink.reset();
    }
    // Without the primary-handle mutex: the read thread may be in the sink, waiting for a lock that a
    // writer holds while it writes.
    Result<void, TrelixError> reader_off;
    if (bus_.subscription) {
        reader_off = reader_->unsubscribe(bus_.subscription);
        bus_.subscription.reset();
        NEMBRA_LOG_INFO(kTrelixLogTarget, "Terminating CAN read_loop.");
    } else {
        reader_off = reader_->off_bus_unless_used();
    }
    if (!reader_off) return reader_off;
    std::lock_guard lock(primary_mutex_);
    const std::int32_t status = dll_.canBusOff(primary_.handle);
    // The frames still queued unsent are dropped, and their echoes never come. Some of those counted may
    // have gone out since: the count then errs low, which only makes writers wait less.
    reader_->echoes().withdraw(std::exchange(primary_.unconfirmed_echoes, 0));
    if (status != TRELIX_OK) return fail(driver_error(dll_, status));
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

void CanChannel::report(const std::shared_ptr<CanEventSink>& sink, CanChannelEvent::Kind kind,
                        std::uint32_t tx_tag, std::uint32_t id, std::span<const std::uint8_t> data,
                        std::uint32_t flags, std::uint64_t timestamp) {
    if (!sink) return;
    const CanChannelEvent event{kind, tx_tag, id, FrameData(data), flags, timestamp};
    (void)sink->take(std::span<const CanChannelEvent>(&event, 1));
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
    // The outcome goes to the sink once the primary-handle mutex is released; the writer's outcomes keep
    // the order of its writes.
    std::shared_ptr<CanEventSink> sink;
    CanChannelEvent::Kind kind = CanChannelEvent::Kind::TxConfirmed;
    std::uint64_t timestamp = 0;
    Result<void, TrelixWriteError> result;
    {
        std::lock_guard lock(primary_mutex_);
        if (rejects(flags) || !writable(id, data)) return fail(refuse(primary_));

        // The echo of a tagged frame counts in the writers' flow control: while on bus, the shared read
        // handle reads it whatever this channel's echo setting.
        const bool echo_due = tx_tag && primary_.sink;
        if (echo_due) reader_->echoes().expect_one();
        std::int32_t status = dll_.canWrite(primary_.handle, static_cast<std::int32_t>(id), data.data(),
                                            static_cast<std::uint32_t>(data.size()), flags);
        if (status != TRELIX_OK) {
            if (echo_due) reader_->echoes().withdraw_one();
            timestamp = read_timer(primary_);
            kind = CanChannelEvent::Kind::TxFailed;
            result = fail(TrelixWriteError{get_error_text(dll_, status), status, timestamp});
        } else {
            if (!tx_tag) return {};
            // A failed confirmation is reported only through the event; the frame was accepted.
            status = dll_.canWriteSync(primary_.handle, kWriteSyncTimeoutMs);
            timestamp = read_timer(primary_);
            if (status != TRELIX_OK) kind = CanChannelEvent::Kind::TxFailed;
            if (echo_due) {
                // A confirmation covers every frame written before this one too.
                primary_.unconfirmed_echoes = status == TRELIX_OK ? 0 : primary_.unconfirmed_echoes + 1;
            }
        }
        if (tx_tag) sink = primary_.sink;
    }
    if (tx_tag) report(sink, kind, *tx_tag, id, data, flags, timestamp);
    return result;
}

Result<std::uint64_t, TrelixWriteError> CanChannel::write_confirmed(std::uint32_t id,
                                                                    std::span<const std::uint8_t> data,
                                                                    std::uint32_t flags,
                                                                    const std::function<void()>& taken) {
    std::lock_guard lock(primary_mutex_);
    if (!primary_.sink) {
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
    EchoBacklog& echoes = reader_->echoes();
    const std::size_t backlog = echoes.outstanding();
    if (backlog <= kBacklogLowWater) receivers_stuck_.store(false, std::memory_order_relaxed);
    if (backlog <= kBacklogHighWater || receivers_stuck_.load(std::memory_order_relaxed)) return;
    // The echoes still in the driver, which the read thread takes in turn (a bus off ends this wait). The
    // wait holds no lock: other writers, the channel's own threads and a bus off go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kBacklogWaitLimit;
    const bool came_down = echoes.wait_for_at_most(kBacklogLowWater, deadline);
    if (!came_down && !receivers_stuck_.exchange(true, std::memory_order_relaxed)) {
        NEMBRA_LOG_WARN(kTrelixLogTarget, "CAN event receivers did not catch up within ",
                        kBacklogWaitLimit.count(), " ms (", echoes.outstanding(),
                        " events behind); tagged writes go on without waiting for them");
    }
}

Result<std::uint64_t, TrelixWriteError> CanChannel::write_wait(std::uint32_t id,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint32_t flags,
                                                               std::optional<std::uint32_t> tx_tag,
                                                               std::uint32_t timeout_ms) {
    std::shared_ptr<CanEventSink> sink;
    std::int32_t status = TRELIX_OK;
    std::uint64_t timestamp = 0;
    {
        std::lock_guard lock(primary_mutex_);
        if (rejects(flags) || !writable(id, data)) return fail(refuse(primary_));
        status = dll_.canWriteWait(primary_.handle, static_cast<std::int32_t>(id), data.data(),
                                   static_cast<std::uint32_t>(data.size()), flags, timeout_ms);
        timestamp = read_timer(primary_);
        if (tx_tag) sink = primary_.sink;
    }
    if (status != TRELIX_OK) {
        if (tx_tag) report(sink, CanChannelEvent::Kind::TxFailed, *tx_tag, id, data, flags, timestamp);
        return fail(TrelixWriteError{get_error_text(dll_, status), status, timestamp});
    }
    if (tx_tag) report(sink, CanChannelEvent::Kind::TxConfirmed, *tx_tag, id, data, flags, timestamp);
    return timestamp;
}

}  // namespace nembra::trelix
