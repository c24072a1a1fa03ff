#include "lib/registry.h"

#include "lib/event_notifier.h"

namespace nembra {

Registry& HANDLES() {
    static Registry* const registry = new Registry;
    return *registry;
}

bool add_channel(std::uint32_t handle, J1939ChannelInfo entry) {
    Registry& registry = HANDLES();
    std::lock_guard lock(registry.mutex);
    // On a collision `entry` is left untouched and released with the channel after the lock.
    return registry.entries.try_emplace(handle, std::move(entry)).second;
}

J1939ChannelInfo::~J1939ChannelInfo() {
    channel.reset();
    if (delivery) finish_notifier(std::move(notifier_thread), *delivery);
    event_receiver.reset();
}

}  // namespace nembra
