#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "fake_clock.h"
#include "log_capture.h"
#include "sync/channel_queue.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A handler on a fake clock with the two queues a channel hands it when it opens.
class TpHandlerTest : public ::testing::Test {
  protected:
    TpHandlerTest() {
        logger.clear();
        auto [channel_tx, channel_rx] = sync::channel_queue<J1939ChannelEvent>();
        auto [app_tx, app_rx] = sync::channel_queue<J1939Event>();
        channel_sender = std::move(channel_tx);
        app_sender = std::move(app_tx);
        channel_receiver = std::move(channel_rx);
        app_receiver = std::move(app_rx);
    }

    void initialize() {
        tp.initialize(*std::exchange(channel_sender, std::nullopt), *std::exchange(app_sender, std::nullopt));
    }

    test::LogCapture& logger = test::LogCapture::instance();
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    TpHandler tp{clock};
    std::optional<ChannelEventSender> channel_sender;
    std::optional<AppEventSender> app_sender;
    std::optional<ChannelEventReceiver> channel_receiver;
    std::optional<AppEventReceiver> app_receiver;
};

const J1939Message kCts = TpHandler::create_cts_message(0x20, 0x80, 0xFEF1, 2, 1);

// A message from 0x80 to `destination` with `data`.
J1939Message message_of(std::optional<Bytes> data, std::uint8_t destination = 0x20) {
    J1939Message message;
    message.data = std::move(data);
    message.pgn = 0xEF00;
    message.source_address = 0x80;
    message.destination_address = destination;
    return message;
}

TEST_F(TpHandlerTest, SendWithDelayWithoutSenderLogsAndDrops) {
    tp.send_with_delay(kCts, 0);
    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].target, "nembra::tp");
    EXPECT_EQ(lines[0].message, "Channel event sender not set");
}

TEST_F(TpHandlerTest, SendWithDelayHandsTheFrameToTheTransmitThread) {
    initialize();
    const Instant now = clock->now();
    tp.send_with_delay(kCts, 50);
    clock->advance(Millis(7));
    tp.send_with_delay(kCts, 0);

    for (const Instant expected : {now + Millis(50), now + Millis(7)}) {
        auto event = channel_receiver->try_recv();
        ASSERT_EQ(event.status, sync::RecvStatus::Value);
        const auto* transmit = std::get_if<Transmit>(&*event.value);
        ASSERT_NE(transmit, nullptr);
        EXPECT_EQ(transmit->item.message, kCts);
        // Tag 0 is present, so the acknowledgement comes back to the engine, not to the application.
        EXPECT_EQ(transmit->item.tx_tag, std::optional<std::uint32_t>(0));
        EXPECT_EQ(transmit->item.send_at, expected);
    }
    EXPECT_EQ(channel_receiver->try_recv().status, sync::RecvStatus::Timeout);
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(TpHandlerTest, SendToAClosedTransmitQueueIsLoggedAndDropped) {
    initialize();
    channel_receiver.reset();
    tp.send_with_delay(kCts, 0);
    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].message, "Failed to send message");
}

TEST_F(TpHandlerTest, StopReleasesBothQueuesAndKeepsSettings) {
    tp.local_addresses[0x80] = 1;
    ASSERT_TRUE(tp.set_tp_option(2, 120).ok());
    initialize();
    tp.stop();

    // Both queues close because the engine held their last senders.
    EXPECT_EQ(channel_receiver->try_recv().status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(app_receiver->try_recv().status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(tp.get_tp_option(2).value(), 120u);
    EXPECT_EQ(tp.local_addresses, (std::map<std::uint8_t, std::uint8_t>{{0x80, 1}}));
    EXPECT_EQ(tp.send_tp_message(message_of(Bytes(9)), std::nullopt).error().code, -10);
    EXPECT_FALSE(tp.handle_timeout().has_value());
}

TEST_F(TpHandlerTest, SendTpMessageChecksInOrder) {
    const J1939Message nine = message_of(Bytes(9));
    EXPECT_EQ(tp.send_tp_message(nine, 1).error(), (EngineError{"TP handler not initialized", kErrNotOpen}));
    initialize();
    EXPECT_EQ(tp.send_tp_message(nine, 1).error(), (EngineError{"Source address not set", kErrNotOpen}));
    tp.local_addresses[0x80] = 1;
    for (const std::optional<Bytes>& data :
         {std::optional<Bytes>{}, std::optional<Bytes>{Bytes(8)}, std::optional<Bytes>{Bytes(1786)}}) {
        EXPECT_EQ(tp.send_tp_message(message_of(data), 1).error(),
                  (EngineError{"Invalid message size", kErrInvalid}));
    }
}

// Segmented transmission and reception come later; until then they refuse openly and send nothing.
TEST_F(TpHandlerTest, MultiFrameTrafficIsNotHandledYet) {
    initialize();
    tp.local_addresses[0x80] = 1;
    for (const std::size_t size : {std::size_t{9}, std::size_t{1785}}) {
        EXPECT_EQ(tp.send_tp_message(message_of(Bytes(size)), 1).error(),
                  (EngineError{"Multi-frame transmission is not available yet", kErrInvalid}));
    }
    EXPECT_FALSE(tp.handle_incoming_message(TpHandler::create_bam_message(0x30, 0xFEF1, 9, 2)));
    EXPECT_FALSE(tp.handle_timeout().has_value());
    EXPECT_EQ(channel_receiver->try_recv().status, sync::RecvStatus::Timeout);
    EXPECT_EQ(app_receiver->try_recv().status, sync::RecvStatus::Timeout);
}

}  // namespace
}  // namespace nembra
