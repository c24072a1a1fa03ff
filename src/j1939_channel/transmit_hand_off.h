#pragma once

#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_repeats.h"
#include "base/log_targets.h"
#include "internal_types/j1939_channel_event.h"

namespace nembra {

// Hands frames an engine produced to the transmit thread, in order. Peers cause most of them (answers to
// requests and claims, the transport protocol's frames) and must not make the queue grow without bound:
// while kTransmitQueueBound events wait, a frame is refused with a log line, each repeat within a second
// only counted by `refusals`. False when the transmit thread is gone. Leaves `frames` empty.
inline bool hand_frames_to_transmit_thread(ChannelEventSender& queue, std::vector<J1939TxItem>& frames,
                                           log::RepeatFilter& refusals) {
    bool open = true;
    for (J1939TxItem& frame : frames) {
        if (!open) break;
        switch (queue.send_within(Transmit{std::move(frame)}, kTransmitQueueBound)) {
            case sync::SendStatus::Sent:
                break;
            case sync::SendStatus::Full:
                NEMBRA_LOG_REPEATS_ERROR(refusals, kChannelLogTarget, "Transmit queue full (",
                                         kTransmitQueueBound, " events), frame not sent");
                break;
            case sync::SendStatus::Closed:
                open = false;
                break;
        }
    }
    frames.clear();
    return open;
}

// Asks the transmit thread for the transport protocol's timeout step at `at` at the latest. False when the
// transmit thread is gone.
inline bool request_tp_timeout(ChannelEventSender& queue, const std::optional<Instant>& at) {
    return !at || queue.send(TpScheduleTimeout{*at});
}

}  // namespace nembra
