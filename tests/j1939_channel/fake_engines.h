#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_message.h"

namespace nembra::test {

// What the engine doubles were asked, in order, for tests to wait on and inspect.
struct EngineCall {
    enum class Kind {
        AddressClaim,
        RequestForAc,
        AcUpdate,
        AcFrameTaken,
        AcFrameWritten,
        TpIncoming,
        TpEcho,
        TpTxAck,
        TpTxFailed,
        TpTimeout,
        TpLostAddresses,
        TpMaySend
    } kind;
    J1939Message message;            // AddressClaim, RequestForAc, AcFrame*, TpIncoming, TpTxAck
    bool is_local_echo = false;      // AddressClaim
    Instant at{};                    // the clock's reading at the call
    std::size_t frames_written = 0;  // frames on the fake bus at the call (see `frames_written` hook)
};

class CallLog {
  public:
    void add(EngineCall call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::vector<EngineCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<EngineCall> of(EngineCall::Kind kind) const {
        std::vector<EngineCall> found;
        for (auto& call : calls()) {
            if (call.kind == kind) found.push_back(call);
        }
        return found;
    }
    bool wait_for(EngineCall::Kind kind, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& call : calls_) n += call.kind == kind;
            return n >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EngineCall> calls_;
};

// Shared by both doubles: where they record, the clock they read, and how many frames the bus holds.
struct DoubleContext {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<const Clock> clock = steady_clock();
    std::function<std::size_t()> frames_written = [] { return std::size_t{0}; };

    EngineCall call(EngineCall::Kind kind, J1939Message message = {}, bool echo = false) const {
        return EngineCall{kind, std::move(message), echo, clock->now(), frames_written()};
    }
};

// The first of the deadlines a test queued for a double's timer step, taken out; none when none is left.
inline std::optional<Instant> take_first(std::vector<Instant>& deadlines) {
    if (deadlines.empty()) return std::nullopt;
    Instant next = deadlines.front();
    deadlines.erase(deadlines.begin());
    return next;
}

// What a double appends to the outbox of a call of `kind`, as the test sets it.
using Produce = std::function<void(EngineCall::Kind kind, EngineOutbox& out)>;

// Address-claim engine double: records calls and gives the answers the test set.
struct FakeAc {
    explicit FakeAc(DoubleContext context) : ctx(std::move(context)) {}

    // What the application's calls left: taken once.
    void take_held(EngineOutbox& out) { out.take(held); }
    void handle_address_claim(const J1939Message& message, bool is_local_echo, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::AddressClaim, message, is_local_echo));
        if (claim_answer) out.frames.push_back(*claim_answer);
        produce(EngineCall::Kind::AddressClaim, out);
    }
    void handle_request_for_ac(const J1939Message& message, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::RequestForAc, message));
        for (const auto& answer : request_answers) out.frames.push_back(answer);
        produce(EngineCall::Kind::RequestForAc, out);
    }
    void frame_taken(const J1939TxItem& item) {
        ctx.log->add(ctx.call(EngineCall::Kind::AcFrameTaken, item.message));
    }
    void frame_written(const J1939TxItem& item) {
        ctx.log->add(ctx.call(EngineCall::Kind::AcFrameWritten, item.message));
    }
    // Returns the next deadline the test queued, then none.
    std::optional<Instant> update(EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::AcUpdate));
        take_held(out);
        produce(EngineCall::Kind::AcUpdate, out);
        return take_first(next_deadlines);
    }

    DoubleContext ctx;
    std::optional<J1939TxItem> claim_answer;
    std::vector<J1939TxItem> request_answers;
    std::vector<Instant> next_deadlines;
    EngineOutbox held;
    Produce produce = [](EngineCall::Kind, EngineOutbox&) {};
};

// Transport-protocol engine double.
struct FakeTp {
    explicit FakeTp(DoubleContext context) : ctx(std::move(context)) {}

    bool handle_incoming_message(const J1939Message& frame, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpIncoming, frame));
        produce(EngineCall::Kind::TpIncoming, out);
        return true;
    }
    bool handle_local_echo(const J1939Message& frame, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpEcho, frame));
        produce(EngineCall::Kind::TpEcho, out);
        return true;
    }
    void handle_tx_ack(const J1939Message& frame, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTxAck, frame));
        produce(EngineCall::Kind::TpTxAck, out);
    }
    void handle_tx_failed(const J1939Message& frame, EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTxFailed, frame));
        produce(EngineCall::Kind::TpTxFailed, out);
    }
    std::optional<Instant> handle_timeout(EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTimeout));
        produce(EngineCall::Kind::TpTimeout, out);
        return take_first(next_deadlines);
    }
    void end_sessions_of_lost_addresses(EngineOutbox& out) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpLostAddresses));
        produce(EngineCall::Kind::TpLostAddresses, out);
    }
    bool may_send(const J1939TxItem& item) const {
        ctx.log->add(ctx.call(EngineCall::Kind::TpMaySend, item.message));
        return allow_send(item);
    }

    DoubleContext ctx;
    std::vector<Instant> next_deadlines;
    Produce produce = [](EngineCall::Kind, EngineOutbox&) {};
    // Whether may_send lets a frame go; asked with the engine's lock held.
    std::function<bool(const J1939TxItem&)> allow_send = [](const J1939TxItem&) { return true; };
};

}  // namespace nembra::test
