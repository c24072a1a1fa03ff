#include "can/read_loop.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/log_repeats.h"
#include "base/log_targets.h"

namespace nembra::trelix {

namespace {

// Adds a received frame to the batch for the subscribers, unless it is a transmit acknowledgement.
void collect(const ReceivedFrame& frame, std::vector<CanChannelEvent>& batch, BatchKinds& kinds) {
    const bool error_frame = (frame.flags & TRELIX_MSG_ERROR_FRAME) != 0;
    if (!error_frame && (frame.flags & TRELIX_MSG_TXACK)) return;
    kinds.add(frame.flags);
    // Set field by field in its slot: a temporary written in parts and then copied whole would stall on
    // reading back what was just written.
    CanChannelEvent& event = batch.emplace_back();
    event.kind = error_frame ? CanChannelEvent::Kind::ErrorFrame : CanChannelEvent::Kind::Frame;
    event.id = frame.id;
    event.data = frame.data;
    event.flags = frame.flags;
    event.timestamp = frame.timestamp;
}

}  // namespace

void read_loop(ReadLoopArgs args) {
    // A driver that fails every read would write a line every pause: each repeat within a second is counted.
    log::RepeatFilter error_log(args.clock);
    std::vector<CanChannelEvent> batch;
    batch.reserve(kReadBatchLimit);
    bool overrun_before = false;
    ReceivedFrame frame;
    for (;;) {
        // Wait for a frame, then take every frame the driver already holds and hand them over together.
        std::optional<TrelixError> error;
        bool got_frame = false;
        std::size_t echoes = 0;
        BatchKinds kinds;
        for (std::uint32_t timeout = kReadTimeoutMs; batch.size() < kReadBatchLimit; timeout = 0) {
            auto read = read_wait_into(args.dll, args.read_handle, timeout, frame);
            if (!read) {
                error = std::move(read).error();
                break;
            }
            if (!read.value()) break;
            got_frame = true;
            if (frame.flags & TRELIX_MSG_LOCAL_TXECHO) ++echoes;
            collect(frame, batch, kinds);
        }
        if (got_frame) overrun_before = false;
        if (!batch.empty()) {
            args.subscribers->deliver(batch, kinds);
            batch.clear();
        }
        // Once the subscribers have taken the echoes: the writers' flow control waits for this.
        args.echoes->read(echoes);
        if (error) {
            NEMBRA_LOG_REPEATS_ERROR(error_log, kTrelixLogTarget,
                                     "Error reading CAN message: ", error->debug());
            // Lost frames call for reading on at once; any other failure, or overruns one after another
            // without a frame between them, pause first.
            const bool overrun = error->status == TRELIX_ERR_OVERRUN;
            // The lost frames may include echoes that the writers counted, which will now never be read:
            // the writers' flow control counts afresh rather than wait for them.
            if (overrun) args.echoes->forget_outstanding();
            const bool pause = !overrun || overrun_before;
            overrun_before = overrun;
            if (pause && args.stop.wait_for(kReadErrorPause)) break;
            if (pause) continue;
        }
        if (args.stop.stopped()) break;
    }
}

}  // namespace nembra::trelix
