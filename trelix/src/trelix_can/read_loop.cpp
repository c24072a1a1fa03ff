#include "trelix_can/read_loop.h"

#include <optional>

#include "common/log.h"
#include "common/log_targets.h"

namespace nembra::trelix {

namespace {

// Logs read errors, at most one line per interval; errors in between are counted and their number
// logged with the next line.
class ReadErrorLog {
  public:
    void report(const TrelixError& error) {
        auto now = std::chrono::steady_clock::now();
        if (last_line_ && now - *last_line_ < kReadErrorLogInterval) {
            ++not_logged_;
            return;
        }
        if (not_logged_ > 0) {
            NEMBRA_LOG_WARN(kTrelixLogTarget, not_logged_, " further CAN read errors were not logged");
            not_logged_ = 0;
        }
        NEMBRA_LOG_ERROR(kTrelixLogTarget, "Error reading CAN message: ", error.debug());
        last_line_ = now;
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::uint64_t not_logged_ = 0;
};

// Broadcasts a received frame unless the channel rejects its kind or it is to be ignored.
void deliver(ReadLoopArgs& args, const ReceivedFrame& frame) {
    bool extended = is_extended(frame.flags);
    if ((!extended && args.reject_standard) || (extended && args.reject_extended)) return;
    CanChannelEvent event{
        CanChannelEvent::Kind::Frame, 0, frame.id, frame.data, frame.flags, frame.timestamp};
    if (frame.flags & TRELIX_MSG_ERROR_FRAME) {
        event.kind = CanChannelEvent::Kind::ErrorFrame;
    } else if (frame.flags & TRELIX_MSG_TXACK) {
        return;
    }
    args.events.send(std::move(event));
}

}  // namespace

void read_loop(ReadLoopArgs args, const std::function<void()>& started) {
    std::lock_guard lock(*args.read_handle_mutex);
    started();
    ReadErrorLog error_log;
    for (;;) {
        auto read = read_wait(args.dll, args.read_handle, kReadTimeoutMs);
        if (!read) {
            error_log.report(read.error());
            if (args.stop.wait_for(kReadErrorPause)) break;
            continue;
        }
        if (const auto& frame = read.value()) deliver(args, *frame);
        if (args.stop.stopped()) break;
    }
    NEMBRA_LOG_INFO(kTrelixLogTarget, "Terminating CAN read_loop.");
    // The read-handle mutex is released on return, before `args`, and with it this thread's event sender,
    // goes.
}

}  // namespace nembra::trelix
