#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "address_claim/ac_frames.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/log_repeats.h"
#include "base/log_targets.h"
#include "base/sync/guarded.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "j1939_channel/channel.h"
#include "j1939_channel/engine_contract.h"
#include "j1939_channel/j1939_frames.h"

namespace nembra {

// What the receive thread works with. `Ac` and `Tp` are the address-claim and transport-protocol engines
// (AcHandler and TpHandler in the library; recording doubles in tests).
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
struct ReadLoopContext {
    CanEventReceiver can_events;        // the CAN channel's broadcast
    AppEventSender app_events;          // events for the application
    ChannelEventSender channel_events;  // work for the transmit thread
    sync::Shared<Ac> ac_handler;
    sync::Shared<Tp> tp_handler;
    bool tp_passthrough = false;                       // fixed while the channel is open
    std::shared_ptr<const std::atomic<bool>> tx_echo;  // read anew for every frame
    std::shared_ptr<const Clock> clock;  // paces the report of dropped application events and repeated lines
};

// Most CAN events the receive thread takes from the broadcast at once.
inline constexpr std::size_t kReceiveBatchLimit = 512;

namespace detail {

// The receive thread: turns the CAN channel's events into J1939 messages, routes them to the engines and
// hands what the application is to see to its queue. It takes every event the broadcast holds at once and
// hands the application's events of that batch over under one lock; before the engines are called, what is
// pending goes first, so the application sees every event in the order of the frames. Ends when the
// broadcast closes, or when a hand-off fails because its receiving side is gone.
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
class ReadLoop {
  public:
    explicit ReadLoop(ReadLoopContext<Ac, Tp> context)
        : ctx_(std::move(context)), last_drop_check_(ctx_.clock->now()), frame_log_(ctx_.clock) {
        batch_.reserve(kReceiveBatchLimit);
        pending_.reserve(kReceiveBatchLimit);
    }

    void run() {
        for (;;) {
            batch_.clear();
            auto item = ctx_.can_events.recv_batch(batch_, kReceiveBatchLimit);
            switch (item.status) {
                case sync::BroadcastStatus::Value:
                    if (!handle_batch()) {
                        report_dropped_events();
                        return;
                    }
                    break;
                case sync::BroadcastStatus::Lagged:
                    NEMBRA_LOG_REPEATS_ERROR(frame_log_, kChannelLogTarget,
                                             "Lagged in J1939 read_loop, skipping message. ", item.missed,
                                             " events skipped.");
                    break;
                case sync::BroadcastStatus::Closed:
                    NEMBRA_LOG_INFO(kChannelLogTarget, "Terminating J1939 read_loop.");
                    report_dropped_events();
                    return;
                case sync::BroadcastStatus::Timeout:  // recv waits without limit
                    break;
            }
        }
    }

  private:
    using Kind = trelix::CanChannelEvent::Kind;

    // False when the thread must end.
    bool handle_batch() {
        for (const auto& event : batch_) {
            if (!handle(event)) return false;
        }
        return flush();
    }

    // Each handler returns false when the thread must end.
    bool handle(const trelix::CanChannelEvent& event) {
        switch (event.kind) {
            case Kind::Frame:
                return handle_frame(event);
            case Kind::ErrorFrame:
                // A receive error reaches the application whatever the echo settings.
                return send_app(RxError{to_message(event, true)}, "Failed to notify Rx error");
            case Kind::TxConfirmed:
                if (event.tx_tag != 0)
                    return send_app(TxAck{event.tx_tag, to_message(event, false)}, "Failed to notify Tx");
                if (is_tp_pgn(split_identifier(event.id).pgn)) {
                    // Untagged acknowledgements of the transport protocol's own frames pace its sessions.
                    if (!flush()) return false;
                    J1939Message message = to_message(event, true);
                    ctx_.tp_handler->lock()->handle_tx_ack(message);
                }
                return true;  // other untagged acknowledgements concern nobody
            case Kind::TxFailed:
                if (event.tx_tag != 0)
                    return send_app(TxError{event.tx_tag, to_message(event, false)}, "Failed to notify Tx");
                if (is_tp_pgn(split_identifier(event.id).pgn)) {
                    // A frame of the transport protocol that did not go out ends its transfer at once.
                    J1939Message message = to_message(event, true);
                    ctx_.tp_handler->lock()->handle_tx_failed(message);
                }
                return true;
        }
        return true;
    }

    bool handle_frame(const trelix::CanChannelEvent& event) {
        if (!is_j1939_frame(event.flags)) return true;  // a standard frame is no J1939 message
        J1939Message message = to_message(event, true);
        const bool is_local_echo = (event.flags & kCanFlagLocalEcho) != 0;
        const bool deliver = ctx_.tx_echo->load(std::memory_order_relaxed) || !is_local_echo;

        switch (message.pgn) {
            case kPgnTpDt:
            case kPgnTpCm:
                if (ctx_.tp_passthrough) break;
                // The transport protocol consumes these; our own frames coming back are of no interest.
                if (is_local_echo) return true;
                if (!flush()) return false;
                ctx_.tp_handler->lock()->handle_incoming_message(message);
                return true;
            case kPgnAddressClaimed: {
                if (!flush()) return false;
                std::optional<J1939TxItem> answer =
                    ctx_.ac_handler->lock()->handle_address_claim(message, is_local_echo);
                if (answer && !send_transmit(std::move(*answer))) return false;
                // The engine may change a claim's state, which the transmit thread reports to the
                // application: the frame that caused it goes to the application first.
                if (!deliver) return true;
                return send_app(RxMessage{std::move(message)}, "Failed to notify Rx") && flush();
            }
            case kPgnRequest:
                if (!is_local_echo && decode_address_claim_request(message)) {
                    if (!flush()) return false;
                    std::vector<J1939TxItem> answers =
                        ctx_.ac_handler->lock()->handle_request_for_ac(message);
                    for (auto& answer : answers) {
                        if (!send_transmit(std::move(answer))) return false;
                    }
                }
                break;
            default:
                break;
        }
        if (!deliver) return true;
        return send_app(RxMessage{std::move(message)}, "Failed to notify Rx");
    }

    static bool is_tp_pgn(std::uint32_t pgn) { return pgn == kPgnTpDt || pgn == kPgnTpCm; }

    static J1939Message to_message(const trelix::CanChannelEvent& event, bool with_data) {
        J1939Message message = split_identifier(event.id);
        message.timestamp = event.timestamp;
        if (with_data) message.data.emplace(event.data.span().begin(), event.data.span().end());
        return message;
    }

    // Queues an answer for the transmit thread; a full queue drops it with a log line. False when the
    // transmit thread is gone.
    bool send_transmit(J1939TxItem item) {
        switch (ctx_.channel_events.send_within(Transmit{std::move(item)}, kTransmitQueueBound)) {
            case sync::SendStatus::Sent:
                return true;
            case sync::SendStatus::Full:
                NEMBRA_LOG_REPEATS_ERROR(frame_log_, kChannelLogTarget, "Transmit queue full (",
                                         kTransmitQueueBound, " events), response not sent");
                return true;
            case sync::SendStatus::Closed:
                break;
        }
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to enqueue response");
        return false;
    }

    // Queues an event for the application; it goes with the rest of the batch. `failure` names the
    // hand-off in the log line if the application's queue is gone by then.
    bool send_app(J1939Event event, const char* failure) {
        if (pending_.empty()) first_failure_ = failure;
        pending_.push_back(std::move(event));
        return true;
    }

    // Hands the pending events to the application's queue under one lock; false when its receiving side
    // is gone.
    bool flush() {
        if (pending_.empty()) return true;
        const bool sent = ctx_.app_events.send_batch(pending_);
        pending_.clear();
        if (!sent) {
            NEMBRA_LOG_ERROR(kChannelLogTarget, first_failure_);
            return false;
        }
        // The queue is bounded: an application that does not read loses the oldest events. Say so, at most
        // once a second.
        const Instant now = ctx_.clock->now();
        if (now - last_drop_check_ >= std::chrono::seconds(1)) {
            last_drop_check_ = now;
            report_dropped_events();
        }
        return true;
    }

    void report_dropped_events() {
        if (const std::uint64_t dropped = ctx_.app_events.take_dropped(); dropped > 0) {
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Application event queue full (", kAppEventQueueBound,
                             " events): dropped the ", dropped, " oldest events");
        }
    }

    ReadLoopContext<Ac, Tp> ctx_;
    Instant last_drop_check_;
    std::vector<trelix::CanChannelEvent> batch_;  // taken from the broadcast, being handled
    std::vector<J1939Event> pending_;             // for the application, not yet handed over
    const char* first_failure_ = "";              // log line if handing over pending_ fails
    log::RepeatFilter frame_log_;                 // lines that come with frames, each repeat only counted
};

}  // namespace detail

// The receive thread's body.
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
void read_loop(ReadLoopContext<Ac, Tp> context) {
    detail::ReadLoop<Ac, Tp>(std::move(context)).run();
}

}  // namespace nembra
