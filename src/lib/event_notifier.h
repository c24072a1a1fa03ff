#pragma once

#include <cstdint>

#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "lib/registry.h"
#include "nembra.h"

namespace nembra {

// The identifier record of the C interface for an engine message.
j1939_id to_c_id(const J1939Message& message);

// The notifier thread's body: calls the callbacks for every event of `receiver`, one at a time and in queue
// order, until the queue disconnects (the channel closed). It uses only what it is handed, never the
// registry entry, so it may outlive the entry.
void event_notifier_loop(std::uint32_t handle, Callbacks callbacks, AppEventReceiver receiver);

}  // namespace nembra
