#pragma once

#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"

namespace nembra {

// What calls of an engine produced, in the order they produced it. The engines never send anything
// themselves: they append here, and the loop that made the call passes it on, so that the receive work
// and the transmit thread are the only writers of the application's queue, and what the application sees
// comes in the order in which the calls were made.
struct EngineOutbox {
    std::vector<J1939Event> events;   // for the application
    std::vector<J1939TxItem> frames;  // for the transmit thread, each at its send_at
    // The engine's timer step is wanted no later than this instant (the transport protocol's timeouts).
    std::optional<Instant> wake_at;

    void wake_by(Instant at) {
        if (!wake_at || at < *wake_at) wake_at = at;
    }
    // Appends what `other` holds after what this one holds, and empties `other`.
    void take(EngineOutbox& other) {
        for (auto& event : other.events) events.push_back(std::move(event));
        for (auto& frame : other.frames) frames.push_back(std::move(frame));
        if (other.wake_at) wake_by(*other.wake_at);
        other.clear();
    }
    bool empty() const { return events.empty() && frames.empty() && !wake_at; }
    // Empties it, keeping the vectors' memory for the next call.
    void clear() {
        events.clear();
        frames.clear();
        wake_at.reset();
    }
};

}  // namespace nembra
