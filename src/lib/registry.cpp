/*
 * Keeps the process-wide map from handle to channel entry; a lookup holds the registry lock only
 * to copy out a shared reference, which keeps the entry alive after it is removed.
 */
#include "lib/registry.h"

#include "lib/event_notifier.h"

namespace nembra {

Registry& channel_registry() {
    static Registry* const registry = new Registry;
    return *registry;
}

bool add_channel_locked(Registry& registry, std::uint32_t handle, std::shared_ptr<J1939ChannelInfo>& entry) {
    // try_emplace does not move from `entry` when the handle is taken, so the entry stays with the
    // caller.
    return registry.entries.try_emplace(handle, std::move(entry)).second;
}

std::shared_ptr<J1939ChannelInfo> find_channel(std::uint32_t handle) {
    Registry& registry = channel_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(handle);
    return found == registry.entries.end() ? nullptr : found->second;
}

J1939ChannelInfo::~J1939ChannelInfo() {
    channel.reset();
    if (delivery) finish_notifier(std::move(notifier_thread), *delivery);
    if (event_receiver) event_receiver->retire();
    event_receiver.reset();
}

}  // namespace nembra
