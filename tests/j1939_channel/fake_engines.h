#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/ac_state.h"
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
        TpTxAck,
        TpTxFailed,
        TpTimeout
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

// Address-claim engine double: records calls and gives the answers the test set.
struct FakeAc {
    explicit FakeAc(DoubleContext context) : ctx(std::move(context)) {}

    std::optional<J1939TxItem> handle_address_claim(const J1939Message& message, bool is_local_echo) {
        ctx.log->add(ctx.call(EngineCall::Kind::AddressClaim, message, is_local_echo));
        return claim_answer;
    }
    std::vector<J1939TxItem> handle_request_for_ac(const J1939Message& message) {
        ctx.log->add(ctx.call(EngineCall::Kind::RequestForAc, message));
        return request_answers;
    }
    void frame_taken(const J1939TxItem& item) {
        ctx.log->add(ctx.call(EngineCall::Kind::AcFrameTaken, item.message));
    }
    void frame_written(const J1939TxItem& item) {
        ctx.log->add(ctx.call(EngineCall::Kind::AcFrameWritten, item.message));
    }
    // Returns the next deadline the test queued, then none.
    std::optional<Instant> update() {
        ctx.log->add(ctx.call(EngineCall::Kind::AcUpdate));
        return take_first(next_deadlines);
    }

    DoubleContext ctx;
    std::optional<J1939TxItem> claim_answer;
    std::vector<J1939TxItem> request_answers;
    std::vector<Instant> next_deadlines;
};

// Transport-protocol engine double.
struct FakeTp {
    explicit FakeTp(DoubleContext context) : ctx(std::move(context)) {}

    bool handle_incoming_message(const J1939Message& frame) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpIncoming, frame));
        return true;
    }
    void handle_tx_ack(const J1939Message& frame) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTxAck, frame));
    }
    void handle_tx_failed(const J1939Message& frame) {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTxFailed, frame));
    }
    std::optional<Instant> handle_timeout() {
        ctx.log->add(ctx.call(EngineCall::Kind::TpTimeout));
        return take_first(next_deadlines);
    }

    // Keeps the addresses the way the engine does, for tests to look at.
    void on_claim_state(std::uint8_t address, AcState state, std::uint8_t respond) {
        if (state == AcState::Claimed) {
            local_addresses[address] = respond;
        } else {
            local_addresses.erase(address);
        }
    }

    DoubleContext ctx;
    std::map<std::uint8_t, std::uint8_t> local_addresses;
    std::vector<Instant> next_deadlines;
};

}  // namespace nembra::test
