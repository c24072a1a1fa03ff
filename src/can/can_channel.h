#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "can/can_channel_event.h"
#include "can/can_event_sink.h"
#include "can/shared_reader.h"
#include "can/subscriber_list.h"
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

// One opened CAN channel of the driver: its own primary handle for configuration, bus on/off and writes,
// and the read handle that it shares with every channel of the process opened alike on the same CAN
// channel (`SharedReader`), whose read thread hands received frames, as writes with a tag hand their
// outcome, as CanChannelEvents to the sink given at bus on. The shared handle reads the frames of every
// other handle on the CAN channel as local echoes; a channel whose local echo is off has them filtered out,
// so each channel's sink gets what a read handle of its own would have given it.
//
// Locks: the bus mutex (bus on, bus off, settings) before the shared reader's and the primary-handle mutex.
// The read thread calls the sink holding no lock; the sink may wait for a writer (of engine frames) that
// holds the primary-handle mutex meanwhile, so writers call the sink with no lock of the channel held, and
// bus off waits for a batch in its sink holding only the bus mutex.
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
    // Whether the sink gets local echoes (frames that other handles of the CAN channel, this channel's
    // primary handle among them, wrote), and acknowledgements of the read handle's own frames (it writes
    // none). Only while off bus; refused with kStatusReadThreadRunning while on bus.
    Result<void, TrelixError> set_local_tx_echo(bool on);
    Result<void, TrelixError> set_local_tx_ack(bool on);

    // Puts the primary handle on the bus and subscribes `sink` to the shared read handle (the first
    // subscriber puts it on bus and starts its read thread). Refused with kStatusReadThreadRunning, without
    // calling the driver, while on bus; on failure the primary handle is off the bus again.
    Result<void, TrelixError> bus_on(std::shared_ptr<CanEventSink> sink);
    // Unsubscribes and lets go of the sink (the last subscriber stops the read thread and takes the shared
    // handle off the bus), then takes the primary handle off the bus. Once it returns, the read thread hands
    // the sink nothing more; a tagged write that ran alongside may still hand it its outcome. Calls the
    // driver even when the channel is not on bus (the shared handle only when nobody is on it).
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
    // channel's own threads): returns at once while the shared read thread has at most kBacklogHighWater
    // local echoes (of all its subscribers' writes) still to read; else waits until it is back at
    // kBacklogLowWater, for at most kBacklogWaitLimit. A wait that runs out is logged, and later calls return
    // at once until the read thread has caught up.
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
        // Tagged frames whose echo was counted but whose transmission the driver has not confirmed since
        // it last confirmed all of them: what a bus off may drop unsent.
        std::uint64_t unconfirmed_echoes = 0;
    };
    // What the bus mutex guards.
    struct BusState {
        std::shared_ptr<Subscription> subscription;  // present while on bus
        bool local_echo = false;
    };

    CanChannel(TrelixDll dll, std::int32_t handle, std::shared_ptr<SharedReader> reader, bool reject_standard,
               bool reject_extended);

    // A setting's refusal while on bus.
    static TrelixError setting_refused();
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
    // Serialises bus on, bus off and the settings, which wait for the read thread without the
    // primary-handle mutex.
    std::mutex bus_mutex_;
    BusState bus_;
    std::mutex primary_mutex_;
    Primary primary_;
    // Shared with the other channels opened alike; let go of after bus off, before the primary handle closes.
    std::shared_ptr<SharedReader> reader_;
    const bool reject_standard_;
    const bool reject_extended_;
    // Whether a flow-control wait ran out since the read thread last caught up.
    std::atomic<bool> receivers_stuck_{false};
};

}  // namespace nembra::trelix
