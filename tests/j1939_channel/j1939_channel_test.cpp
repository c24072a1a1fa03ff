/*
 * Drives J1939Channel end to end over a FakeBus: writes and their refusals, channel options, echo
 * filtering, tagged-write acknowledgements, open and close cycles with driver failures, shutdown
 * under load, and address claiming on the real clock and on a FakeClock. Each test gets a new
 * channel from the fixture. It opens the channel to get an event receiver, feeds inbound frames
 * with `bus_->push`, and checks the frames written on `bus_` and the events read from the
 * receiver. Most calls need an open channel: on a closed one they fail with code -10.
 */
#include "j1939_channel/j1939_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fake_channel.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "test_support.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;

// Bit that tests OR into a pushed frame's flags, beside 0x4, to mark it as the echo of the
// channel's own transmission. TxEchoTakesEffectOnARunningChannel shows such frames are dropped
// while option 0 is 0.
constexpr std::uint32_t kEcho = 0x10000000;

// Payload 1, 2, ..., count, so bytes(3) is {1, 2, 3} and bytes(0) is empty. Distinct non-zero
// bytes make reordering or truncation show up in comparisons.
std::vector<std::uint8_t> bytes(std::size_t count) {
    std::vector<std::uint8_t> data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    return data;
}

class J1939ChannelTest : public ::testing::Test {
  protected:
    // LogCapture is a process-wide singleton. Clearing it here means the line counts a test checks
    // only see that test's own logging.
    void SetUp() override { LogCapture::instance().clear(); }

    // A failed open is recorded as a test failure carrying the driver's message; the event
    // receiver is handed back.
    AppEventReceiver open() {
        auto opened = channel_->open();
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
        return std::move(opened).value();
    }

    // The next event of a receiver, if one comes within a generous time.
    static std::optional<J1939Event> next_event(AppEventReceiver& events,
                                                std::chrono::milliseconds timeout = 10s) {
        // On a timeout or a disconnected queue, recv_for yields no value, so callers get nullopt
        // and can assert on it.
        return std::move(events.recv_for(timeout).value);
    }

    std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
    // Built anew for every test over `bus_` with the default clock;
    // ClaimWindowCountsFromTheEchoOfItsFrame replaces it with one that reads a FakeClock.
    std::unique_ptr<J1939Channel> channel_ =
        std::make_unique<J1939Channel>(make_fake_channel(bus_), std::make_unique<LocalAcStorage>(), 0);
};

// The id is priority << 26, the PGN shifted left 8, then the source address. For example, priority
// 6, PGN 0xEA00, destination 0x21 and source 0x80 give 0x18000000 + 0xEA0000 + 0x2100 + 0x80 =
// 0x18EA2180. The data page of 0x1FEF1 sets bit 24, giving 0x01FEF107.
TEST_F(J1939ChannelTest, WritesUpToEightBytesAsOneExtendedFrame) {
    struct Case {
        J1939Message message;
        std::uint32_t id;
    };
    const std::vector<Case> cases{
        {j1939_message(0xEA00, 6, 0x80, 0x21, bytes(3)), 0x18EA2180},
        {j1939_message(0xEA12, 6, 0x80, 0x21, bytes(3)), 0x18EA2180},  // a PDU1 PGN's own low byte is ignored
        {j1939_message(0xFECA, 6, 0x00, 0x21, bytes(8)), 0x18FECA00},  // PDU2: the destination is ignored
        {j1939_message(0xF004, 3, 0x00, 0xFF, bytes(8)), 0x0CF00400},
        {j1939_message(0x1FEF1, 0, 0x07, 0xFF, bytes(0)), 0x01FEF107},  // data page, empty frame
    };
    auto events = open();
    for (const auto& c : cases) ASSERT_TRUE(channel_->write(c.message, std::nullopt).ok());
    // An extra tagged write, checked last, shows the tag travels with the frame while untagged
    // writes carry none.
    ASSERT_TRUE(channel_->write(cases[0].message, 42u).ok());

    const auto written = bus_->written();
    // One bus frame per accepted write, in call order, so written[i] matches cases[i].
    ASSERT_EQ(written.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& data = *cases[i].message.data;
        EXPECT_EQ(written[i],
                  (WrittenFrame{cases[i].id, {data.begin(), data.end()}, 0x4, std::nullopt, false}))
            << std::hex << cases[i].id;
    }
    EXPECT_EQ(written.back().tx_tag, 42u);
}

// The checks run in an order: a closed channel is refused before any check of the message; then
// missing data, then a priority outside the three-bit field (8) is refused with -1.
TEST_F(J1939ChannelTest, WriteRefusals) {
    const J1939Message eight = j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(8));
    auto closed = channel_->write(eight, std::nullopt);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), (EngineError{"Channel not open", kErrNotOpen}));

    auto events = open();
    auto no_data = channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, std::nullopt), std::nullopt);
    ASSERT_FALSE(no_data.ok());
    EXPECT_EQ(no_data.error(), (EngineError{"Message has no data", kErrInvalid}));

    auto priority = channel_->write(j1939_message(0xFECA, 8, 0x80, 0xFF, bytes(8)), std::nullopt);
    ASSERT_FALSE(priority.ok());
    EXPECT_EQ(priority.error().code, -1);

    // Nine bytes go to the transport protocol, which cannot send without a claimed address.
    auto nine = channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(9)), std::nullopt);
    EXPECT_FALSE(nine.ok());
    // Neither the priority refusal nor the refused transport write reached the bus.
    EXPECT_EQ(bus_->written_count(), 0u);

    // The fake bus now refuses writes. The channel reports kErrDriver and logs the bus's own error
    // text exactly once, under its log target.
    bus_->fail_writes(true);
    auto failed = channel_->write(eight, 5u);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, kErrDriver);
    auto lines = LogCapture::instance().containing("Failed to write CAN message: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("Transmit buffer overflow"), std::string::npos);
    EXPECT_EQ(lines[0].target, "nembra::j1939_channel");
}

TEST_F(J1939ChannelTest, PassthroughRefusesMultiFrameMessages) {
    // Passthrough (option 1) is set before open, because an open channel refuses to change it.
    ASSERT_TRUE(channel_->set_channel_option(1, 1).ok());
    auto events = open();
    auto nine = channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(9)), std::nullopt);
    ASSERT_FALSE(nine.ok());
    EXPECT_EQ(nine.error(),
              (EngineError{"Cannot send multi-frame message in TP passthrough mode", kErrInvalid}));
    EXPECT_TRUE(channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(8)), std::nullopt).ok());

    // Transport frames from the bus reach the application as they are.
    ASSERT_TRUE(bus_->push(can_frame(0x1CEC8021, {0x10, 9, 0, 2, 255, 0, 0xEF, 0})));
    // The pushed frame has PGN 0xEC00 from 0x80 to 0x21. In passthrough it is handed up as a plain
    // RxMessage instead of being taken by the transport protocol.
    auto event = next_event(events);
    ASSERT_TRUE(event && std::holds_alternative<RxMessage>(*event));
    EXPECT_EQ(std::get<RxMessage>(*event).message.pgn, 0xEC00u);
}

// Every option answer, as (status code or 0, value) pairs, in a fixed order of probes.
std::vector<std::pair<std::int32_t, std::uint32_t>> probe_options(J1939Channel& channel) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> answers;
    for (std::uint32_t id :
         {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 100u, std::numeric_limits<std::uint32_t>::max()}) {
        auto value = channel.get_channel_option(id);
        answers.emplace_back(value.ok() ? 0 : value.error().code, value.ok() ? value.value() : 0);
    }
    return answers;
}

TEST_F(J1939ChannelTest, OptionsOnClosedAndOpenChannels) {
    // Ids 1 through 8 read back their defaults. Id 0 answers -1 even though it can be set, as can
    // ids 9, 100 and the maximum. The same table holds before and after open.
    const std::vector<std::pair<std::int32_t, std::uint32_t>> defaults{
        {-1, 0},   {0, 0},    {0, 50},   {0, 255}, {0, 255}, {0, 750},
        {0, 1250}, {0, 1250}, {0, 1050}, {-1, 0},  {-1, 0},  {-1, 0}};
    EXPECT_EQ(probe_options(*channel_), defaults);
    auto events = open();
    EXPECT_EQ(probe_options(*channel_), defaults);

    struct Case {
        std::uint32_t id;
        std::uint32_t value;
        std::optional<EngineError> open_error;    // answer on an open channel
        std::optional<EngineError> closed_error;  // answer on a closed channel
    };
    const EngineError invalid_option{"Invalid option", kErrInvalid};
    const EngineError passthrough_open{"Cannot change TP passthrough when channel is open", kErrNotOpen};
    // The table is applied first to the open channel, then to the closed one. Accepted values
    // persist between cases, so the reads after the loop see the last accepted value of each id.
    const std::vector<Case> cases{
        {0, 0, std::nullopt, std::nullopt},
        {0, 1, std::nullopt, std::nullopt},
        {0, 2, EngineError{"Invalid value for TX echo", kErrInvalid},
         EngineError{"Invalid value for TX echo", kErrInvalid}},
        {1, 0, passthrough_open, std::nullopt},
        {1, 7, passthrough_open,
         EngineError{"Invalid value for TP pasthrough", kErrInvalid}},  // open is checked first
        {2, 200, std::nullopt, std::nullopt},
        {2, 201, EngineError{"Invalid value for interpacket time", kErrInvalid},
         EngineError{"Invalid value for interpacket time", kErrInvalid}},
        {3, 0, EngineError{"Invalid value for max packets in RTS", kErrInvalid},
         EngineError{"Invalid value for max packets in RTS", kErrInvalid}},
        {5, 0, std::nullopt, std::nullopt},
        {8, 20001, EngineError{"Invalid timeout value", kErrInvalid},
         EngineError{"Invalid timeout value", kErrInvalid}},
        {9, 0, invalid_option, invalid_option},
        {1000, 1, invalid_option, invalid_option},
    };
    for (bool is_open : {true, false}) {
        if (!is_open) {
            // Closing happens once, between the two passes. The receiver from open() then only
            // reports a disconnect.
            ASSERT_TRUE(channel_->close().ok());
        }
        for (const auto& c : cases) {
            auto set = channel_->set_channel_option(c.id, c.value);
            const auto& expected = is_open ? c.open_error : c.closed_error;
            if (expected) {
                ASSERT_FALSE(set.ok()) << c.id << " " << c.value;
                EXPECT_EQ(set.error(), *expected) << c.id << " " << c.value;
            } else {
                EXPECT_TRUE(set.ok()) << c.id << " " << c.value;
            }
        }
    }
    // Refusals changed nothing; accepted values read back.
    ASSERT_TRUE(channel_->set_channel_option(1, 1).ok());
    EXPECT_EQ(channel_->get_channel_option(1).value(), 1u);
    EXPECT_EQ(channel_->get_channel_option(2).value(), 200u);
    EXPECT_EQ(channel_->get_channel_option(5).value(), 0u);
    EXPECT_EQ(channel_->get_channel_option(8).value(), 1050u);
}

TEST_F(J1939ChannelTest, TxEchoTakesEffectOnARunningChannel) {
    auto events = open();
    ASSERT_TRUE(channel_->set_channel_option(0, 0).ok());
    // The echo {1} is pushed ahead of the plain frame {2}. If echoes were still delivered, the
    // first event would carry {1}.
    ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {1}, 0x4 | kEcho)));
    ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {2}, 0x4)));
    auto event = next_event(events);
    ASSERT_TRUE(event && std::holds_alternative<RxMessage>(*event));
    EXPECT_EQ(std::get<RxMessage>(*event).message.data, std::vector<std::uint8_t>{2});

    // Option 0 at 1 lets echoes through again without reopening, so the echoed {3} arrives.
    ASSERT_TRUE(channel_->set_channel_option(0, 1).ok());
    ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {3}, 0x4 | kEcho)));
    event = next_event(events);
    ASSERT_TRUE(event && std::holds_alternative<RxMessage>(*event));
    EXPECT_EQ(std::get<RxMessage>(*event).message.data, std::vector<std::uint8_t>{3});
}

TEST_F(J1939ChannelTest, TaggedWriteIsAcknowledgedToTheApplication) {
    // The fake bus reports tagged writes back. The application then gets a TxAck carrying the tag
    // and the message's PGN and destination, but not its data.
    bus_->confirm_tagged_writes(true);
    auto events = open();
    ASSERT_TRUE(channel_->write(j1939_message(0xEA00, 6, 0x80, 0x21, bytes(3)), 9u).ok());
    auto event = next_event(events);
    ASSERT_TRUE(event && std::holds_alternative<TxAck>(*event));
    EXPECT_EQ(std::get<TxAck>(*event).tx_tag, 9u);
    EXPECT_EQ(std::get<TxAck>(*event).message.pgn, 0xEA00u);
    EXPECT_EQ(std::get<TxAck>(*event).message.destination_address, 0x21);
    EXPECT_FALSE(std::get<TxAck>(*event).message.data.has_value());
}

TEST_F(J1939ChannelTest, OpenCloseOpen) {
    auto first = open();
    EXPECT_TRUE(channel_->is_open());
    EXPECT_TRUE(bus_->on_bus());
    // A second open is refused while the first receiver stays in use.
    auto again = channel_->open();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Channel already open");

    ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {1})));
    ASSERT_TRUE(channel_->close().ok());
    EXPECT_FALSE(channel_->is_open());
    EXPECT_FALSE(bus_->on_bus());
    // What arrived before the close is still there; then the queue is disconnected.
    EXPECT_EQ(first.recv_for(10s).status, sync::RecvStatus::Value);
    EXPECT_EQ(first.recv_for(10s).status, sync::RecvStatus::Disconnected);
    // Each worker logs its end once per close, so two closes without a reopen would not double
    // these counts.
    EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 read_loop."), 1u);
    EXPECT_EQ(LogCapture::instance().count_containing("Terminating J1939 Tx thread"), 1u);

    auto closed_again = channel_->close();
    ASSERT_FALSE(closed_again.ok());
    EXPECT_EQ(closed_again.error().code, -10);

    // A reopen gives a fresh receiver that gets new frames, and writes work again.
    auto second = open();
    ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {2})));
    auto event = next_event(second);
    ASSERT_TRUE(event && std::holds_alternative<RxMessage>(*event));
    EXPECT_EQ(std::get<RxMessage>(*event).message.data, std::vector<std::uint8_t>{2});
    EXPECT_TRUE(channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(1)), std::nullopt).ok());
}

TEST_F(J1939ChannelTest, FailedBusOnLeavesTheChannelClosed) {
    // With bus-on refused, open fails with kErrDriver and leaves the channel as if never opened:
    // claims and writes get -10 and close fails.
    bus_->fail_bus_on(true);
    auto opened = channel_->open();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, kErrDriver);
    EXPECT_FALSE(channel_->is_open());
    EXPECT_EQ(channel_->claim_address(0x80, 1).error().code, -10);
    EXPECT_EQ(channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(1)), std::nullopt).error().code,
              -10);
    EXPECT_FALSE(channel_->close().ok());

    bus_->fail_bus_on(false);
    auto events = open();
    EXPECT_TRUE(channel_->is_open());
    EXPECT_TRUE(channel_->claim_address(0x80, 1).ok());
}

TEST_F(J1939ChannelTest, FailedBusOffIsReportedAndTheChannelStillCloses) {
    auto events = open();
    bus_->fail_bus_off(true);
    // A refused bus-off is reported and logged once, yet the channel still counts as closed and
    // its receiver is disconnected, so a later open succeeds.
    auto closed = channel_->close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().code, kErrDriver);
    EXPECT_NE(closed.error().message.find("Bus off refused"), std::string::npos);
    EXPECT_EQ(LogCapture::instance().count_containing("Failed to take CAN channel off bus: "), 1u);
    EXPECT_FALSE(channel_->is_open());
    EXPECT_EQ(events.recv_for(10s).status, sync::RecvStatus::Disconnected);

    bus_->fail_bus_off(false);
    auto reopened = open();
    EXPECT_TRUE(channel_->is_open());
}

TEST_F(J1939ChannelTest, CloseAndDestroyNeverHang) {
    // Two claims in progress and 200 inbound frames interleaved with 200 tagged, confirmed writes
    // keep the worker threads busy while close runs.
    bus_->confirm_tagged_writes(true);
    auto events = open();
    ASSERT_TRUE(channel_->claim_address(0x80, 0x1234).ok());
    ASSERT_TRUE(channel_->claim_address(0x81, 0x1235).ok());
    for (std::uint8_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(bus_->push(can_frame(0x18FECA00, {i})));
        ASSERT_TRUE(channel_->write(j1939_message(0xFECA, 6, 0x80, 0xFF, bytes(8)), i + 1u).ok());
    }
    {
        // Close runs on its own thread so that a hang shows as a failed 30 s check.
        TestThread closing([&] { EXPECT_TRUE(channel_->close().ok()); });
        EXPECT_TRUE(closing.finished_within(30s));
    }
    EXPECT_FALSE(channel_->is_open());

    auto reopened = open();
    ASSERT_TRUE(channel_->claim_address(0x80, 0x1234).ok());
    // Destroying an open channel with a claim in progress must also finish in time.
    TestThread destroying([&] { channel_.reset(); });
    EXPECT_TRUE(destroying.finished_within(30s));
}

TEST_F(J1939ChannelTest, ClaimIsCompletedByTheTransmitThreadAndWithdrawnAtClose) {
    auto events = open();
    // The claim goes out as PGN 0xEE00 to the global address 0xFF from 0x80. Its data is the NAME
    // in little-endian order, so 0x0102030405060708 becomes {8, 7, ..., 1}.
    EXPECT_EQ(channel_->claim_address(0xFE, 1).error().code, -1);  // the null address is never claimed
    ASSERT_TRUE(channel_->claim_address(0x80, 0x0102030405060708).ok());
    ASSERT_TRUE(bus_->wait_written(1));
    EXPECT_EQ(bus_->written()[0],
              (WrittenFrame{0x18EEFF80, {8, 7, 6, 5, 4, 3, 2, 1}, 0x4, std::nullopt, false}));

    // The 250 ms window passes on the real clock; the application hears of the claim.
    const auto sent = std::chrono::steady_clock::now();
    std::optional<AddressClaimState> claimed;
    // Other events, such as the echo of the claim frame or intermediate claim states, are skipped
    // until the Claimed state shows up.
    while (!claimed) {
        auto event = next_event(events);
        ASSERT_TRUE(event.has_value());
        auto* state = std::get_if<AddressClaimState>(&*event);
        if (state && state->state == AcState::Claimed) claimed = *state;
    }
    // 200 ms, not 250 ms, leaves slack for when `sent` is read after the frame was already
    // written.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);  // not before the window has passed
    EXPECT_EQ(claimed->address, 0x80);

    ASSERT_TRUE(channel_->close().ok());
    EXPECT_EQ(channel_->claim_address(0x80, 1).error().code, -10);
    // The claim went with the close: the address is free for the next opening.
    auto reopened = open();
    // After a reopen the same claim succeeds. Removing it frees the address, so it can be claimed
    // again at once.
    EXPECT_TRUE(channel_->claim_address(0x80, 0x0102030405060708).ok());
    EXPECT_TRUE(channel_->remove_address_claim(0x80).ok());
    EXPECT_TRUE(channel_->claim_address(0x80, 0x0102030405060708).ok());
}

// The claim's frame reaches the bus 100 ms after the call (the bus was busy, or nobody acknowledged): its
// echo then starts the 250 ms window anew, on the engine's clock.
TEST_F(J1939ChannelTest, ClaimWindowCountsFromTheEchoOfItsFrame) {
    auto clock = std::make_shared<FakeClock>();
    // The fourth argument makes the channel's engines read a FakeClock, so time only moves when
    // the test advances it.
    channel_ =
        std::make_unique<J1939Channel>(make_fake_channel(bus_), std::make_unique<LocalAcStorage>(), 0, clock);
    auto events = open();
    ASSERT_TRUE(channel_->claim_address(0x80, 0x0102030405060708).ok());
    ASSERT_TRUE(bus_->wait_written(1));
    // Waiting for idle makes sure the claim was started at clock time 0, before any advance.
    ASSERT_TRUE(clock->wait_idle());  // the transmit thread is done with the write
    // Drains every queued event without blocking and keeps only the address-claim states.
    const auto states = [&] {
        std::vector<AcState> seen;
        for (auto got = events.try_recv(); got.value; got = events.try_recv()) {
            if (auto* state = std::get_if<AddressClaimState>(&*got.value)) seen.push_back(state->state);
        }
        return seen;
    };

    // The echo arrives at 100 ms on the fake clock; its arrival restarts the 250 ms window.
    clock->advance(100ms);
    ASSERT_TRUE(bus_->push(can_frame(0x18EEFF80, {8, 7, 6, 5, 4, 3, 2, 1}, 0x4 | kEcho)));
    std::optional<J1939Event> echo;
    // Once the echo is delivered as an RxMessage, the channel has taken it in before the clock
    // moves on.
    while (!echo || !std::holds_alternative<RxMessage>(*echo)) {
        echo = next_event(events);
        ASSERT_TRUE(echo.has_value());
    }
    // At 349 ms the window would have passed if counted from the call, but only 249 ms have passed
    // since the echo, so no state may be reported yet.
    clock->advance(249ms);
    ASSERT_TRUE(clock->wait_idle());
    EXPECT_EQ(states(), std::vector<AcState>{});
    // The last millisecond completes 250 ms after the echo. The drain above emptied the queue, so
    // the next event must be the Claimed state.
    clock->advance(1ms);
    std::optional<J1939Event> claimed = next_event(events);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(std::holds_alternative<AddressClaimState>(*claimed));
    EXPECT_EQ(std::get<AddressClaimState>(*claimed).state, AcState::Claimed);
}

}  // namespace
}  // namespace nembra::test
