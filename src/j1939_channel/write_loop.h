#pragma once

#include <chrono>
#include <cstdint>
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
// took the frame. `taken`, when given, runs once the driver took or refused the frame, before the wait for
// its confirmation (or at once, for a frame that never reaches the driver).
inline bool send_engine_frame(Channel& can, const J1939TxItem& item,
                              const std::function<void()>* taken = nullptr) {
    if (auto problem = single_frame_problem(item.message)) {
        if (taken) (*taken)();
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", *problem);
        return false;
    }
    const auto id = build_identifier(item.message);
    const auto tag = can_tx_tag(item.owner);
    auto written = taken ? can.write_then(id, frame_data(item.message), kCanFlagExtended, tag, *taken)
                         : can.write(id, frame_data(item.message), kCanFlagExtended, tag);
    if (!written) {
        NEMBRA_LOG_ERROR(kChannelLogTarget, "Failed to send CAN message: ", written.error().display());
        return false;
    }
    return true;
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
            auto received = wait_for_event();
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
    // the receive thread's do, so that the application sees them in the order the engine made them.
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

    // The address-claim engine hears of its frames before and after the write: a request that arrives once
    // its answer may be on the bus gets an answer of its own, and a claim's window counts from the write.
    // A transport-protocol frame goes only while its session stands: the engine is asked, and the frame
    // handed to the driver, under the engine's lock, so that an end the receive thread handles meanwhile (an
    // Abort, an EOMA, a lost address) either comes after the frame or keeps it off the bus. The lock goes as
    // soon as the driver has the frame, not across the wait for its confirmation: the receive thread, woken
    // by that very confirmation, takes the lock next to release the following packet.
    void send(const J1939TxItem& item) {
        if (std::holds_alternative<TransportFrame>(item.owner)) {
            std::optional<typename sync::Guarded<Tp>::Locked> tp{ctx_.tp_handler->lock()};
            if (!(*tp)->may_send(item)) return;
            const std::function<void()> release = [&tp] { tp.reset(); };
            (void)send_engine_frame(*ctx_.can, item, &release);
            return;
        }
        const bool claim_frame = std::holds_alternative<AddressClaimFrame>(item.owner);
        if (claim_frame) ctx_.ac_handler->lock()->frame_taken(item);
        const bool written = send_engine_frame(*ctx_.can, item);
        if (claim_frame && written) ctx_.ac_handler->lock()->frame_written(item);
    }

    void handle(Transmit& event) { dispatch(std::move(event.item)); }

    void handle(const AcUpdate&) { run_address_claim_timer(); }

    void handle(const TpScheduleTimeout& event) { schedule_.request_tp_timeout(event.deadline); }

    WriteLoopContext<Ac, Tp> ctx_;
    TransmitSchedule schedule_;
    EngineOutbox outbox_;  // what the engine stepped last produced
};

}  // namespace detail

// The transmit thread's body; returns when the queue has no senders left.
template <TransmitAddressClaimEngine Ac, TransmitTransportEngine Tp>
void write_loop(WriteLoopContext<Ac, Tp> context) {
    detail::WriteLoop<Ac, Tp>(std::move(context)).run();
}

}  // namespace nembra
