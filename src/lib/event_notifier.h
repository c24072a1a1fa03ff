#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "lib/callbacks.h"
#include "lib/notifier_thread.h"
#include "nembra.h"

namespace nembra {

// The identifier record of the C interface for an engine message.
j1939_id to_c_id(const J1939Message& message);

// Starts the notifier thread of an opening of channel `handle`: it calls the callbacks for every event of
// `receiver`, in queue order and each with `delivery` held, until the queue disconnects (the channel
// closed) or it is let go. It uses only what it is handed, never the registry entry, so it may outlive the
// entry. Throws when the thread cannot be started.
NotifierThread start_notifier(std::uint32_t handle, const Callbacks& callbacks, AppEventReceiver receiver,
                              std::shared_ptr<std::mutex> delivery);

// Ends the notifier thread of a closed channel (`notifier` may be empty). From any thread but one inside a
// callback of this channel, it waits until the thread has delivered every event queued before the close,
// and then until no callback of the channel runs any more, also one of an earlier notifier that a close
// from inside a callback let go. From inside a callback (a close or destroy from a callback) waiting could
// wait for the calling thread itself, or for a newer notifier that waits for this callback to return;
// there the thread is let go instead: it calls no callback after the current one returns, drops what is
// still queued and ends by itself.
void finish_notifier(NotifierThread notifier, std::mutex& delivery);

}  // namespace nembra
