#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/sync/stop_signal.h"
#include "can/can_channel.h"
#include "can/can_event_sink.h"
#include "can/echo_backlog.h"
#include "can/trelix_dll.h"

namespace nembra::trelix {

// How long one read waits for a frame; the stop signal is checked after each read.
inline constexpr std::uint32_t kReadTimeoutMs = 50;
// Most frames taken from the driver before they are handed to the sink together.
inline constexpr std::size_t kReadBatchLimit = 256;
// Pause after a read error, so that a driver failing at once every time (an unplugged device) does not keep
// the raised-priority thread spinning.
inline constexpr std::chrono::milliseconds kReadErrorPause{50};
// What the read thread works with.
struct ReadLoopArgs {
    TrelixDll dll;
    std::mutex* read_handle_mutex;
    std::int32_t read_handle;
    std::shared_ptr<CanEventSink> sink;
    sync::StopReceiver stop;
    bool reject_standard;
    bool reject_extended;
    // Told how many local echoes each batch held; the channel outlives the thread.
    EchoBacklog* echoes;
    // Paces the log lines of read errors: each text at most once a second, its repeats counted.
    std::shared_ptr<const Clock> clock;
};

// Body of the read thread: holds the read-handle mutex, calls `started` once it holds it, then reads
// frames and hands them to the sink as Frame or ErrorFrame events until the stop signal arrives or its
// sender is gone. Once the sink declined a batch, reads on without handing it anything.
void read_loop(ReadLoopArgs args, const std::function<void()>& started);

}  // namespace nembra::trelix
