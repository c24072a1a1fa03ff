#include "j1939_channel/read_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "fake_channel.h"
#include "fake_clock.h"
#include "fake_engines.h"
#include "log_capture.h"
#include "test_support.h"

namespace nembra::test {
namespace {

using Kind = trelix::CanChannelEvent::Kind;
using Call = EngineCall::Kind;

constexpr std::uint32_t kEcho = 0x10000000;
constexpr std::uint32_t kExt = 0x4;
// A proprietary PDU2 frame that nothing routes: pushed last, its arrival shows everything before it was
// handled.
constexpr std::uint32_t kMarkerId = 0x18FF0042;

J1939TxItem tx_item(std::uint8_t source) {
    return J1939TxItem{
        j1939_message(0xEE00, 6, source, 255, std::vector<std::uint8_t>(8, source), std::nullopt),
        AddressClaimFrame{}, Instant{}};
}

// An event of a received message whose one data byte tells it apart.
J1939Event rx_event(std::uint8_t marker) {
    return RxMessage{j1939_message(0xFE00 + marker, 6, 0x44, 255, std::vector<std::uint8_t>{marker}, 7)};
}

// The next application events, as the data byte of a received message, -1 for any other event, -(2 +
// address) for a change of claim state.
std::vector<int> kinds_of(const std::vector<J1939Event>& events) {
    std::vector<int> kinds;
    for (const auto& event : events) {
        if (const auto* rx = std::get_if<RxMessage>(&event)) {
            kinds.push_back(rx->message.data && !rx->message.data->empty() ? (*rx->message.data)[0] : 0);
        } else if (const auto* state = std::get_if<AddressClaimState>(&event)) {
            kinds.push_back(-(2 + state->address));
        } else {
            kinds.push_back(-1);
        }
    }
    return kinds;
}

class ReadLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }
    void TearDown() override { stop(); }

    // Starts the receive work. Events pushed before the start reach it as one batch, as the read thread
    // hands over what the driver held.
    void start() {
        ReadLoopContext<FakeAc, FakeTp> context{*app_sender_, *channel_sender_, ac_,    tp_,
                                                passthrough_, tx_echo_,         clock_, addresses_};
        app_sender_.reset();
        channel_sender_.reset();
        sink_ = std::make_shared<ReceiveSink<FakeAc, FakeTp>>(std::move(context));
        if (!early_.empty()) {
            EXPECT_TRUE(sink_->take(early_));
        }
        early_.clear();
    }
    // Ends the work, as a close does once the CAN channel is off the bus.
    void stop() {
        if (sink_) sink_->finish();
        sink_.reset();
    }

    void push(trelix::CanChannelEvent event) {
        if (!sink_) {
            early_.push_back(std::move(event));
            return;
        }
        EXPECT_TRUE(sink_->take(std::span<const trelix::CanChannelEvent>(&event, 1)));
    }

    std::optional<J1939Event> next_event() {
        auto received = app_receiver_->recv_for(std::chrono::seconds(10));
        return std::move(received.value);
    }
    // The next application event is a received message; returns it.
    J1939Message next_rx() {
        auto event = next_event();
        EXPECT_TRUE(event && std::holds_alternative<RxMessage>(*event));
        if (!event || !std::holds_alternative<RxMessage>(*event)) return {};
        return std::get<RxMessage>(*event).message;
    }
    // Pushes the marker and checks that it is the next application event: nothing pushed before it
    // reached the application.
    void expect_nothing_delivered() {
        push(can_frame(kMarkerId, {0x42}));
        EXPECT_EQ(next_rx().pgn, 0xFF00u);
    }
    // The next `count` application events.
    std::vector<J1939Event> next_events(std::size_t count) {
        std::vector<J1939Event> events;
        while (events.size() < count) {
            auto event = next_event();
            if (!event) break;
            events.push_back(std::move(*event));
        }
        return events;
    }

    std::shared_ptr<FakeClock> manual_clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<const Clock> clock_ = manual_clock_;
    DoubleContext doubles_{std::make_shared<CallLog>(), clock_};
    sync::Shared<FakeAc> ac_ = sync::make_shared_guarded<FakeAc>(doubles_);
    sync::Shared<FakeTp> tp_ = sync::make_shared_guarded<FakeTp>(doubles_);
    std::shared_ptr<std::atomic<bool>> tx_echo_ = std::make_shared<std::atomic<bool>>(true);
    bool passthrough_ = false;
    std::shared_ptr<LocalAddresses> addresses_;  // none: the work takes every frame

    std::vector<trelix::CanChannelEvent> early_;  // pushed before the start
    std::pair<AppEventSender, AppEventReceiver> app_queue_ =
        sync::channel_queue<J1939Event>(kAppEventQueueBound);
    std::optional<AppEventSender> app_sender_{std::move(app_queue_.first)};
    std::optional<AppEventReceiver> app_receiver_{std::move(app_queue_.second)};
    std::pair<ChannelEventSender, ChannelEventReceiver> channel_queue_ =
        sync::channel_queue<J1939ChannelEvent>();
    std::optional<ChannelEventSender> channel_sender_{std::move(channel_queue_.first)};
    std::optional<ChannelEventReceiver> channel_receiver_{std::move(channel_queue_.second)};
    std::shared_ptr<ReceiveSink<FakeAc, FakeTp>> sink_;
};

TEST_F(ReadLoopTest, SplitsIdentifierIntoMessage) {
    struct Case {
        std::uint32_t id;
        J1939Message expected;
    };
    const std::vector<Case> cases{
        {0x18EAFF80, j1939_message(0xEA00, 6, 0x80, 255, std::vector<std::uint8_t>{1}, 11)},
        {0x18FECA00, j1939_message(0xFECA, 6, 0x00, 255, std::vector<std::uint8_t>{1}, 12)},
        {0x0CF00400, j1939_message(0xF004, 3, 0x00, 255, std::vector<std::uint8_t>{1}, 13)},
        {0x18EA2180, j1939_message(0xEA00, 6, 0x80, 0x21, std::vector<std::uint8_t>{1}, 14)},
        {0x1CEBFF33,
         j1939_message(0xEB00, 7, 0x33, 255, std::vector<std::uint8_t>{1}, 15)},  // TP.DT, passthrough
        {0x03FEF100,
         j1939_message(0x3FEF1, 0, 0x00, 255, std::vector<std::uint8_t>{1}, 16)},  // both data page bits
    };
    passthrough_ = true;
    start();
    for (const auto& c : cases) {
        push(can_frame(c.id, {1}, kExt, *c.expected.timestamp));
        EXPECT_EQ(next_rx(), c.expected) << std::hex << c.id;
    }
    push(can_frame(0x18FEF100, {1, 2, 3, 4, 5, 6, 7, 8}, kExt, 99));
    EXPECT_EQ(next_rx().data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ReadLoopTest, DropsFramesWithoutExtendedIdentifier) {
    start();
    push(can_frame(0x18FECA00, {1}, 0x0));         // no extended flag
    push(can_frame(0x18FECA00, {1}, 0x2));         // standard
    push(can_frame(0x18FECA00, {1}, 0x2 | kExt));  // flagged both ways: not a J1939 frame
    expect_nothing_delivered();
}

TEST_F(ReadLoopTest, TxEchoDecidesWhetherLocalEchoesAreDelivered) {
    struct Case {
        bool tx_echo;
        bool local_echo;
        bool delivered;
    };
    start();
    for (const Case& c : {Case{true, false, true}, Case{true, true, true}, Case{false, false, true},
                          Case{false, true, false}}) {
        tx_echo_->store(c.tx_echo);
        push(can_frame(0x18FECA00, {7}, kExt | (c.local_echo ? kEcho : 0)));
        if (c.delivered) {
            EXPECT_EQ(next_rx().pgn, 0xFECAu);
        } else {
            expect_nothing_delivered();
        }
    }
}

TEST_F(ReadLoopTest, TransportFramesGoToTheTransportProtocolOnly) {
    start();
    push(can_frame(0x1CEC2180, {0x10, 9, 0, 2, 255, 0, 0xEF, 0}));                  // TP.CM from the bus
    push(can_frame(0x1CEB2180, {1, 1, 2, 3, 4, 5, 6, 7}));                          // TP.DT from the bus
    push(can_frame(0x1CEC8021, {0x11, 2, 1, 255, 255, 0, 0xEF, 0}, kExt | kEcho));  // a local echo
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpEcho));
    expect_nothing_delivered();
    auto calls = doubles_.log->of(Call::TpIncoming);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, j1939_message(0xEC00, 7, 0x80, 0x21,
                                              std::vector<std::uint8_t>{0x10, 9, 0, 2, 255, 0, 0xEF, 0}, 0));
    EXPECT_EQ(calls[1].message.pgn, 0xEB00u);
    // The echo goes to the engine as an echo: only it knows whether the frame was its own.
    const auto echoes = doubles_.log->of(Call::TpEcho);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0].message.source_address, 0x21);
}

// With TX echo off the application sees no echo, yet the engines still get theirs: the transport protocol
// its frames (which pace its sessions), address claim Address Claimed. Other echoes go nowhere.
// Knowing the channel's addresses, the work passes over the transport frames that concern none of them,
// before the engine; everything else reaches the engine or the application as before.
TEST_F(ReadLoopTest, TransportFramesBetweenOtherNodesNeverReachTheEngine) {
    addresses_ = std::make_shared<LocalAddresses>();
    addresses_->hold(0x21, 1);
    struct Case {
        std::uint32_t id;
        std::uint32_t flags;
        bool to_engine;
    };
    const std::vector<Case> cases{
        {0x1CEC2180, kExt, true},           // TP.CM to us
        {0x1CEB2180, kExt, true},           // TP.DT to us
        {0x1CECFF80, kExt, true},           // a broadcast's announcement
        {0x1CEBFF80, kExt, true},           // and its packet
        {0x1CC82180, kExt, true},           // ETP.CM to us
        {0x1CEC3080, kExt, false},          // TP.CM between two other nodes
        {0x1CEB3080, kExt, false},          // TP.DT between them
        {0x1CC83080, kExt, false},          // ETP.CM between them
        {0x1CC73080, kExt, false},          // ETP.DT between them
        {0x1CEC8021, kExt | kEcho, false},  // the echo of our own frame
        {0x1CEC2130, kExt | kEcho, true},   // another client's frame to us
        {0x1CEC3130, kExt | kEcho, false},  // another client's frame to another node
    };
    start();
    std::vector<std::uint32_t> expected;
    for (const Case& c : cases) {
        push(can_frame(c.id, {0x10, 9, 0, 2, 255, 0, 0xEF, 0}, c.flags));
        if (c.to_engine) expected.push_back(c.id);
    }
    // A batch of frames that concern nobody here, and another node's message that is no transfer.
    std::vector<trelix::CanChannelEvent> batch{can_frame(0x1CEC3080, {0x13}), can_frame(0x1CEB3080, {1}),
                                               can_frame(0x18EF3080, {0x55})};
    ASSERT_TRUE(sink_->take(batch));
    EXPECT_EQ(next_rx().pgn, 0xEF00u);
    // While a dropped address may still have sessions, frames to any address reach the engine.
    addresses_->drop(0x21);
    push(can_frame(0x1CEB3080, {1}));
    expected.push_back(0x1CEB3080);
    expect_nothing_delivered();

    std::vector<std::uint32_t> seen;
    for (const EngineCall& call : doubles_.log->calls()) {
        if (call.kind != Call::TpIncoming && call.kind != Call::TpEcho) continue;
        const J1939Message& m = call.message;
        seen.push_back(0x1C000000 | (m.pgn << 8) | (std::uint32_t{m.destination_address} << 8) |
                       m.source_address);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(ReadLoopTest, EchoesTheApplicationDoesNotSeeStillReachTheEngines) {
    struct Case {
        std::uint32_t id;
        Call call;  // the engine call the echo makes, or RequestForAc for none
    };
    tx_echo_->store(false);
    start();
    for (const Case& c : {Case{0x1CEC8021, Call::TpEcho}, Case{0x1CEB8021, Call::TpEcho},
                          Case{0x18EEFF21, Call::AddressClaim}, Case{0x18FECA21, Call::RequestForAc},
                          Case{0x18EAFF21, Call::RequestForAc}}) {
        SCOPED_TRACE(c.id);
        const std::size_t before = doubles_.log->of(c.call).size();
        push(can_frame(c.id, {0x00, 0xEE, 0x00, 4, 5, 6, 7, 8}, kExt | kEcho));
        expect_nothing_delivered();
        const auto calls = doubles_.log->of(c.call);
        ASSERT_EQ(calls.size(), before + (c.call == Call::RequestForAc ? 0 : 1));
        if (c.call != Call::RequestForAc) {
            EXPECT_EQ(calls.back().message.source_address, 0x21);
        }
    }
    EXPECT_TRUE(doubles_.log->of(Call::TpIncoming).empty());
}

TEST_F(ReadLoopTest, PassthroughDeliversTransportFramesAsMessages) {
    passthrough_ = true;
    start();
    push(can_frame(0x1CEC2180, {0x10, 9, 0, 2, 255, 0, 0xEF, 0}));
    EXPECT_EQ(next_rx().pgn, 0xEC00u);
    push(can_frame(0x1CEB2180, {1, 1, 2, 3, 4, 5, 6, 7}, kExt | kEcho));
    EXPECT_EQ(next_rx().pgn, 0xEB00u);  // echoes too, while TX echo is on
    tx_echo_->store(false);
    push(can_frame(0x1CEB2180, {1, 1, 2, 3, 4, 5, 6, 7}, kExt | kEcho));
    expect_nothing_delivered();
    EXPECT_TRUE(doubles_.log->of(Call::TpIncoming).empty());
}

TEST_F(ReadLoopTest, AddressClaimedGoesToAddressClaimAndToTheApplication) {
    ac_->lock()->claim_answer = tx_item(0x21);
    start();
    push(can_frame(0x18EEFF21, {1, 2, 3, 4, 5, 6, 7, 8}, kExt | kEcho, 5));
    J1939Message delivered = next_rx();
    EXPECT_EQ(delivered.pgn, 0xEE00u);

    auto calls = doubles_.log->of(Call::AddressClaim);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, delivered);
    EXPECT_TRUE(calls[0].is_local_echo);

    auto forwarded = channel_receiver_->try_recv();
    ASSERT_EQ(forwarded.status, sync::RecvStatus::Value);
    ASSERT_TRUE(std::holds_alternative<Transmit>(*forwarded.value));
    EXPECT_EQ(std::get<Transmit>(*forwarded.value).item.message, tx_item(0x21).message);
}

TEST_F(ReadLoopTest, RequestsForAddressClaimedAreAnsweredInOrder) {
    ac_->lock()->request_answers = {tx_item(0x10), tx_item(0x11)};
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint32_t flags;
        bool answered;
    };
    const std::vector<Case> cases{
        {{0x00, 0xEE, 0x00}, kExt, true},
        {{0x00, 0xEE, 0x00, 0xFF}, kExt, true},
        {{0x00, 0xEE}, kExt, false},                // too short: delivered, not answered
        {{0x00, 0xEE, 0x00}, kExt | kEcho, false},  // our own request coming back
        {{0x00, 0xEF, 0x00}, kExt, false},          // another PGN
        {{0x00, 0xEE, 0x01}, kExt, false},
    };
    start();
    std::size_t answered = 0;
    for (const auto& c : cases) {
        push(can_frame(0x18EAFF33, c.data, c.flags));
        EXPECT_EQ(next_rx().data, c.data);  // every request reaches the application
        answered += c.answered;
        EXPECT_EQ(doubles_.log->of(Call::RequestForAc).size(), answered);
        auto first = channel_receiver_->try_recv();
        auto second = channel_receiver_->try_recv();
        if (c.answered) {
            ASSERT_EQ(first.status, sync::RecvStatus::Value);
            ASSERT_EQ(second.status, sync::RecvStatus::Value);
            EXPECT_EQ(std::get<Transmit>(*first.value).item.message.source_address, 0x10);
            EXPECT_EQ(std::get<Transmit>(*second.value).item.message.source_address, 0x11);
        } else {
            EXPECT_EQ(first.status, sync::RecvStatus::Timeout);
        }
    }
}

TEST_F(ReadLoopTest, ErrorFramesBecomeReceiveErrorsWhateverTheEchoSettings) {
    tx_echo_->store(false);
    start();
    push(can_event(Kind::ErrorFrame, 0x0CF00400, {}, 0x20 | kEcho, 321));
    auto event = next_event();
    ASSERT_TRUE(event && std::holds_alternative<RxError>(*event));
    const J1939Message& m = std::get<RxError>(*event).message;
    EXPECT_EQ(m.pgn, 0xF004u);
    EXPECT_EQ(m.priority, 3);
    EXPECT_EQ(m.timestamp, 321u);
}

TEST_F(ReadLoopTest, TransmitOutcomes) {
    start();
    push(can_event(Kind::TxConfirmed, 0x18EA2180, {1, 2, 3}, kExt, 40, 7));
    auto ack = next_event();
    ASSERT_TRUE(ack && std::holds_alternative<TxAck>(*ack));
    EXPECT_EQ(std::get<TxAck>(*ack).tx_tag, 7u);
    EXPECT_EQ(std::get<TxAck>(*ack).message, j1939_message(0xEA00, 6, 0x80, 0x21, std::nullopt, 40));

    push(can_event(Kind::TxFailed, 0x18FECA00, {1}, kExt, 41, 8));
    auto error = next_event();
    ASSERT_TRUE(error && std::holds_alternative<TxError>(*error));
    EXPECT_EQ(std::get<TxError>(*error).tx_tag, 8u);
    EXPECT_EQ(std::get<TxError>(*error).message, j1939_message(0xFECA, 6, 0x00, 255, std::nullopt, 41));

    // Tag 0: the transport protocol hears of its frames' outcomes from the transmit thread that wrote them;
    // here they concern nobody, so that no outcome is handled twice.
    push(can_event(Kind::TxConfirmed, 0x1CEB2180, {1, 2, 3, 4, 5, 6, 7, 8}, kExt, 42, 0));
    push(can_event(Kind::TxFailed, 0x1CEB2180, {1}, kExt, 44, 0));
    expect_nothing_delivered();
    EXPECT_TRUE(doubles_.log->of(Call::TpTxAck).empty());
    EXPECT_TRUE(doubles_.log->of(Call::TpTxFailed).empty());
}

TEST_F(ReadLoopTest, FinishEndsTheWorkOnceAndItTakesNothingAfter) {
    start();
    push(can_frame(0x18FECA00, {1}));
    auto sink = sink_;
    stop();
    sink->finish();  // a second end says nothing more
    EXPECT_EQ(next_rx().pgn, 0xFECAu);
    EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 read_loop."), 1u);
    // A writer's outcome that comes after the end is declined, and the work's senders are gone with it.
    const auto late = can_event(Kind::TxConfirmed, 0x18EA2180, {1}, kExt, 40, 7);
    EXPECT_FALSE(sink->take(std::span<const trelix::CanChannelEvent>(&late, 1)));
    EXPECT_EQ(app_receiver_->recv_for(std::chrono::seconds(10)).status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(channel_receiver_->recv_for(std::chrono::seconds(10)).status, sync::RecvStatus::Disconnected);
}

// The application sees the events of a batch in the order of its frames, with what the engines produced
// for a frame in its place among them.
TEST_F(ReadLoopTest, ABatchKeepsTheOrderOfItsFramesAroundTheEnginesAndIsDeliveredWholeAtTheClose) {
    tp_->lock()->produce = [](Call kind, EngineOutbox& out) {
        if (kind == Call::TpIncoming) out.events.push_back(rx_event(9));  // a message the frame completed
    };
    // Pushed before the start, so the work takes them as one batch, and followed by the close.
    push(can_frame(0x18FECA00, {1}));
    push(can_frame(0x1CEB2180, {1, 1}));  // TP.DT: to the transport protocol
    push(can_frame(0x18FECA00, {2}));
    push(can_frame(0x18FECA00, {3}));
    start();
    stop();
    EXPECT_EQ(kinds_of(next_events(4)), (std::vector<int>{1, 9, 2, 3}));
    EXPECT_EQ(app_receiver_->recv_for(std::chrono::seconds(10)).status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 read_loop."), 1u);
}

// What the application's own claim left in the address-claim engine comes first, then the frame, then
// what the frame caused; each change of claim state reaches the application before the frames after it.
TEST_F(ReadLoopTest, ClaimStatesComeInTheOrderTheEngineMadeThem) {
    ac_->lock()->held.events.push_back(AddressClaimState{0x21, AcState::ClaimSent});
    ac_->lock()->produce = [](Call kind, EngineOutbox& out) {
        if (kind == Call::AddressClaim) out.events.push_back(AddressClaimState{0x21, AcState::CannotClaim});
    };
    start();
    push(can_frame(0x18FECA00, {1}));
    push(can_frame(0x18EEFF21, {7, 2, 3, 4, 5, 6, 7, 8}));
    push(can_frame(0x18FECA00, {3}));
    const auto events = next_events(5);
    EXPECT_EQ(kinds_of(events), (std::vector<int>{1, -(2 + 0x21), 7, -(2 + 0x21), 3}));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<AddressClaimState>(events[1]).state, AcState::ClaimSent);
    EXPECT_EQ(std::get<AddressClaimState>(events[3]).state, AcState::CannotClaim);
}

// Every frame the engines produce goes to the transmit thread; a peer that makes them faster than that
// thread takes them finds its queue bounded, and the refusals logged.
TEST_F(ReadLoopTest, FramesAPeerFloodsUsWithAreRefusedOnceTheTransmitQueueIsFull) {
    tp_->lock()->produce = [](Call kind, EngineOutbox& out) {
        if (kind != Call::TpIncoming) return;
        out.frames.push_back(J1939TxItem{
            j1939_message(0xEC00, 7, 0x80, 0x20, std::vector<std::uint8_t>(8, 0x11), std::nullopt),
            TransportFrame{SessionRole::Receiver, SessionKey{0x20, 0x80}, 1}, Instant{}});
        out.wake_by(Instant{} + std::chrono::seconds(1));
    };
    start();
    const std::size_t flood = kTransmitQueueBound + 100;
    for (std::size_t i = 0; i < flood; ++i) push(can_frame(0x1CEC8020, {0x10, 16, 0, 3, 255, 0, 0xEF, 0}));
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpIncoming, flood));
    expect_nothing_delivered();
    std::size_t frames = 0;
    for (auto got = channel_receiver_->try_recv(); got.value; got = channel_receiver_->try_recv()) {
        frames += std::holds_alternative<Transmit>(*got.value);
    }
    // Timer requests are never refused, and count towards the bound.
    EXPECT_LT(frames, kTransmitQueueBound);
    EXPECT_GE(frames, kTransmitQueueBound / 2);
    EXPECT_EQ(LogCapture::instance().count("Transmit queue full (4096 events), frame not sent"), 1u);

    // Room again: the next answer goes out.
    push(can_frame(0x1CEC8020, {0x10, 16, 0, 3, 255, 0, 0xEF, 0}));
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpIncoming, flood + 1));
    expect_nothing_delivered();
    auto next = channel_receiver_->try_recv();
    ASSERT_EQ(next.status, sync::RecvStatus::Value);
    ASSERT_TRUE(std::holds_alternative<Transmit>(*next.value));
    EXPECT_EQ(std::get<TransportFrame>(std::get<Transmit>(*next.value).item.owner).session, 1u);
}

TEST_F(ReadLoopTest, FailedHandOffEndsTheLoopWithItsReason) {
    struct Case {
        trelix::CanChannelEvent event;
        bool drop_transmit_queue;  // else the application's queue
        const char* reason;
    };
    const std::vector<Case> cases{
        {can_frame(0x18FECA00, {1}), false, "Failed to notify Rx"},
        {can_event(Kind::ErrorFrame, 0x18FECA00, {}, 0x20), false, "Failed to notify Rx error"},
        {can_event(Kind::TxConfirmed, 0x18FECA00, {}, kExt, 0, 3), false, "Failed to notify Tx"},
        {can_event(Kind::TxFailed, 0x18FECA00, {}, kExt, 0, 3), false, "Failed to notify Tx"},
        {can_frame(0x18EEFF21, {1, 2, 3, 4, 5, 6, 7, 8}), true, "Failed to enqueue response"},
    };
    for (const auto& c : cases) {
        LogCapture::instance().clear();
        auto [app_sender, app_receiver] = sync::channel_queue<J1939Event>();
        auto [channel_sender, channel_receiver] = sync::channel_queue<J1939ChannelEvent>();
        ac_->lock()->claim_answer = tx_item(0x21);
        ReceiveSink<FakeAc, FakeTp> sink(
            ReadLoopContext<FakeAc, FakeTp>{app_sender, channel_sender, ac_, tp_, false, tx_echo_, clock_});
        if (c.drop_transmit_queue) {
            auto gone = std::move(channel_receiver);
        } else {
            auto gone = std::move(app_receiver);
        }
        EXPECT_FALSE(sink.take(std::span<const trelix::CanChannelEvent>(&c.event, 1))) << c.reason;
        // Ended: the read thread hands it nothing more, and the close finds nothing to end.
        EXPECT_FALSE(sink.take(std::span<const trelix::CanChannelEvent>(&c.event, 1))) << c.reason;
        sink.finish();
        EXPECT_EQ(LogCapture::instance().count_containing(c.reason), 1u) << c.reason;
        EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 read_loop."), 0u);
    }
}

TEST_F(ReadLoopTest, DroppedApplicationEventsAreReportedAtMostOncePerSecond) {
    auto [sender, receiver] = sync::channel_queue<J1939Event>(3);
    app_sender_.emplace(std::move(sender));
    app_receiver_.emplace(std::move(receiver));
    start();
    auto push_and_settle = [&](int frames) {
        for (int i = 0; i < frames; ++i) push(can_frame(0x18FECA00, {1}));
        // Routed frames whose engine calls show that the loop has handled everything before them: the second,
        // pushed once the first was seen, comes in a later batch than the frames, whose hand-over is done.
        for (int marker = 0; marker < 2; ++marker) {
            const std::size_t seen = doubles_.log->of(Call::TpIncoming).size();
            push(can_frame(0x1CEB2180, {1, 1}));
            ASSERT_TRUE(doubles_.log->wait_for(Call::TpIncoming, seen + 1));
        }
    };
    push_and_settle(10);  // 7 dropped, within the first second: not reported yet
    EXPECT_EQ(LogCapture::instance().count_containing("dropped"), 0u);

    manual_clock_->advance(std::chrono::seconds(1));
    push_and_settle(1);  // one more dropped; the report covers all 8
    auto lines = LogCapture::instance().containing("dropped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].target, "nembra::j1939_channel");
    EXPECT_NE(lines[0].message.find("dropped the 8 oldest events"), std::string::npos) << lines[0].message;

    manual_clock_->advance(std::chrono::milliseconds(999));
    push_and_settle(5);
    EXPECT_EQ(LogCapture::instance().count_containing("dropped"), 1u);  // not again within the second
    manual_clock_->advance(std::chrono::milliseconds(1));
    push_and_settle(1);
    ASSERT_EQ(LogCapture::instance().count_containing("dropped"), 2u);
    EXPECT_NE(LogCapture::instance().containing("dropped")[1].message.find("dropped the 6 oldest"),
              std::string::npos);
    // The application still finds the newest events.
    EXPECT_EQ(app_receiver_->try_recv().status, sync::RecvStatus::Value);
}

}  // namespace
}  // namespace nembra::test
