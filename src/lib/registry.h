#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal_types/j1939_event.h"
#include "j1939_channel/j1939_channel.h"
#include "nembra.h"

namespace nembra {

// The receiving end of an open channel's event queue as j1939_read uses it. It is shared so that a reader
// waits on it without holding the registry lock. Closing the channel drops every sender of the queue, which
// wakes a waiting reader with "disconnected". Readers of one handle take turns.
class EventReader {
  public:
    explicit EventReader(AppEventReceiver events) : receiver(std::move(events)) {}

    // Waits for this reader's turn until `deadline` (without limit when there is none); false when the
    // deadline passed first. A successful call is paired with end_turn().
    bool begin_turn(std::optional<std::chrono::steady_clock::time_point> deadline);
    void end_turn();

    AppEventReceiver receiver;

  private:
    std::mutex mutex_;
    std::condition_variable turn_ended_;
    bool busy_ = false;
};

// The callbacks of a channel and the context passed back to them; a copy goes to the notifier thread.
struct Callbacks {
    j1939_rx_callback rx_callback = nullptr;
    j1939_tx_callback tx_callback = nullptr;
    j1939_address_callback address_callback = nullptr;
    void* context = nullptr;

    bool any() const {
        return rx_callback != nullptr || tx_callback != nullptr || address_callback != nullptr;
    }
};

// The notifier thread of one opening of a channel.
struct NotifierThread {
    std::thread thread;
    // Set when a callback of the channel closed it: the thread calls no callback any more and ends.
    std::shared_ptr<std::atomic<bool>> let_go = std::make_shared<std::atomic<bool>>(false);
};

// One registry entry: a channel engine and how its events reach the application.
struct J1939ChannelInfo {
    explicit J1939ChannelInfo(std::unique_ptr<J1939Channel> engine) : channel(std::move(engine)) {}
    J1939ChannelInfo(J1939ChannelInfo&&) = default;
    J1939ChannelInfo& operator=(J1939ChannelInfo&&) = delete;
    // Releases the channel first, then the notifier thread (see finish_notifier), then the receiver.
    ~J1939ChannelInfo();

    std::unique_ptr<J1939Channel> channel;
    // Present only while the channel is open without callbacks.
    std::shared_ptr<EventReader> event_receiver;
    Callbacks callbacks;
    // Running while the channel is open with callbacks.
    NotifierThread notifier_thread;
    // Held by a notifier thread while it calls a callback, so that the callbacks of one channel never run
    // at the same time, not even while a callback that closed and reopened its channel is still running.
    std::shared_ptr<std::mutex> delivery = std::make_shared<std::mutex>();
};

// The process-wide registry: channel handle to entry, guarded by one mutex.
struct Registry {
    std::mutex mutex;
    std::map<std::uint32_t, J1939ChannelInfo> entries;
};

// The registry, created on first use and never destroyed, so that channels an application leaves open at
// exit are never torn down while their threads still run.
Registry& HANDLES();

// The next local channel handle: 1, 2, 3 ... never reused within the process and never 0.
extern std::atomic<std::uint32_t> NEXT_HANDLE;
std::uint32_t next_local_handle();

class SharedDataManager;

// A reference that is set at most once and then kept for the life of the process.
template <class T>
class SetOnce {
  public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // False, leaving the first value in place, when it is already set.
    bool set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

// The cross-process shared data the process switched to with j1939_configure_shared_address_table. While
// it is unset, handles come from NEXT_HANDLE and channels keep their address claims locally.
extern SetOnce<SharedDataManager> AC_SHARED_DATA;

// Enters `entry` under `handle`. False (and the entry, with its channel, released) when the handle is taken.
bool add_channel(std::uint32_t handle, J1939ChannelInfo entry);

}  // namespace nembra
