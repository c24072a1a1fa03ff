#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "j1939_channel/j1939_channel.h"
#include "lib/callbacks.h"
#include "lib/event_reader.h"
#include "lib/notifier_thread.h"

namespace nembra {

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

// Enters `entry` under `handle`, with the registry lock held. False when the handle is taken; `entry` is then
// left with the caller, who releases it (and its channel) after the lock.
bool add_channel_locked(Registry& registry, std::uint32_t handle, J1939ChannelInfo& entry);

}  // namespace nembra
