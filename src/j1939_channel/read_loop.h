#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "address_claim/ac_frames.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/log_repeats.h"
#include "base/log_targets.h"
#include "base/sync/guarded.h"
#include "base/sync/ring_buffer.h"
#include "can/can_event_sink.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/frame_owner.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "internal_types/local_addresses.h"
#include "j1939_channel/channel.h"
#include "j1939_channel/engine_contract.h"
#include "j1939_channel/j1939_frames.h"
#include "j1939_channel/transmit_hand_off.h"

namespace nembra {

// What the receive work works with. `Ac` and `Tp` are the address-claim and transport-protocol engines
// (AcHandler and TpHandler in the library; recording doubles in tests).
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
struct ReadLoopContext {
    AppEventSender app_queue;           // events for the application
    ChannelEventSender transmit_queue;  // work for the transmit thread
    sync::Shared<Ac> ac_handler;
    sync::Shared<Tp> tp_handler;
    bool tp_passthrough = false;                       // fixed while the channel is open
    std::shared_ptr<const std::atomic<bool>> tx_echo;  // read anew for every frame
    std::shared_ptr<const Clock> clock;  // paces the report of dropped application events and repeated lines
    // The channel's addresses: transport-protocol frames that concern none of them are passed over before
    // any lock. None: every frame goes to the work.
    std::shared_ptr<const LocalAddresses> addresses = nullptr;
};

namespace detail {

// The receive work: turns the CAN channel's events into J1939 messages, routes them to the engines and
// hands what the application is to see to its queue, in the order of the frames. The application's events
// of a batch, its own and the engines', are collected in that order and handed over together under one
// lock.
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
class ReadLoop {
  public:
    explicit ReadLoop(ReadLoopContext<Ac, Tp> context)
        : ctx_(std::move(context)), last_drop_check_(ctx_.clock->now()), frame_log_(ctx_.clock) {}

    // False when the work must end: a hand-off failed because its receiving side is gone.
    bool handle_batch(std::span<const trelix::CanChannelEvent> batch) {
        for (const auto& event : batch) {
            if (!handle(event)) return false;
        }
        return flush();
    }

    // Logs the application's events dropped since the last report, if any.
    void report_dropped_events() {
        if (const std::uint64_t dropped = ctx_.app_queue.take_dropped(); dropped > 0) {
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Application event queue full (", kAppEventQueueBound,
                             " events): dropped the ", dropped, " oldest events");
        }
    }

    // The application's event for a transmit outcome: none for the transport protocol's own frames (tag 0),
    // whose outcome goes back to the transmit thread that wrote them, never here.
    static std::optional<J1939Event> outcome_event(const trelix::CanChannelEvent& event) {
        if (!is_application_tag(event.tx_tag)) return std::nullopt;
        if (event.kind == trelix::CanChannelEvent::Kind::TxConfirmed)
            return J1939Event{TxAck{event.tx_tag, to_message(event, false)}};
        return J1939Event{TxError{event.tx_tag, to_message(event, false)}};
    }

  private:
    using Kind = trelix::CanChannelEvent::Kind;

    // Each handler returns false when the work must end.
    bool handle(const trelix::CanChannelEvent& event) {
        switch (event.kind) {
            case Kind::Frame:
                return handle_frame(event);
            case Kind::ErrorFrame:
                // A receive error reaches the application whatever the echo settings.
                queue_event(RxError{to_message(event, true)});
                return true;
            case Kind::TxConfirmed:
            case Kind::TxFailed:
                if (auto outcome = outcome_event(event)) queue_event(std::move(*outcome));
                return true;
        }
        return true;
    }

    bool handle_frame(const trelix::CanChannelEvent& event) {
        if (!is_j1939_frame(event.flags)) return true;  // a standard frame is no J1939 message
        const bool is_local_echo = (event.flags & kCanFlagLocalEcho) != 0;
        const bool deliver = ctx_.tx_echo->load(std::memory_order_relaxed) || !is_local_echo;
        const std::uint32_t pgn = pgn_of_identifier(event.id);
        if (!deliver) {
            // An echo the application does not see concerns only the engines: the transport protocol's
            // frames and Address Claimed. Others (a tagged writer's own frames, mostly) end here, before
            // their message is built.
            if (pgn != kPgnAddressClaimed && (ctx_.tp_passthrough || !is_transport_pgn(pgn))) return true;
        }
        if (!concerns_engines(pgn)) {
            // Most frames: the message is built where it waits with the batch's other events.
            queue_received(event);
            return true;
        }
        J1939Message message = to_message(event, true);

        switch (message.pgn) {
            case kPgnTpDt:
            case kPgnTpCm:
            case kPgnEtpDt:
            case kPgnEtpCm:
                if (ctx_.tp_passthrough) break;
                // The transport protocol consumes these. A local echo is our own frame coming back, or one
                // of another client of the CAN channel (another process), whose transfers are as any peer's.
                return call_transport([&message, is_local_echo](Tp& tp, EngineOutbox& out) {
                    if (is_local_echo) {
                        (void)tp.handle_local_echo(message, out);
                    } else {
                        (void)tp.handle_incoming_message(message, out);
                    }
                });
            case kPgnAddressClaimed:
                return call_address_claim(
                    message, deliver, [is_local_echo](Ac& ac, const J1939Message& frame, EngineOutbox& out) {
                        ac.handle_address_claim(frame, is_local_echo, out);
                    });
            case kPgnRequest:
                if (is_local_echo || !decode_address_claim_request(message)) break;
                return call_address_claim(message, deliver,
                                          [](Ac& ac, const J1939Message& frame, EngineOutbox& out) {
                                              ac.handle_request_for_ac(frame, out);
                                          });
            default:
                break;
        }
        if (deliver) queue_event(RxMessage{std::move(message)});
        return true;
    }

    // Whether a frame of `pgn` goes to an engine (or may: a Request) before it reaches the application.
    bool concerns_engines(std::uint32_t pgn) const {
        return pgn == kPgnAddressClaimed || pgn == kPgnRequest ||
               (!ctx_.tp_passthrough && is_transport_pgn(pgn));
    }

    // Queues the received message of `event` for the application, built in place.
    void queue_received(const trelix::CanChannelEvent& event) {
        J1939Message& message =
            std::get<RxMessage>(pending_.emplace_back(std::in_place_type<RxMessage>)).message;
        fill_message(message, event, true);
        if (pending_.size() == 1) first_failure_ = hand_off_failure(pending_.front());
    }

    static J1939Message to_message(const trelix::CanChannelEvent& event, bool with_data) {
        J1939Message message;
        fill_message(message, event, with_data);
        return message;
    }

    // Sets `message` (a new one) from the frame of `event`, with its bytes when `with_data`.
    static void fill_message(J1939Message& message, const trelix::CanChannelEvent& event, bool with_data) {
        assign_identifier(message, event.id);
        message.timestamp = event.timestamp;
        if (with_data) message.data.emplace().assign_padded(event.data.data(), event.data.size());
    }
    static_assert(trelix::FrameData::kCapacity >= MessageData::kInline, "assign_padded reads kInline bytes");

    // Calls the transport protocol; its events join the batch, its frames and timer request go to the
    // transmit thread. False when the transmit thread is gone.
    template <class Call>
    bool call_transport(Call&& call) {
        call(*ctx_.tp_handler->lock(), outbox_);
        std::vector<J1939Message> commands = commanded_addresses();
        take_events();
        if (!pass_commands_to_address_claim(commands)) return false;
        return hand_off();
    }

    // The reassembled Commanded Address messages among the outbox's events.
    std::vector<J1939Message> commanded_addresses() const {
        std::vector<J1939Message> commands;
        for (const J1939Event& event : outbox_.events) {
            const auto* received = std::get_if<RxMessage>(&event);
            if (received && received->message.pgn == kPgnCommandedAddress)
                commands.push_back(received->message);
        }
        return commands;
    }

    // A Commanded Address goes to the address-claim engine too, which may move a claim; its changes of claim
    // state reach the application before the engine's lock is released, as those of call_address_claim do.
    // False when the work must end.
    bool pass_commands_to_address_claim(const std::vector<J1939Message>& commands) {
        if constexpr (requires(Ac & ac, const J1939Message& m, EngineOutbox& o) {
                          ac.handle_commanded_address(m, o);
                      }) {
            for (const J1939Message& command : commands) {
                bool started = false;
                {
                    auto ac = ctx_.ac_handler->lock();
                    ac->take_held(outbox_);
                    ac->handle_commanded_address(command, outbox_);
                    started = starts_claim();
                    if (take_events() && !flush()) {
                        outbox_.clear();
                        return false;
                    }
                }
                if (started && !ctx_.transmit_queue.send(AcUpdate{})) return false;
                // The address the claim moved from ends its transfers, after the change of state.
                ctx_.tp_handler->lock()->end_sessions_of_lost_addresses(outbox_);
                take_events();
            }
        }
        return true;
    }

    // Whether the outbox's events start a claim (a claim moved), whose window the transmit thread's
    // address-claim timer has to close.
    bool starts_claim() const {
        for (const J1939Event& event : outbox_.events) {
            const auto* state = std::get_if<AddressClaimState>(&event);
            if (state && state->state == AcState::ClaimSent) return true;
        }
        return false;
    }

    // Calls the address-claim engine with `frame`, which reaches the application (when `deliver`) after
    // what the engine had from the application's own calls and before what the frame caused. Changes of claim
    // state reach the application before the engine's lock is released: the transmit thread reports those
    // of the timer the same way, so the application sees them in the order the engine made them. False when
    // the work must end.
    template <class Call>
    bool call_address_claim(J1939Message& frame, bool deliver, Call&& call) {
        bool started = false;
        {
            auto ac = ctx_.ac_handler->lock();
            ac->take_held(outbox_);
            bool changed = take_events();
            call(*ac, frame, outbox_);
            // A self-configuring NAME that lost its address may have started a claim elsewhere.
            started = starts_claim();
            if (deliver) queue_event(RxMessage{std::move(frame)});
            changed = take_events() || changed;
            if (changed && !flush()) {
                outbox_.clear();
                return false;
            }
        }
        if (started && !ctx_.transmit_queue.send(AcUpdate{})) {
            outbox_.clear();
            return false;
        }
        // An address the frame took from us ends its transfers, after the change of state.
        ctx_.tp_handler->lock()->end_sessions_of_lost_addresses(outbox_);
        take_events();
        return hand_off();
    }

    // Moves the outbox's events to the batch; true when there were any.
    bool take_events() {
        if (outbox_.events.empty()) return false;
        for (J1939Event& event : outbox_.events) queue_event(std::move(event));
        outbox_.events.clear();
        return true;
    }

    // Passes the outbox's frames and timer request to the transmit thread and empties it.
    bool hand_off() {
        const bool handed = hand_frames_to_transmit_thread(ctx_.transmit_queue, outbox_.frames, frame_log_) &&
                            request_tp_timeout(ctx_.transmit_queue, outbox_.wake_at);
        outbox_.clear();
        if (!handed) NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to enqueue response");
        return handed;
    }

    // Queues an event for the application (a J1939Event or one of its kinds, built in place); it goes with
    // the rest of the batch.
    template <class Event>
    void queue_event(Event&& event) {
        pending_.emplace_back(std::forward<Event>(event));
        if (pending_.size() == 1) first_failure_ = hand_off_failure(pending_.front());
    }

    // The log line of a failed hand-off that starts with `event`.
    static const char* hand_off_failure(const J1939Event& event) {
        if (std::holds_alternative<RxMessage>(event)) return "Failed to notify Rx";
        if (std::holds_alternative<RxError>(event)) return "Failed to notify Rx error";
        if (std::holds_alternative<AddressClaimState>(event)) return "Failed to notify address claim state";
        return "Failed to notify Tx";
    }

    // Hands the pending events to the application's queue under one lock; false when its receiving side
    // is gone.
    bool flush() {
        if (pending_.empty()) return true;
        bool dropped = false;
        const bool sent = ctx_.app_queue.send_batch(pending_, dropped);
        pending_.clear();
        if (!sent) {
            NEMBRA_LOG_ERROR(kChannelLogTarget, first_failure_);
            return false;
        }
        // The queue is bounded: an application that does not read loses the oldest events. Say so, at most
        // once a second; the clock is read only when there is something to say.
        if (dropped) {
            const Instant now = ctx_.clock->now();
            if (now - last_drop_check_ >= std::chrono::seconds(1)) {
                last_drop_check_ = now;
                report_dropped_events();
            }
        }
        return true;
    }

    ReadLoopContext<Ac, Tp> ctx_;
    Instant last_drop_check_;
    // For the application, not yet handed over; an empty queue takes its storage whole.
    sync::RingBuffer<J1939Event> pending_;
    const char* first_failure_ = "";  // log line if handing over pending_ fails
    EngineOutbox outbox_;             // what the engine called last produced
    log::RepeatFilter frame_log_;     // lines that come with frames, each repeat only counted
};

}  // namespace detail

// The receive work as the sink of the J1939 channel's CAN channel: it runs on the CAN read thread for
// received frames, one batch at a time under the work's own mutex (taken before an engine mutex; the CAN
// channel calls it holding none of its locks). A tagged writer's transmit outcome, which needs nothing of
// the engines, goes from the writer's thread straight to the application's queue, so that a writer never
// waits for a batch the read thread works on. `finish` ends the work once the CAN channel is off the bus;
// it ends before when a hand-off finds its receiving side gone. Once ended it takes nothing, and it has let
// go of its queues' senders.
template <ReceiveAddressClaimEngine Ac, ReceiveTransportEngine Tp>
class ReceiveSink final : public trelix::CanEventSink {
  public:
    explicit ReceiveSink(ReadLoopContext<Ac, Tp> context)
        : addresses_(context.tp_passthrough ? nullptr : context.addresses),
          outcomes_(context.app_queue),
          loop_(std::in_place, std::move(context)) {}

    bool take(std::span<const trelix::CanChannelEvent> events) override {
        if (events.size() == 1 && is_outcome(events.front())) return take_outcome(events.front());
        // Every frame on the bus reaches every channel on it, and most of a busy bus's frames are other
        // nodes' transfers: those at either end of the batch are passed over here, without the work's lock
        // and the engine's.
        while (!events.empty() && concerns_nobody(events.front())) events = events.subspan(1);
        while (!events.empty() && concerns_nobody(events.back())) events = events.first(events.size() - 1);
        if (events.empty()) return !ended_.load(std::memory_order_acquire);
        std::lock_guard lock(mutex_);
        if (!loop_) return false;
        if (loop_->handle_batch(events)) return true;
        end_locked();
        return false;
    }

    // The end of the work (the CAN read thread calls it no more): logged, with the application's events
    // dropped since the last report. Does nothing when the work already ended.
    void finish() {
        std::lock_guard lock(mutex_);
        if (!loop_) return;
        NEMBRA_LOG_INFO(kChannelLogTarget, "Terminating J1939 read_loop.");
        end_locked();
    }

  private:
    using Loop = detail::ReadLoop<Ac, Tp>;

    static bool is_outcome(const trelix::CanChannelEvent& event) {
        return event.kind == trelix::CanChannelEvent::Kind::TxConfirmed ||
               event.kind == trelix::CanChannelEvent::Kind::TxFailed;
    }

    // A frame that the work would drop without a trace: no J1939 frame, or a transport-protocol frame (they
    // never reach the application unless they pass through) that is a local echo of the channel's own, or
    // that goes to an address no session or transfer of the channel may have. A peer's CTS, EOMA or Abort
    // for our transfers goes to our address; a broadcast, to the global one.
    bool concerns_nobody(const trelix::CanChannelEvent& event) const {
        if (!addresses_ || event.kind != trelix::CanChannelEvent::Kind::Frame) return false;
        if (!is_j1939_frame(event.flags)) return true;
        // Only the identifier's fields are needed: no message is built for a frame passed over.
        const std::uint32_t pgn = pgn_of_identifier(event.id);
        if (!is_transport_pgn(pgn)) return false;
        const auto source = static_cast<std::uint8_t>(event.id & 0xFF);
        if ((event.flags & kCanFlagLocalEcho) != 0 && addresses_->respond_of(source)) return true;
        // The transport protocols' PGNs are all PDU1: the identifier's PDU specific byte is the destination.
        return !addresses_->may_concern(static_cast<std::uint8_t>((event.id >> 8) & 0xFF));
    }

    // One writer's outcome, under a lock that only writers and the end take, for the moment of one send.
    bool take_outcome(const trelix::CanChannelEvent& event) {
        {
            std::lock_guard lock(outcomes_mutex_);
            if (!outcomes_) return false;
            std::optional<J1939Event> outcome = Loop::outcome_event(event);
            if (!outcome || outcomes_->send(std::move(*outcome))) return true;
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to notify Tx");
        }
        // The application's queue is gone: the whole work ends.
        std::lock_guard lock(mutex_);
        if (loop_) end_locked();
        return false;
    }

    // Ends the work; the work's mutex is held.
    void end_locked() {
        loop_->report_dropped_events();
        loop_.reset();
        ended_.store(true, std::memory_order_release);
        std::lock_guard lock(outcomes_mutex_);
        outcomes_.reset();
    }

    std::shared_ptr<const LocalAddresses> addresses_;  // none: no frame is passed over before the lock
    std::atomic<bool> ended_{false};                   // loop_ is gone, for a take without the lock
    std::mutex mutex_;           // the work's: before an engine mutex and outcomes_mutex_
    std::mutex outcomes_mutex_;  // a leaf
    std::optional<AppEventSender> outcomes_;
    std::optional<Loop> loop_;
};

}  // namespace nembra
