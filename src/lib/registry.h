#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "j1939_channel/j1939_channel.h"
#include "lib/callbacks.h"
#include "lib/event_reader.h"
#include "lib/notifier_thread.h"

namespace nembra {

// One registry entry: a channel engine and how its events reach the application. Entry points look it up
// under the registry lock and use it after releasing that lock, through their own reference, so that no
// wait of one channel (a driver's write wait, joining threads, callbacks) holds up calls on other channels.
struct J1939ChannelInfo {
    explicit J1939ChannelInfo(std::unique_ptr<J1939Channel> engine) : channel(std::move(engine)) {}
    J1939ChannelInfo(const J1939ChannelInfo&) = delete;
    J1939ChannelInfo& operator=(const J1939ChannelInfo&) = delete;
    // Releases the channel first, then the notifier thread (see finish_notifier), then the receiver.
    ~J1939ChannelInfo();

    // Never replaced. The engine orders the calls made on it by itself.
    std::shared_ptr<J1939Channel> channel;
    // Orders opening, closing, registering and destroying of this channel, and guards the fields below.
    // It is held only for such a step, never while waiting for the notifier thread or a callback.
    std::mutex mutex;
    // Set when the channel was destroyed: the entry has left the registry, and a call that found it before
    // treats it as unknown.
    std::atomic<bool> removed{false};
    // Present only while the channel is open without callbacks.
    std::shared_ptr<EventReader> event_receiver;
    Callbacks callbacks;
    // Running while the channel is open with callbacks.
    NotifierThread notifier_thread;
    // Held by a notifier thread while it calls a callback, so that the callbacks of one channel never run
    // at the same time, not even while a callback that closed and reopened its channel is still running.
    std::shared_ptr<std::mutex> delivery = std::make_shared<std::mutex>();
};

// The process-wide registry: channel handle to entry, guarded by one mutex that is held only to look up,
// enter or remove an entry.
struct Registry {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<J1939ChannelInfo>> entries;
};

// The registry, created on first use and never destroyed, so that channels an application leaves open at
// exit are never torn down while their threads still run.
Registry& channel_registry();

// Enters `entry` under `handle`, with the registry lock held. False when the handle is taken; `entry` is then
// left with the caller, who releases it (and its channel) after the lock.
bool add_channel_locked(Registry& registry, std::uint32_t handle, std::shared_ptr<J1939ChannelInfo>& entry);

// The entry of `handle`, or null.
std::shared_ptr<J1939ChannelInfo> find_channel(std::uint32_t handle);

}  // namespace nembra
