// The engine over the driver wrapper on the virtual CAN driver: two engines and a plain CAN node on one
// virtual bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "can/can_channel.h"
#include "can_event_queue.h"
#include "fake_channel.h"
#include "j1939_channel/j1939_channel.h"
#include "test_support.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;
using Kind = trelix::CanChannelEvent::Kind;

// A driver channel configured as channel creation does it: no bus parameters, local echo and
// acknowledgements on.
SharedCanChannel open_can(std::int32_t number) {
    auto opened = trelix::CanChannel::open(number, 0, true, true, false, false, 1);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
    if (!opened.ok()) return nullptr;
    auto can = std::move(opened).value();
    EXPECT_TRUE(can->set_local_tx_echo(true).ok());
    EXPECT_TRUE(can->set_local_tx_ack(true).ok());
    return SharedCanChannel(std::move(can));
}

// The next event of an engine's queue that is not an address state change.
std::optional<J1939Event> next_traffic(AppEventReceiver& events) {
    for (;;) {
        auto received = events.recv_for(10s);
        if (received.status != sync::RecvStatus::Value) return std::nullopt;
        if (!std::holds_alternative<AddressClaimState>(*received.value)) return std::move(received.value);
    }
}

J1939Message next_rx(AppEventReceiver& events) {
    auto event = next_traffic(events);
    EXPECT_TRUE(event && std::holds_alternative<RxMessage>(*event));
    if (!event || !std::holds_alternative<RxMessage>(*event)) return {};
    return std::get<RxMessage>(*event).message;
}

class VirtualBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = J1939Channel::with_can_channel(open_can(0), std::make_unique<LocalAcStorage>(), 0);
        b_ = J1939Channel::with_can_channel(open_can(1), std::make_unique<LocalAcStorage>(), 0);
        raw_ = open_can(2);
        ASSERT_TRUE(raw_);
        auto on_bus = test::bus_on_with_queue(*raw_);
        ASSERT_TRUE(on_bus.ok());
        raw_events_.emplace(std::move(on_bus).value());
        auto a = a_->open();
        auto b = b_->open();
        ASSERT_TRUE(a.ok() && b.ok());
        a_events_.emplace(std::move(a).value());
        b_events_.emplace(std::move(b).value());
    }

    // The next frame the plain node sees (its own writes come back only as acknowledgements, which the
    // wrapper drops).
    trelix::CanChannelEvent raw_next() {
        auto item = raw_events_->recv_for(10s);
        EXPECT_EQ(item.status, sync::RecvStatus::Value);
        return item.value.value_or(trelix::CanChannelEvent{});
    }
    void raw_write(std::uint32_t id, std::vector<std::uint8_t> data, std::uint32_t flags) {
        ASSERT_TRUE(raw_->write(id, data, flags, std::nullopt).ok());
    }
    // The data of the next frame the plain node sees with `pgn` from `source` to `destination`, skipping
    // others.
    std::vector<std::uint8_t> raw_next_of(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination) {
        for (;;) {
            auto item = raw_events_->recv_for(10s);
            if (item.status != sync::RecvStatus::Value) {
                ADD_FAILURE() << "no frame of PGN " << pgn << " from " << unsigned{source};
                return {};
            }
            const J1939Message head = split_identifier(item.value->id);
            if (head.pgn == pgn && head.source_address == source && head.destination_address == destination)
                return std::vector<std::uint8_t>(item.value->data.span().begin(),
                                                 item.value->data.span().end());
        }
    }

    std::unique_ptr<J1939Channel> a_;
    std::unique_ptr<J1939Channel> b_;
    SharedCanChannel raw_;
    std::optional<test::CanEventReceiver> raw_events_;
    std::optional<AppEventReceiver> a_events_;
    std::optional<AppEventReceiver> b_events_;
};

TEST_F(VirtualBusTest, MessagesCrossTheBusWithTheJ1939IdentifierLayout) {
    ASSERT_TRUE(a_->write(j1939_message(0xEA00, 6, 0x80, 0x21, std::vector<std::uint8_t>{1, 2, 3}), 7u).ok());
    auto on_wire = raw_next();
    EXPECT_EQ(on_wire.id, 0x18EA2180u);
    EXPECT_EQ(on_wire.flags & 0x6, 0x4u);

    J1939Message at_b = next_rx(*b_events_);
    EXPECT_EQ(at_b.pgn, 0xEA00u);
    EXPECT_EQ(at_b.priority, 6);
    EXPECT_EQ(at_b.source_address, 0x80);
    EXPECT_EQ(at_b.destination_address, 0x21);
    EXPECT_EQ(at_b.data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(at_b.timestamp.has_value());

    // The writer hears of its tagged frame twice: the acknowledgement, and its own echo (TX echo is on).
    bool acknowledged = false;
    bool echoed = false;
    for (int i = 0; i < 2; ++i) {
        auto event = next_traffic(*a_events_);
        ASSERT_TRUE(event.has_value());
        if (auto* ack = std::get_if<TxAck>(&*event)) {
            acknowledged =
                ack->tx_tag == 7 && ack->message.pgn == 0xEA00 && ack->message.destination_address == 0x21;
        }
        if (auto* rx = std::get_if<RxMessage>(&*event)) echoed = rx->message.source_address == 0x80;
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_TRUE(echoed);

    // PDU2: the destination does not go on the wire.
    ASSERT_TRUE(
        b_->write(j1939_message(0xFECA, 6, 0x00, 0x21, std::vector<std::uint8_t>{9}), std::nullopt).ok());
    EXPECT_EQ(raw_next().id, 0x18FECA00u);
    J1939Message at_a = next_rx(*a_events_);
    EXPECT_EQ(at_a.pgn, 0xFECAu);
    EXPECT_EQ(at_a.destination_address, 255);
}

TEST_F(VirtualBusTest, EchoOptionAndStandardFrames) {
    ASSERT_TRUE(a_->set_channel_option(0, 0).ok());
    ASSERT_TRUE(
        a_->write(j1939_message(0xFEF1, 6, 0x80, 0xFF, std::vector<std::uint8_t>{1}), std::nullopt).ok());
    EXPECT_EQ(raw_next().id, 0x18FEF180u);
    raw_write(0x123, {2}, 0x2);  // a standard frame is no J1939 message
    raw_write(0x0CF00400, {3}, 0x4);
    // Bus order is the same for every node: had a's echo or the standard frame been delivered to a, it
    // would come first.
    J1939Message first = next_rx(*a_events_);
    EXPECT_EQ(first.pgn, 0xF004u);
    EXPECT_EQ(first.priority, 3);
    EXPECT_EQ(first.data, std::vector<std::uint8_t>{3});
}

TEST_F(VirtualBusTest, ClaimGoesOnTheBusAndCloseNeverHangs) {
    ASSERT_TRUE(a_->claim_address(0x80, 0x0102030405060708).ok());
    auto claim = raw_next();
    EXPECT_EQ(claim.id, 0x18EEFF80u);
    EXPECT_EQ(std::vector<std::uint8_t>(claim.data.span().begin(), claim.data.span().end()),
              (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The other engine hears the claim as an ordinary message too.
    EXPECT_EQ(next_rx(*b_events_).pgn, 0xEE00u);

    std::optional<AcState> state;
    while (state != AcState::Claimed) {
        auto received = a_events_->recv_for(10s);
        ASSERT_EQ(received.status, sync::RecvStatus::Value);
        if (auto* change = std::get_if<AddressClaimState>(&*received.value)) state = change->state;
    }

    for (auto* channel : {a_.get(), b_.get()}) {
        TestThread closing([channel] { EXPECT_TRUE(channel->close().ok()); });
        EXPECT_TRUE(closing.finished_within(30s));
    }
    // The closed engine's queue ends after whatever was still in it.
    sync::RecvStatus status;
    while ((status = a_events_->recv_for(10s).status) == sync::RecvStatus::Value) {
    }
    EXPECT_EQ(status, sync::RecvStatus::Disconnected);
    auto reopened = a_->open();
    ASSERT_TRUE(reopened.ok());
    EXPECT_TRUE(a_->claim_address(0x80, 0x0102030405060708).ok());
}

// The first event of the queue that `wanted` accepts, skipping others; none after 10 s without one.
template <class Wanted>
std::optional<J1939Event> wait_for(AppEventReceiver& events, Wanted wanted) {
    for (;;) {
        auto received = events.recv_for(10s);
        if (received.status != sync::RecvStatus::Value) return std::nullopt;
        if (wanted(*received.value)) return std::move(received.value);
    }
}

void claim(J1939Channel& channel, AppEventReceiver& events, std::uint8_t address, std::uint64_t name) {
    ASSERT_TRUE(channel.claim_address(address, name).ok());
    auto claimed = wait_for(events, [address](const J1939Event& event) {
        auto* state = std::get_if<AddressClaimState>(&event);
        return state && state->address == address && state->state == AcState::Claimed;
    });
    ASSERT_TRUE(claimed.has_value());
}

// Two engines exchange the largest message both ways of the transport protocol: by RTS/CTS from a to b,
// then by broadcast from b, which a and the plain node see. Each sender hears that its transfer ended.
TEST_F(VirtualBusTest, LargestMessagesByRtsCtsAndByBroadcast) {
    claim(*a_, *a_events_, 0x80, 0x0102030405060708);
    claim(*b_, *b_events_, 0x20, 0x0102030405060709);
    ASSERT_TRUE(b_->set_channel_option(4, 16).ok());  // windows of 16 packets
    ASSERT_TRUE(b_->set_channel_option(2, 0).ok());   // broadcast packets back to back

    std::vector<std::uint8_t> block(1785);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(a_->write(j1939_message(0xEF00, 6, 0x80, 0x20, block), 11u).ok());
    auto at_b = wait_for(*b_events_,
                         [](const J1939Event& e) { return !std::holds_alternative<AddressClaimState>(e); });
    ASSERT_TRUE(at_b && std::holds_alternative<RxMessage>(*at_b));
    const J1939Message& received = std::get<RxMessage>(*at_b).message;
    EXPECT_EQ(received.data, block);
    EXPECT_EQ(received.pgn, 0xEF00u);
    EXPECT_EQ(received.source_address, 0x80);
    EXPECT_EQ(received.destination_address, 0x20);
    auto done = wait_for(*a_events_, [](const J1939Event& e) {
        return std::holds_alternative<TxAck>(e) || std::holds_alternative<TxError>(e);
    });
    ASSERT_TRUE(done && std::holds_alternative<TxAck>(*done));
    EXPECT_EQ(std::get<TxAck>(*done).tx_tag, 11u);

    std::reverse(block.begin(), block.end());
    ASSERT_TRUE(b_->write(j1939_message(0xFEF1, 6, 0x20, 0xFF, block), 12u).ok());
    auto at_a = wait_for(*a_events_, [](const J1939Event& e) {
        auto* rx = std::get_if<RxMessage>(&e);
        return rx && rx->message.pgn == 0xFEF1u;
    });
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(std::get<RxMessage>(*at_a).message.data, block);
    EXPECT_EQ(std::get<RxMessage>(*at_a).message.destination_address, 255);
    auto sent = wait_for(*b_events_, [](const J1939Event& e) {
        return std::holds_alternative<TxAck>(e) || std::holds_alternative<TxError>(e);
    });
    ASSERT_TRUE(sent && std::holds_alternative<TxAck>(*sent));
    EXPECT_EQ(std::get<TxAck>(*sent).tx_tag, 12u);

    // The plain node saw the whole broadcast: the BAM and 255 packets after everything before.
    std::size_t broadcast_packets = 0;
    bool bam_seen = false;
    while (broadcast_packets < 255) {
        auto frame = raw_events_->recv_for(10s);
        ASSERT_EQ(frame.status, sync::RecvStatus::Value);
        const J1939Message m = split_identifier(frame.value->id);
        if (m.source_address != 0x20 || m.destination_address != 255) continue;
        if (m.pgn == 0xEC00u && frame.value->data.span()[0] == 0x20) bam_seen = true;
        if (m.pgn == 0xEB00u && bam_seen) ++broadcast_packets;
    }
}

// Transfers between other nodes go past the channels without touching their own: ours completes among
// their frames, frames that would end it were they addressed to us do not, and the peer's Abort to us does.
TEST_F(VirtualBusTest, OtherNodesTransfersLeaveOursAloneAndThePeersAbortStillEndsIt) {
    claim(*a_, *a_events_, 0x80, 0x0102030405060708);
    claim(*b_, *b_events_, 0x20, 0x0102030405060709);
    const std::vector<std::uint8_t> cts_all{0x11, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00};
    const std::vector<std::uint8_t> eoma{0x13, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00};
    const std::vector<std::uint8_t> abort{0xFF, 3, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00};
    // The plain node (0x50, our peer) and the nodes 0x30 and 0x31 it stands for, all of the same PGN.
    const auto others = [&] {
        raw_write(0x1CEC3130, {0x10, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00}, 4);  // RTS 0x30 to 0x31
        raw_write(0x1CEC3031, cts_all, 4);                                   // its CTS
        raw_write(0x1CEB3130, {1, 1, 2, 3, 4, 5, 6, 7}, 4);                  // a packet
        raw_write(0x1CEC8150, abort, 4);                                     // our peer's Abort to 0x81
        raw_write(0x1CEC3150, eoma, 4);                                      // its EOMA to 0x31
    };
    const auto outcome = [](const J1939Event& e) {
        return std::holds_alternative<TxAck>(e) || std::holds_alternative<TxError>(e);
    };
    std::vector<std::uint8_t> block(20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);

    ASSERT_TRUE(a_->write(j1939_message(0xEF00, 6, 0x80, 0x50, block), 1u).ok());
    EXPECT_EQ(raw_next_of(0xEC00, 0x80, 0x50).at(0), 0x10);
    others();
    raw_write(0x1CEC8050, cts_all, 4);
    for (std::uint8_t packet = 1; packet <= 3; ++packet) {
        const auto data = raw_next_of(0xEB00, 0x80, 0x50);
        ASSERT_EQ(data.size(), 8u);
        EXPECT_EQ(data[0], packet);
        EXPECT_EQ(data[1], block[(packet - 1) * 7]);
    }
    others();
    raw_write(0x1CEC8050, eoma, 4);
    auto done = wait_for(*a_events_, outcome);
    ASSERT_TRUE(done && std::holds_alternative<TxAck>(*done));
    EXPECT_EQ(std::get<TxAck>(*done).tx_tag, 1u);

    // One packet per CTS, then the peer gives up.
    ASSERT_TRUE(a_->write(j1939_message(0xEF00, 6, 0x80, 0x50, block), 2u).ok());
    EXPECT_EQ(raw_next_of(0xEC00, 0x80, 0x50).at(0), 0x10);
    raw_write(0x1CEC8050, {0x11, 1, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}, 4);
    EXPECT_EQ(raw_next_of(0xEB00, 0x80, 0x50).at(0), 1);
    others();
    raw_write(0x1CEC8050, abort, 4);
    auto ended = wait_for(*a_events_, outcome);
    ASSERT_TRUE(ended && std::holds_alternative<TxError>(*ended));
    EXPECT_EQ(std::get<TxError>(*ended).tx_tag, 2u);

    // The channel beside it all received none of it: the next message it sees after the claims is the
    // plain node's last one.
    raw_write(0x18FF0150, {0x42}, 4);
    auto seen = wait_for(*b_events_, [](const J1939Event& e) {
        const auto* rx = std::get_if<RxMessage>(&e);
        return rx && rx->message.pgn != 0xEE00u;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(std::get<RxMessage>(*seen).message.pgn, 0xFF01u);
}

}  // namespace
}  // namespace nembra::test
