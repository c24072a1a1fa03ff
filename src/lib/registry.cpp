#include "lib/registry.h"

#include "lib/event_notifier.h"

namespace nembra {

std::atomic<std::uint32_t> NEXT_HANDLE{1};
SetOnce<SharedDataManager> AC_SHARED_DATA;

Registry& HANDLES() {
    static Registry* const registry = new Registry;
    return *registry;
}

std::uint32_t next_local_handle() {
    std::uint32_t handle = NEXT_HANDLE.fetch_add(1);
    // After 2^32 channels the counter wraps; 0 is never a handle.
    while (handle == 0) handle = NEXT_HANDLE.fetch_add(1);
    return handle;
}

bool add_channel(std::uint32_t handle, J1939ChannelInfo entry) {
    Registry& registry = HANDLES();
    std::lock_guard lock(registry.mutex);
    // On a collision `entry` is left untouched and released with the channel after the lock.
    return registry.entries.try_emplace(handle, std::move(entry)).second;
}

bool EventReader::begin_turn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return !busy_; };
    if (deadline) {
        if (!turn_ended_.wait_until(lock, *deadline, free)) return false;
    } else {
        turn_ended_.wait(lock, free);
    }
    busy_ = true;
    return true;
}

void EventReader::end_turn() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    turn_ended_.notify_one();
}

J1939ChannelInfo::~J1939ChannelInfo() {
    channel.reset();
    if (delivery) finish_notifier(std::move(notifier_thread), *delivery);
    event_receiver.reset();
}

}  // namespace nembra
