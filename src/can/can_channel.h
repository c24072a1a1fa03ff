#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync/stop_signal.h"
#include "can/can_channel_event.h"
#include "can/can_event_sink.h"
#include "can/echo_backlog.h"
#include "can/trelix_dll.h"
#include "can/trelix_error.h"

namespace nembra::trelix {

// Write-side flow control of tagged writes (wait_for_receivers): an application's writer waits once the
// read thread has more than the high-water mark of local echoes still to read, until it is back at the
// low-water mark, so that a writer as fast as it can be never overruns the driver's receive buffer with its
// own echoes. A wait ends after the limit whatever the backlog; writes then go on without waiting until the
// read thread caught up once.
inline constexpr std::size_t kBacklogHighWater = 2500;
inline constexpr std::size_t kBacklogLowWater = 1000;
inline constexpr std::chrono::milliseconds kBacklogWaitLimit{500};
// Name of the read thread (Linux shows its first 15 characters).
inline constexpr const char* kReadThreadName = "trelix_read_thread";
// Priority of the read thread on the 0..99 scale.
inline constexpr int kReadThreadPriority = 80;

// One opened CAN channel of the driver, with two handles on it: the primary handle for configuration,
// bus on/off and writes, and the read handle that only the channel's read thread uses. While on bus, the
// read thread hands received frames, and writes with a tag hand their outcome, as CanChannelEvents to the
// sink given at bus on.
//
// Locks: the bus mutex (bus on, bus off) before either handle's mutex; the primary-handle and read-handle
// mutexes are never held together. The read thread holds the read-handle mutex for its whole life, also
// while it calls the sink, which may wait for a writer (of engine frames) that holds the primary-handle
// mutex meanwhile; so writers call the sink with no lock of the channel held, and bus off joins the read
// thread holding only the bus mutex.
class CanChannel {
  public:
    // Opens both handles on CAN channel `channel` and sets their timer scale to `timer_setting`
    // microseconds per tick. `no_init_access` opens the primary handle without the right to set bus
    // parameters; the read handle never has it. `reject_standard` / `reject_extended` make the channel
    // refuse to write and drop on read frames with an 11-bit / a 29-bit identifier. `clock` paces the read
    // thread's log lines.
    static Result<std::unique_ptr<CanChannel>, TrelixError> open(
        std::int32_t channel, std::uint8_t fd_mode, bool accept_virtual, bool no_init_access,
        bool reject_standard, bool reject_extended, std::uint32_t timer_setting,
        std::shared_ptr<const Clock> clock = steady_clock());

    // Takes the channel off the bus, then closes the read handle and the primary handle; failures are
    // logged.
    ~CanChannel();
    CanChannel(const CanChannel&) = delete;
    CanChannel& operator=(const CanChannel&) = delete;

    // Sets the bit rate by its code, -1 (1 Mbit/s) to -9. The driver answering that the parameters were
    // already set counts as success.
    Result<void, TrelixError> set_bus_params(std::int32_t bit_rate_code);
    // Echo of frames sent on the primary handle to the read handle, and acknowledgement of the read
    // handle's own frames. Only while off bus.
    Result<void, TrelixError> set_local_tx_echo(bool on);
    Result<void, TrelixError> set_local_tx_ack(bool on);

    // Puts both handles on the bus and starts the read thread, which hands what it reads to `sink`. Refused
    // with kStatusReadThreadRunning, without calling the driver, while on bus.
    Result<void, TrelixError> bus_on(std::shared_ptr<CanEventSink> sink);
    // Stops and joins the read thread, lets go of the sink and takes both handles off the bus (read handle
    // first). Once it returns, the read thread hands the sink nothing more; a tagged write that ran
    // alongside may still hand it its outcome. Calls the driver even when the channel is not on bus.
    Result<void, TrelixError> bus_off();

    // Writes one frame without waiting for it to go out. With `tx_tag`, waits up to 50 ms for the
    // transmission and hands TxConfirmed or TxFailed to the sink; a failed confirmation does not fail the
    // write.
    Result<void, TrelixWriteError> write(std::uint32_t id, std::span<const std::uint8_t> data,
                                         std::uint32_t flags, std::optional<std::uint32_t> tx_tag);
    // Writes one frame for a caller that takes its transmit outcome itself, which the sink never sees: calls
    // `taken` once the driver took or refused the frame, then waits up to 50 ms for the transmission.
    // Yields the timer after it; fails when the frame was refused or its transmission failed, and with
    // kStatusNotOnBus, without calling the driver, while the channel is off the bus (being closed), where
    // the outcome of a write concerns nobody.
    Result<std::uint64_t, TrelixWriteError> write_confirmed(std::uint32_t id,
                                                            std::span<const std::uint8_t> data,
                                                            std::uint32_t flags,
                                                            const std::function<void()>& taken);
    // Flow control for a writer that may wait (an application's thread, never the read thread or a
    // channel's own threads): returns at once while the read thread has at most kBacklogHighWater local
    // echoes still to read; else waits until it is back at kBacklogLowWater, for at most kBacklogWaitLimit.
    // A wait that runs out is logged, and later calls return at once until the read thread has caught up.
    void wait_for_receivers();
    // Writes one frame and waits up to `timeout_ms` for it to go out; returns the driver's timer after it.
    // With `tx_tag`, hands TxConfirmed or TxFailed to the sink.
    Result<std::uint64_t, TrelixWriteError> write_wait(std::uint32_t id, std::span<const std::uint8_t> data,
                                                       std::uint32_t flags,
                                                       std::optional<std::uint32_t> tx_tag,
                                                       std::uint32_t timeout_ms);

  private:
    // What the primary-handle mutex guards.
    struct Primary {
        std::int32_t handle;
        std::shared_ptr<CanEventSink> sink;  // present from bus on to bus off
    };
    // The read thread and its stop signal, present while it runs; guarded by the bus mutex.
    struct Reader {
        std::optional<sync::StopSender> stop_signal;
        std::optional<std::thread> thread;
    };
    // What the read-handle mutex guards; the read thread holds it while it runs.
    struct ReadHandle {
        std::mutex mutex;
        std::int32_t handle;
    };

    CanChannel(TrelixDll dll, std::int32_t handle, std::int32_t read_handle, bool reject_standard,
               bool reject_extended, std::shared_ptr<const Clock> clock);

    Result<void, TrelixError> set_read_handle_io_ctl(std::uint32_t code, bool on);
    // Bus off with the bus mutex held.
    Result<void, TrelixError> bus_off_locked();
    bool rejects(std::uint32_t flags) const;
    // Refusal of a frame the channel cannot write, with the timer read now.
    TrelixWriteError refuse(const Primary& primary) const;
    // The timer of the primary handle; 0 when it cannot be read.
    std::uint64_t read_timer(const Primary& primary) const;
    // Hands the outcome of a tagged write to `sink`, if any; the caller holds no lock of the channel.
    static void report(const std::shared_ptr<CanEventSink>& sink, CanChannelEvent::Kind kind,
                       std::uint32_t tx_tag, std::uint32_t id, std::span<const std::uint8_t> data,
                       std::uint32_t flags, std::uint64_t timestamp);

    const TrelixDll dll_;
    // Serialises bus on and bus off, which join the read thread without the primary-handle mutex.
    std::mutex bus_mutex_;
    Reader reader_;
    std::mutex primary_mutex_;
    Primary primary_;
    ReadHandle read_handle_;
    const bool reject_standard_;
    const bool reject_extended_;
    const std::shared_ptr<const Clock> clock_;
    // Whether a flow-control wait ran out since the read thread last caught up.
    std::atomic<bool> receivers_stuck_{false};
    // Whether the read handle gets local echoes, and the echoes it has still to read.
    std::atomic<bool> local_echo_{false};
    EchoBacklog echoes_;
};

// True when `flags` mark a frame with a 29-bit identifier.
inline bool is_extended(std::uint32_t flags) {
    return (flags & TRELIX_MSG_EXT) != 0;
}

}  // namespace nembra::trelix
