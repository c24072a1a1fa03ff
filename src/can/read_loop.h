#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/sync/stop_signal.h"
#include "can/echo_backlog.h"
#include "can/subscriber_list.h"
#include "can/trelix_dll.h"

namespace nembra::trelix {

// How long one read waits for a frame; the stop signal is checked after each read.
inline constexpr std::uint32_t kReadTimeoutMs = 50;
// Most frames taken from the driver before they are handed to the subscribers together.
inline constexpr std::size_t kReadBatchLimit = 256;
// Pause after a read error, so that a driver failing at once every time (an unplugged device) does not keep
// the raised-priority thread spinning.
inline constexpr std::chrono::milliseconds kReadErrorPause{50};
// What the read thread works with; the shared reader that starts it outlives it.
struct ReadLoopArgs {
    TrelixDll dll;
    std::int32_t read_handle;
    SubscriberList* subscribers;
    sync::StopReceiver stop;
    // Told how many local echoes each batch held.
    EchoBacklog* echoes;
    // Paces the log lines of read errors: each text at most once a second, its repeats counted.
    std::shared_ptr<const Clock> clock;
};

// Body of the read thread: reads frames and hands them to the subscribers as Frame or ErrorFrame events
// until the stop signal arrives or its sender is gone. Transmit acknowledgements are passed over.
void read_loop(ReadLoopArgs args);

}  // namespace nembra::trelix
