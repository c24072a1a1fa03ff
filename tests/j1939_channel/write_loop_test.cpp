#include "j1939_channel/write_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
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

using namespace std::chrono_literals;
using Call = EngineCall::Kind;

// A message whose identifier tells frames apart: PGN 0xFF00 + n from source n.
J1939Message numbered(std::uint8_t n) {
    J1939Message m;
    m.pgn = 0xFF00 + n;
    m.priority = 6;
    m.source_address = n;
    m.data = std::vector<std::uint8_t>{n};
    return m;
}
std::uint32_t numbered_id(std::uint8_t n) {
    return build_identifier(numbered(n));
}

class WriteLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }
    void TearDown() override { stop(); }

    void use_clock(std::shared_ptr<const Clock> clock) {
        clock_ = std::move(clock);
        doubles_.clock = clock_;
        ac_ = sync::make_shared_guarded<FakeAc>(doubles_);
        tp_ = sync::make_shared_guarded<FakeTp>(doubles_);
    }
    void start() {
        WriteLoopContext<FakeAc, FakeTp> context{
            std::move(*channel_receiver_), can_, *app_sender_, ac_, tp_, clock_};
        channel_receiver_.reset();
        app_sender_.reset();
        loop_ = std::make_unique<TestThread>(
            [context = std::move(context)]() mutable { write_loop(std::move(context)); });
    }
    // Drops the last sender; the loop must end.
    void stop() {
        channel_sender_.reset();
        if (loop_) {
            EXPECT_TRUE(loop_->finished_within());
        }
        loop_.reset();
    }

    void send(J1939ChannelEvent event) { ASSERT_TRUE(channel_sender_->send(std::move(event))); }
    void transmit(std::uint8_t n, Instant send_at, FrameOwner owner = ApplicationFrame{}) {
        send(Transmit{J1939TxItem{numbered(n), owner, send_at}});
    }
    // Waits until the loop has handled every event sent so far and every deadline up to the clock's time:
    // it waits on the clock again with nothing to do.
    void wait_idle() { ASSERT_TRUE(manual_clock_->wait_idle()); }
    std::vector<std::uint32_t> written_ids() const {
        std::vector<std::uint32_t> ids;
        for (const auto& frame : bus_->written()) ids.push_back(frame.id);
        return ids;
    }

    std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
    SharedChannel can_ = make_fake_channel(bus_);
    std::shared_ptr<FakeClock> manual_clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<const Clock> clock_ = manual_clock_;
    DoubleContext doubles_{std::make_shared<CallLog>(), clock_,
                           [bus = bus_] { return bus->written_count(); }};
    sync::Shared<FakeAc> ac_ = sync::make_shared_guarded<FakeAc>(doubles_);
    sync::Shared<FakeTp> tp_ = sync::make_shared_guarded<FakeTp>(doubles_);

    std::pair<ChannelEventSender, ChannelEventReceiver> channel_queue_ =
        sync::channel_queue<J1939ChannelEvent>();
    std::optional<ChannelEventSender> channel_sender_{std::move(channel_queue_.first)};
    std::optional<ChannelEventReceiver> channel_receiver_{std::move(channel_queue_.second)};
    std::pair<AppEventSender, AppEventReceiver> app_queue_ = sync::channel_queue<J1939Event>();
    std::optional<AppEventSender> app_sender_{std::move(app_queue_.first)};
    std::optional<AppEventReceiver> app_receiver_{std::move(app_queue_.second)};
    std::unique_ptr<TestThread> loop_;
};

TEST_F(WriteLoopTest, DelayedFramesLeaveInTheOrderOfTheirInstantsNeverEarly) {
    const Instant t0 = clock_->now();
    start();
    transmit(1, t0 + 30ms);
    transmit(2, t0 + 10ms);
    transmit(3, t0 + 20ms, TransportFrame{});  // the transport protocol's: its outcome comes back here
    transmit(4, t0);                           // due now: at once
    transmit(5, t0 - 5ms);                     // past: at once
    transmit(6, t0 + 30ms);                    // same instant as 1: after it
    wait_idle();
    EXPECT_EQ(written_ids(), (std::vector<std::uint32_t>{numbered_id(4), numbered_id(5)}));

    manual_clock_->advance(10ms);
    ASSERT_TRUE(bus_->wait_written(3));
    wait_idle();
    EXPECT_EQ(bus_->written_count(), 3u);  // the frame of t0 + 20 ms waits

    manual_clock_->advance(20ms);
    ASSERT_TRUE(bus_->wait_written(6));
    EXPECT_EQ(written_ids(), (std::vector<std::uint32_t>{numbered_id(4), numbered_id(5), numbered_id(2),
                                                         numbered_id(3), numbered_id(1), numbered_id(6)}));
    const auto frames = bus_->written();
    EXPECT_EQ(frames[3], (WrittenFrame{numbered_id(3), {3}, 0x4, std::nullopt, false, true}));
    EXPECT_EQ(frames[0].tx_tag, std::nullopt);
}

// A transport-protocol frame goes only if the engine, asked right before the write, still wants it (its
// session stands); frames of others are not its to judge.
TEST_F(WriteLoopTest, TransportFramesGoOnlyWhileTheirEngineWantsThemAtTheWrite) {
    tp_->lock()->allow_send = [](const J1939TxItem& item) { return item.message.source_address != 2; };
    const Instant t0 = clock_->now();
    start();
    transmit(1, t0, TransportFrame{});
    transmit(2, t0, TransportFrame{});  // its session ended
    transmit(3, t0 + 10ms, TransportFrame{});
    transmit(2, t0, ApplicationFrame{});
    wait_idle();
    manual_clock_->advance(10ms);
    ASSERT_TRUE(bus_->wait_written(3));
    wait_idle();
    EXPECT_EQ(written_ids(), (std::vector<std::uint32_t>{numbered_id(1), numbered_id(2), numbered_id(3)}));
    const auto asked = doubles_.log->of(Call::TpMaySend);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].at, t0 + 10ms) << "asked when the frame's instant came, not when it was queued";
    EXPECT_EQ(asked[2].frames_written, 2u);
}

TEST_F(WriteLoopTest, TransportEngineIsFreeWhileAWrittenFrameWaitsForItsConfirmation) {
    bus_->hold_confirmations(true);
    start();
    transmit(1, clock_->now(), TransportFrame{});
    ASSERT_TRUE(bus_->wait_confirmation_held());
    // The receive thread must be able to take the engine meanwhile, for a peer's frames.
    auto taken = std::async(std::launch::async, [this] {
        tp_->lock();
        return true;
    });
    const bool free = taken.wait_for(10s) == std::future_status::ready;
    bus_->hold_confirmations(false);
    EXPECT_TRUE(free) << "the transport engine stayed locked across the confirmation wait";
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(written_ids(), (std::vector<std::uint32_t>{numbered_id(1)}));
}

// A session's packets as the engine releases them: each transmit confirmation of a packet of `first` or later
// releases the next, up to `last`.
Produce release_packets(std::shared_ptr<const Clock> clock, std::uint8_t first, std::uint8_t last) {
    auto next = std::make_shared<std::uint8_t>(first);
    return [clock = std::move(clock), next, last](Call kind, EngineOutbox& out) {
        if (kind == Call::TpTxAck && *next <= last) {
            out.frames.push_back(J1939TxItem{numbered((*next)++), TransportFrame{}, clock->now()});
        }
    };
}

// The transmit thread takes the outcome of its transport-protocol frames itself: the engine hears of each
// with the frame and the driver's timer, and the packet that outcome releases goes out only after it.
TEST_F(WriteLoopTest, TransportPacketsArePacedByTheirOwnConfirmations) {
    constexpr std::uint8_t kPackets = 5;
    tp_->lock()->produce = release_packets(clock_, 2, kPackets);
    bus_->hold_confirmations(true);
    start();
    transmit(1, clock_->now(), TransportFrame{});
    ASSERT_TRUE(bus_->wait_confirmation_held());
    EXPECT_EQ(bus_->written_count(), 1u);
    EXPECT_TRUE(doubles_.log->of(Call::TpTxAck).empty());

    bus_->hold_confirmations(false);
    ASSERT_TRUE(bus_->wait_written(kPackets));
    wait_idle();
    std::vector<std::uint32_t> expected;
    for (std::uint8_t n = 1; n <= kPackets; ++n) expected.push_back(numbered_id(n));
    EXPECT_EQ(written_ids(), expected);
    const auto acks = doubles_.log->of(Call::TpTxAck);
    ASSERT_EQ(acks.size(), kPackets);
    for (std::uint8_t n = 1; n <= kPackets; ++n) {
        const EngineCall& ack = acks[n - 1];
        EXPECT_EQ(build_identifier(ack.message), numbered_id(n));
        EXPECT_EQ(ack.message.data, std::vector<std::uint8_t>{n});
        EXPECT_EQ(ack.message.timestamp, 1000u + n);  // the fake driver's timer after the frame
        EXPECT_EQ(ack.frames_written, n) << "packet " << n + 1 << " went before the confirmation of " << +n;
    }
    EXPECT_TRUE(doubles_.log->of(Call::TpTxFailed).empty());
    EXPECT_TRUE(bus_->written()[0].confirmed);
}

// A run of packets leaves room for the queue: what arrives meanwhile goes between two packets, not after the
// run.
TEST_F(WriteLoopTest, QueuedWorkGoesBetweenTheReleasedPacketsOfASession) {
    constexpr std::uint8_t kPackets = 10;
    tp_->lock()->produce = release_packets(clock_, 2, kPackets);
    bus_->hold_confirmations(true);
    start();
    transmit(1, clock_->now(), TransportFrame{});
    ASSERT_TRUE(bus_->wait_confirmation_held());
    transmit(0x40,
             clock_->now());  // an application's frame, queued while packet 1 waits for its confirmation
    bus_->hold_confirmations(false);
    ASSERT_TRUE(bus_->wait_written(kPackets + 1));
    const auto ids = written_ids();
    const auto position = std::find(ids.begin(), ids.end(), numbered_id(0x40)) - ids.begin();
    EXPECT_LE(position, 2) << "the queued frame waited behind the session's packets";
}

// A transport-protocol frame that was not transmitted is reported to its engine, which ends the session
// with what it sends then (an Abort); while the channel is off the bus, being closed, nobody hears of it.
TEST_F(WriteLoopTest, AnUntransmittedTransportFrameIsReportedUnlessTheChannelIsOffTheBus) {
    bool aborted = false;
    tp_->lock()->produce = [&aborted, this](Call kind, EngineOutbox& out) {
        if (kind == Call::TpTxFailed && !aborted) {
            aborted = true;
            out.frames.push_back(J1939TxItem{numbered(9), TransportFrame{}, clock_->now()});
        }
    };
    start();
    bus_->fail_confirmations(-7);
    transmit(1, clock_->now(), TransportFrame{});
    ASSERT_TRUE(bus_->wait_written(2));
    wait_idle();
    EXPECT_EQ(written_ids(), (std::vector<std::uint32_t>{numbered_id(1), numbered_id(9)}));
    auto failures = doubles_.log->of(Call::TpTxFailed);
    ASSERT_EQ(failures.size(), 2u);  // the packet's, then the Abort's
    EXPECT_EQ(build_identifier(failures[0].message), numbered_id(1));
    EXPECT_EQ(failures[0].message.timestamp, 1001u);
    EXPECT_EQ(failures[0].frames_written, 1u);

    bus_->fail_confirmations(trelix::kStatusNotOnBus);
    transmit(3, clock_->now(), TransportFrame{});
    ASSERT_TRUE(bus_->wait_written(3));
    wait_idle();
    EXPECT_EQ(doubles_.log->of(Call::TpTxFailed).size(), 2u);
    EXPECT_TRUE(doubles_.log->of(Call::TpTxAck).empty());
    EXPECT_EQ(LogCapture::instance().containing("Failed to send CAN message: ").size(), 3u);
}

TEST_F(WriteLoopTest, FrameWithoutDataGoesOutEmpty) {
    start();
    J1939Message empty = numbered(1);
    empty.data.reset();
    send(Transmit{J1939TxItem{empty, ApplicationFrame{}, clock_->now()}});
    ASSERT_TRUE(bus_->wait_written(1));
    EXPECT_TRUE(bus_->written()[0].data.empty());
}

TEST_F(WriteLoopTest, LaterTransportTimeoutRequestDoesNotPostponeAnEarlierOne) {
    const Instant t0 = clock_->now();
    tp_->lock()->next_deadlines = {t0 + 50ms};  // what the engine has left after its first step
    start();
    send(TpScheduleTimeout{t0 + 50ms});
    send(TpScheduleTimeout{t0 + 10ms});
    send(TpScheduleTimeout{t0 + 30ms});
    wait_idle();
    manual_clock_->advance(9ms);
    wait_idle();
    EXPECT_TRUE(doubles_.log->of(Call::TpTimeout).empty());

    manual_clock_->advance(1ms);
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpTimeout, 1));
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout)[0].at, t0 + 10ms);

    // The engine's answer is the next deadline; nothing runs before it.
    manual_clock_->advance(39ms);
    wait_idle();
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout).size(), 1u);
    manual_clock_->advance(1ms);
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpTimeout, 2));
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout)[1].at, t0 + 50ms);
    wait_idle();
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout).size(), 2u);  // the engine asked for nothing more
}

TEST_F(WriteLoopTest, TransportTimeoutFarAheadRunsAsSoonAsTheClockReachesIt) {
    const Instant t0 = clock_->now();
    start();
    send(TpScheduleTimeout{t0 + 20s});
    wait_idle();
    manual_clock_->advance(20s - 1ns);
    wait_idle();
    EXPECT_TRUE(doubles_.log->of(Call::TpTimeout).empty());
    // Moving the clock wakes the thread: it does not wait out 20 seconds of real time.
    manual_clock_->advance(1ns);
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpTimeout, 1));
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout)[0].at, t0 + 20s);
}

TEST_F(WriteLoopTest, AddressClaimTimerRunsAtTheDeadlineItsStepReturns) {
    const Instant t0 = clock_->now();
    ac_->lock()->next_deadlines = {t0 + 250ms};
    start();
    send(AcUpdate{});
    ASSERT_TRUE(doubles_.log->wait_for(Call::AcUpdate, 1));
    manual_clock_->advance(249ms);
    wait_idle();
    EXPECT_EQ(doubles_.log->of(Call::AcUpdate).size(), 1u);
    manual_clock_->advance(1ms);
    ASSERT_TRUE(doubles_.log->wait_for(Call::AcUpdate, 2));
    EXPECT_EQ(doubles_.log->of(Call::AcUpdate)[1].at, t0 + 250ms);
}

// The address-claim engine hears of each of its frames before the write and, once the CAN channel took it,
// after; other frames are none of its business.
TEST_F(WriteLoopTest, AddressClaimedFramesAreReportedToTheEngineAfterTheirWrite) {
    start();
    J1939Message claimed = numbered(0x80);
    claimed.pgn = kPgnAddressClaimed;
    send(Transmit{J1939TxItem{claimed, AddressClaimFrame{}, clock_->now()}});
    transmit(1, clock_->now());
    wait_idle();
    bus_->fail_writes(true);
    send(Transmit{J1939TxItem{claimed, AddressClaimFrame{}, clock_->now()}});
    wait_idle();

    std::vector<std::pair<Call, std::size_t>> seen;  // call, frames on the bus by then
    for (const auto& call : doubles_.log->calls()) {
        if (call.kind == Call::AcFrameTaken || call.kind == Call::AcFrameWritten) {
            EXPECT_EQ(call.message, claimed);
            seen.emplace_back(call.kind, call.frames_written);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<Call, std::size_t>>{
                        {Call::AcFrameTaken, 0}, {Call::AcFrameWritten, 1}, {Call::AcFrameTaken, 2}}));
}

// However many delayed frames arrive, the schedule holds a bounded number; the rest are refused with a log
// line, and an address-claim engine hears that its frame was dropped. Frames due at once still go out.
TEST_F(WriteLoopTest, FullScheduleRefusesFurtherDelayedFrames) {
    const Instant later = clock_->now() + 1s;
    for (std::size_t i = 0; i < kTransmitScheduleBound; ++i) transmit(1, later);
    J1939Message claimed = numbered(0x80);
    claimed.pgn = kPgnAddressClaimed;
    send(Transmit{J1939TxItem{claimed, AddressClaimFrame{}, later}});
    transmit(2, later);
    transmit(3, clock_->now());
    start();
    ASSERT_TRUE(bus_->wait_written(1));
    wait_idle();
    EXPECT_EQ(written_ids(), std::vector<std::uint32_t>{numbered_id(3)});
    const auto refused = LogCapture::instance().containing("Transmit schedule full");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].message,
              "Transmit schedule full (4096 frames): dropping frame with PGN 60928 from SA 128");
    EXPECT_EQ(refused[0].level, log::Level::Error);
    EXPECT_EQ(doubles_.log->of(Call::AcFrameTaken).size(), 1u);
    EXPECT_TRUE(doubles_.log->of(Call::AcFrameWritten).empty());

    manual_clock_->advance(1s);
    ASSERT_TRUE(bus_->wait_written(1 + kTransmitScheduleBound));
    wait_idle();
    EXPECT_EQ(bus_->written_count(), 1 + kTransmitScheduleBound);
}

TEST_F(WriteLoopTest, ExpiredDeadlinesRunEvenWhileEventsKeepArriving) {
    // Time moves on a microsecond per clock reading; every deadline falls due while a long backlog of
    // events is still waiting. Events queued before the thread starts keep its queue busy throughout.
    auto clock = std::make_shared<TickingClock>(1us);
    use_clock(clock);
    const Instant due = clock->start() + 100us;
    ac_->lock()->next_deadlines = {due};
    constexpr std::uint8_t kBacklog = 250;
    constexpr int kRounds = 4;
    transmit(0, due);  // delayed frame
    send(TpScheduleTimeout{due});
    send(AcUpdate{});
    for (int round = 0; round < kRounds; ++round) {
        for (std::uint8_t n = 1; n <= kBacklog; ++n) transmit(n, clock->start());
    }
    start();
    ASSERT_TRUE(bus_->wait_written(1 + kBacklog * kRounds));

    const auto ids = written_ids();
    const auto delayed = std::find(ids.begin(), ids.end(), numbered_id(0));
    ASSERT_NE(delayed, ids.end());
    EXPECT_LT(delayed - ids.begin(), kBacklog * kRounds);
    const auto tp = doubles_.log->of(Call::TpTimeout);
    ASSERT_EQ(tp.size(), 1u);
    EXPECT_LT(tp[0].frames_written, std::size_t{kBacklog * kRounds});
    EXPECT_GE(tp[0].at, due);
    const auto ac = doubles_.log->of(Call::AcUpdate);
    ASSERT_EQ(ac.size(), 2u);  // the event, then the deadline it returned
    EXPECT_LT(ac[1].frames_written, std::size_t{kBacklog * kRounds});
    EXPECT_GE(ac[1].at, due);
}

TEST_F(WriteLoopTest, FramesLeftWaitingAreDroppedWhenTheLastSenderGoes) {
    start();
    transmit(1, clock_->now() + 1h);
    wait_idle();
    stop();
    EXPECT_EQ(bus_->written_count(), 0u);
    EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 Tx thread"), 1u);
}

// What the timer steps produce is passed on by the thread itself: events to the application in the order
// the engine made them, frames written at once or at their instant.
TEST_F(WriteLoopTest, TimerStepsPassOnWhatTheyProduce) {
    const Instant t0 = clock_->now();
    ac_->lock()->held.events.push_back(AddressClaimState{0x80, AcState::ClaimSent});
    ac_->lock()->held.frames.push_back(J1939TxItem{numbered(1), AddressClaimFrame{}, t0});
    ac_->lock()->produce = [](Call kind, EngineOutbox& out) {
        if (kind == Call::AcUpdate) out.events.push_back(AddressClaimState{0x81, AcState::Claimed});
    };
    tp_->lock()->produce = [t0](Call kind, EngineOutbox& out) {
        if (kind != Call::TpTimeout) return;
        out.events.push_back(TxError{4, numbered(9)});
        out.frames.push_back(J1939TxItem{numbered(2), TransportFrame{}, t0 + 20ms});  // a session it started
        out.wake_by(t0 + 40ms);
    };
    tp_->lock()->next_deadlines = {t0 + 50ms};
    start();
    send(AcUpdate{});
    send(TpScheduleTimeout{t0 + 10ms});
    ASSERT_TRUE(bus_->wait_written(1));
    wait_idle();
    EXPECT_EQ(written_ids(), std::vector<std::uint32_t>{numbered_id(1)});
    std::vector<AddressClaimState> states;
    for (int i = 0; i < 2; ++i) {
        auto event = app_receiver_->recv_for(10s);
        ASSERT_EQ(event.status, sync::RecvStatus::Value);
        states.push_back(std::get<AddressClaimState>(*event.value));
    }
    EXPECT_EQ(states[0].address, 0x80) << "what the application's call left comes first";
    EXPECT_EQ(states[1].address, 0x81);

    manual_clock_->advance(10ms);
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpTimeout, 1));
    auto error = app_receiver_->recv_for(10s);
    ASSERT_EQ(error.status, sync::RecvStatus::Value);
    EXPECT_EQ(std::get<TxError>(*error.value).tx_tag, 4u);
    wait_idle();
    EXPECT_EQ(bus_->written_count(), 1u);
    manual_clock_->advance(10ms);
    ASSERT_TRUE(bus_->wait_written(2));
    EXPECT_EQ(written_ids()[1], numbered_id(2));
    EXPECT_TRUE(bus_->written()[1].confirmed);
    // The request made during the step is kept: the step runs again at 40 ms, not at the 50 ms it returned.
    manual_clock_->advance(19ms);
    wait_idle();
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout).size(), 1u);
    manual_clock_->advance(1ms);
    ASSERT_TRUE(doubles_.log->wait_for(Call::TpTimeout, 2));
    EXPECT_EQ(doubles_.log->of(Call::TpTimeout)[1].at, t0 + 40ms);
}

TEST_F(WriteLoopTest, FramesThatCannotGoOutAreLoggedAndTheThreadGoesOn) {
    start();
    bus_->fail_writes(true);
    transmit(1, clock_->now());
    J1939Message bad_priority = numbered(2);
    bad_priority.priority = 9;
    send(Transmit{J1939TxItem{bad_priority, ApplicationFrame{}, clock_->now()}});
    J1939Message too_long = numbered(3);
    too_long.data = std::vector<std::uint8_t>(9, 0);
    send(Transmit{J1939TxItem{too_long, ApplicationFrame{}, clock_->now()}});
    wait_idle();
    bus_->fail_writes(false);
    transmit(4, clock_->now());
    ASSERT_TRUE(bus_->wait_written(1));
    EXPECT_EQ(written_ids(), std::vector<std::uint32_t>{numbered_id(4)});
    auto failures = LogCapture::instance().containing("Failed to send CAN message: ");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_NE(failures[0].message.find("Transmit buffer overflow"), std::string::npos);
    EXPECT_NE(failures[1].message.find("priority"), std::string::npos);
    EXPECT_EQ(failures[0].level, log::Level::Error);
    EXPECT_EQ(failures[0].target, "nembra::j1939_channel");
}

}  // namespace
}  // namespace nembra::test
