#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync/stop_signal.h"
#include "can/echo_backlog.h"
#include "can/subscriber_list.h"
#include "can/trelix_dll.h"
#include "can/trelix_error.h"

namespace nembra::trelix {

// Name of the read thread (Linux shows its first 15 characters).
inline constexpr const char* kReadThreadName = "trelix_read_thread";
// Priority of the read thread on the 0..99 scale.
inline constexpr int kReadThreadPriority = 80;
// The wrapper's status when the read thread cannot start (its generic failure, as for invalid arguments).
inline constexpr std::int32_t kStatusThreadStartFailed = kStatusInvalidParameter;

// The flags of canOpenChannel for a handle with `access` (TRELIX_OPEN_REQUIRE_INIT_ACCESS or
// TRELIX_OPEN_NO_INIT_ACCESS).
std::int32_t open_flags(std::uint8_t fd_mode, bool accept_virtual, std::int32_t access);

// What makes two read handles alike: the CAN channel and the settings its read handle is opened with. The
// driver (one per process) is implied.
struct ReaderKey {
    std::int32_t channel = 0;
    std::uint8_t fd_mode = 0;
    bool accept_virtual = false;
    std::uint32_t timer_setting = 0;

    auto operator<=>(const ReaderKey&) const = default;
};

// One read handle of a CAN channel and its read thread, shared by all CanChannels of the process that open
// that CAN channel alike: every frame on the bus is read once per process, not once per channel, and the
// read thread hands each batch to every channel on bus (the subscribers). The handle has local echoes and
// transmit acknowledgements on: since it never writes, it gets the frames of every other handle on its CAN
// channel as local echoes, the frames of other CAN channels as written, and no acknowledgement; a subscriber
// that wants no echoes has them filtered out.
//
// The handle goes on bus and the thread starts with the first subscriber; the last one out stops and joins
// the thread and takes the handle off the bus. The handle is closed when the last CanChannel lets go of it.
//
// Locks: a channel's bus mutex, then the reader's lifecycle mutex; the subscriber list's mutexes are leaves.
// A subscriber leaves without the lifecycle mutex, so that its wait for a batch in its own sink keeps no
// other channel from coming or going.
class SharedReader {
  public:
    // The process's reader for `key`, opened and configured (timer scale, echoes and acknowledgements on)
    // if there is none. The caller holds the driver slot's mutex; `dll` is the process's table.
    static Result<std::shared_ptr<SharedReader>, TrelixError> acquire(const TrelixDll& dll,
                                                                      const ReaderKey& key,
                                                                      std::shared_ptr<const Clock> clock);

    // Closes the handle (nothing subscribes any more; the thread is stopped); a failure is logged.
    ~SharedReader();
    SharedReader(const SharedReader&) = delete;
    SharedReader& operator=(const SharedReader&) = delete;

    // Adds `subscription`; the first one puts the handle on bus and starts the read thread. On failure
    // nothing is added and nothing runs.
    Result<void, TrelixError> subscribe(const std::shared_ptr<Subscription>& subscription);
    // Removes `subscription` (returns once the read thread will never call its sink again); the last one
    // out stops the thread and takes the handle off the bus, whose failure it returns.
    Result<void, TrelixError> unsubscribe(const std::shared_ptr<Subscription>& subscription);
    // For a bus off of a channel that was not on bus: takes the handle off the bus again if nobody is on it.
    Result<void, TrelixError> off_bus_unless_used();

    // The local echoes the read thread has still to read, counted by the writers of every subscriber.
    EchoBacklog& echoes() { return echoes_; }

  private:
    SharedReader(TrelixDll dll, std::int32_t handle, const ReaderKey& key,
                 std::shared_ptr<const Clock> clock);

    const TrelixDll dll_;
    const std::int32_t handle_;
    const ReaderKey key_;
    const std::shared_ptr<const Clock> clock_;
    // Guards the subscriber count and the thread: first on, last off.
    std::mutex lifecycle_mutex_;
    std::size_t subscribed_ = 0;
    std::optional<sync::StopSender> stop_;
    std::optional<std::thread> thread_;
    SubscriberList subscribers_;
    EchoBacklog echoes_;
};

}  // namespace nembra::trelix
