#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/sync/guarded.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/frame_owner.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "j1939_channel/channel.h"
#include "j1939_channel/engine_contract.h"
#include "j1939_channel/j1939_frames.h"
#include "j1939_channel/transmit_schedule.h"

namespace nembra {

// What the transmit thread works with. `Ac` and `Tp` are the address-claim and transport-protocol engines
// (AcHandler and TpHandler in the library; recording doubles in tests).
template <TransmitAddressClaimEngine Ac, TransmitTransportEngine Tp>
struct WriteLoopContext {
    ChannelEventReceiver transmit_queue;  // ends the thread once every sender is gone
    SharedChannel can;
    AppEventSender app_queue;  // what the engines' timer steps produced for the application
    sync::Shared<Ac> ac_handler;
    sync::Shared<Tp> tp_handler;
    std::shared_ptr<const Clock> clock;
};

// Writes one frame of the engine's own road; a failure is logged, not reported. True when the CAN channel
// took the frame.
inline bool send_engine_frame(Channel& can, const J1939TxItem& item) {
    if (auto problem = single_frame_problem(item.message)) {
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", *problem);
        return false;
    }
    auto written = can.write(build_identifier(item.message), frame_data(item.message), kCanFlagExtended,
                             can_tx_tag(item.owner));
    if (!written) {
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", written.error().display());
        return false;
    }
    return true;
}

// How a frame whose writer takes its transmit outcome itself fared.
enum class TxOutcome : std::uint8_t {
    Confirmed,   // transmitted
    Failed,      // not written or not transmitted
    Unreported,  // the channel is off the bus (being closed): nobody is to hear of the frame
};

// Writes one frame and waits for its transmission, the outcome coming back to the caller; a failure is
// logged. `taken` runs once the driver took or refused the frame, before the wait (or at once, for a frame
// that never reaches the driver). `timestamp` receives the driver's timer after the outcome.
inline TxOutcome send_confirmed_frame(Channel& can, const J1939TxItem& item,
                                      const std::function<void()>& taken, std::uint64_t& timestamp) {
    if (auto problem = single_frame_problem(item.message)) {
        taken();
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", *problem);
        return TxOutcome::Failed;
    }
    auto written = can.write_confirmed(build_identifier(item.message), frame_data(item.message),
                                       kCanFlagExtended, taken);
    if (written) {
        timestamp = written.value();
        return TxOutcome::Confirmed;
    }
    NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", written.error().display());
    timestamp = written.error().timestamp;
    return written.error().status == trelix::kStatusNotOnBus ? TxOutcome::Unreported : TxOutcome::Failed;
}

namespace detail {

// The transmit thread: sends the engines' frames, at once or at their instant, and runs the address-claim
// and transport-protocol timers, passing on what those steps produce. Expired deadlines run on every pass,
// so a steady stream of events never postpones them; none runs before its instant.
template <TransmitAddressClaimEngine Ac, TransmitTransportEngine Tp>
class WriteLoop {
  public:
    explicit WriteLoop(WriteLoopContext<Ac, Tp> context) : ctx_(std::move(context)) {}

    void run() {
        for (;;) {
            run_expired(ctx_.clock->now());
            send_ready();
            // With frames ready the queue is only looked at, so that they go out in the next pass.
            auto received = ready_.empty() ? wait_for_event() : ctx_.transmit_queue.try_recv();
            if (received.status == sync::RecvStatus::Disconnected) break;
            if (received.status == sync::RecvStatus::Value) {
                std::visit([this](auto& event) { handle(event); }, *received.value);
            }
        }
        // Frames still waiting are dropped with the schedule.
        NEMBRA_LOG_INFO(kChannelLogTarget, "Terminating J1939 Tx thread");
    }

  private:
    // With nothing scheduled the thread sleeps on its queue in waits of at most an hour; a wait that ends
    // without an event does nothing.
    static constexpr std::chrono::hours kIdleWait{1};

    // Waits for the next event until the earliest deadline, on the engine's clock; Timeout when the wait ran
    // out first.
    sync::Received<J1939ChannelEvent> wait_for_event() {
        const std::optional<Instant> wake = schedule_.next_wake();
        return ctx_.transmit_queue.recv_until(*ctx_.clock, wake ? *wake : ctx_.clock->now() + kIdleWait);
    }

    void run_expired(Instant now) {
        if (const auto top = schedule_.heap_deadline(); top && *top <= now) {
            while (std::optional<J1939TxItem> item = schedule_.pop_due(now)) send(*item);
        }
        if (schedule_.ac_due(now)) run_address_claim_timer();
        if (schedule_.tp_due(now)) run_transport_timer();
    }

    // The address-claim engine's timer step, which also passes on what the application's calls left in the
    // engine. Its changes of claim state reach the application before the engine's lock is released, as
    // the receive work's do, so that the application sees them in the order the engine made them.
    void run_address_claim_timer() {
        {
            auto ac = ctx_.ac_handler->lock();
            schedule_.set_ac_deadline(ac->update(outbox_));
            publish_events();
        }
        // An address lost or released in that step ends its transfers, after the change of state.
        ctx_.tp_handler->lock()->end_sessions_of_lost_addresses(outbox_);
        if (outbox_.wake_at) schedule_.request_tp_timeout(*outbox_.wake_at);
        publish_events();
        dispatch_frames();
    }

    void run_transport_timer() {
        schedule_.set_tp_deadline(ctx_.tp_handler->lock()->handle_timeout(outbox_));
        if (outbox_.wake_at) schedule_.request_tp_timeout(*outbox_.wake_at);
        publish_events();
        dispatch_frames();
    }

    void publish_events() {
        // The application may be gone already (the channel is closing); that is no fault here.
        if (!outbox_.events.empty()) (void)ctx_.app_queue.send_batch(outbox_.events);
        outbox_.events.clear();
    }

    void dispatch_frames() {
        for (J1939TxItem& item : outbox_.frames) dispatch(std::move(item));
        outbox_.clear();
    }

    // A frame goes out at once when its instant has come, else waits in the schedule.
    void dispatch(J1939TxItem item) {
        if (item.send_at <= ctx_.clock->now()) {
            send(item);
        } else if (schedule_.full()) {
            // However many frames the engines ask for, memory stays bounded: a full schedule refuses.
            NEMBRA_LOG_ERROR(kChannelLogTarget, "Transmit schedule full (", kTransmitScheduleBound,
                             " frames): dropping frame with PGN ", item.message.pgn, " from SA ",
                             item.message.source_address);
            if (std::holds_alternative<AddressClaimFrame>(item.owner))
                ctx_.ac_handler->lock()->frame_taken(item);
        } else {
            schedule_.push(std::move(item));
        }
    }

    // The frames that the transmit outcomes of the last pass released, in their order; those that these
    // writes release in turn wait for the next pass, after the queue's next event and the expired deadlines,
    // so that a session's run of packets neither starves other work nor nests one write in another.
    void send_ready() {
        for (std::size_t count = ready_.size(); count > 0; --count) {
            J1939TxItem item = std::move(ready_.front());
            ready_.pop_front();
            dispatch(std::move(item));
        }
    }

    // The address-claim engine hears of its frames before and after the write: a request that arrives once
    // its answer may be on the bus gets an answer of its own, and a claim's window counts from the write.
    void send(const J1939TxItem& item) {
        if (std::holds_alternative<TransportFrame>(item.owner)) {
            send_transport_frame(item);
            return;
        }
        const bool claim_frame = std::holds_alternative<AddressClaimFrame>(item.owner);
        if (claim_frame) ctx_.ac_handler->lock()->frame_taken(item);
        const bool written = send_engine_frame(*ctx_.can, item);
        if (claim_frame && written) ctx_.ac_handler->lock()->frame_written(item);
    }

    // A transport-protocol frame goes only while its session stands: the engine is asked, and the frame
    // handed to the driver, under the engine's lock, so that an end the receive work handles meanwhile (an
    // Abort, an EOMA, a lost address) either comes after the frame or keeps it off the bus. The lock goes as
    // soon as the driver has the frame, not across the wait for its transmission, which the receive work
    // need not wait for. The transmit outcome comes back here: the engine hears of it under its lock again,
    // its events go to the application, and the frames it releases (a session's next packet, or the Abort
    // after a failed write) are ready for the next pass.
    void send_transport_frame(const J1939TxItem& item) {
        std::uint64_t timestamp = 0;
        TxOutcome outcome;
        {
            std::optional<typename sync::Guarded<Tp>::Locked> tp{ctx_.tp_handler->lock()};
            if (!(*tp)->may_send(item)) return;
            outcome = send_confirmed_frame(
                *ctx_.can, item, [&tp] { tp.reset(); }, timestamp);
        }
        if (outcome == TxOutcome::Unreported) return;
        // The frame as the engine would see it come back from the bus.
        J1939Message frame = split_identifier(build_identifier(item.message));
        const auto bytes = frame_data(item.message);
        frame.data.emplace(bytes.begin(), bytes.end());
        frame.timestamp = timestamp;
        {
            auto tp = ctx_.tp_handler->lock();
            if (outcome == TxOutcome::Confirmed) {
                tp->handle_tx_ack(frame, outcome_out_);
            } else {
                tp->handle_tx_failed(frame, outcome_out_);
            }
        }
        if (outcome_out_.wake_at) schedule_.request_tp_timeout(*outcome_out_.wake_at);
        if (!outcome_out_.events.empty()) (void)ctx_.app_queue.send_batch(outcome_out_.events);
        for (J1939TxItem& released : outcome_out_.frames) ready_.push_back(std::move(released));
        outcome_out_.clear();
    }

    void handle(Transmit& event) { dispatch(std::move(event.item)); }

    void handle(const AcUpdate&) { run_address_claim_timer(); }

    void handle(const TpScheduleTimeout& event) { schedule_.request_tp_timeout(event.deadline); }

    WriteLoopContext<Ac, Tp> ctx_;
    TransmitSchedule schedule_;
    EngineOutbox outbox_;  // what the engine stepped last produced
    // What the transport protocol made of a transmit outcome; apart from `outbox_`, whose frames may be
    // being written when the outcome comes.
    EngineOutbox outcome_out_;
    std::deque<J1939TxItem> ready_;  // released by transmit outcomes, to go in the next pass
};

}  // namespace detail

// The transmit thread's body; returns when the queue has no senders left.
template <TransmitAddressClaimEngine Ac, TransmitTransportEngine Tp>
void write_loop(WriteLoopContext<Ac, Tp> context) {
    detail::WriteLoop<Ac, Tp>(std::move(context)).run();
}

}  // namespace nembra
