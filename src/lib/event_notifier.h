#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "lib/registry.h"
#include "nembra.h"

namespace nembra {

// The identifier record of the C interface for an engine message.
j1939_id to_c_id(const J1939Message& message);

// The notifier thread's body: calls the callbacks for every event of `receiver`, in queue order and each
// with `delivery` held, until the queue disconnects (the channel closed). It uses only what it is handed,
// never the registry entry, so it may outlive the entry.
void event_notifier_loop(std::uint32_t handle, Callbacks callbacks, AppEventReceiver receiver,
                         std::shared_ptr<std::mutex> delivery);

// Waits for a notifier thread of a closed channel to end, unless the calling thread is inside one of that
// channel's callbacks (a close or destroy from a callback): waiting there could wait for itself, or for a
// newer notifier of the channel that waits for this callback to return. Such a notifier is let go; it ends
// by itself once its queue is drained and touches nothing of the entry.
void finish_notifier(std::thread notifier, const std::mutex& delivery);

}  // namespace nembra
