// Multi-frame messages through the C interface: nembra channels on one virtual bus send and receive
// messages of up to 1785 bytes by broadcast (BAM) and by connection mode (RTS/CTS), while a raw driver node
// watches every frame on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "api_fixture.h"

namespace nembra::test {
namespace {

constexpr std::uint32_t kMaxSize = 1785;
constexpr std::uint8_t kAddressA = 0x20, kAddressB = 0x30, kAddressC = 0x40;
constexpr std::int32_t kChannelC = 3, kSpareChannel = 4;
constexpr std::uint8_t kPgnFormatTpCm = 0xEC, kPgnFormatTpDt = 0xEB;
// Packet spacing of broadcasts in most tests, to keep them fast.
constexpr std::uint32_t kFastSpacingMs = 1;

// Bytes that differ from packet to packet and from message to message, so that a lost, repeated or
// misplaced packet shows.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 256);
    return bytes;
}

std::uint64_t name_for(std::uint8_t address) {
    return 0x00A0000000000000ull | address;
}

std::uint8_t source_of(const RawFrame& frame) {
    return static_cast<std::uint8_t>(frame.id);
}
std::uint8_t format_of(const RawFrame& frame) {
    return static_cast<std::uint8_t>(frame.id >> 16);
}
std::uint8_t destination_of(const RawFrame& frame) {
    return static_cast<std::uint8_t>(frame.id >> 8);
}
bool is_tp(const RawFrame& frame) {
    return format_of(frame) == kPgnFormatTpCm || format_of(frame) == kPgnFormatTpDt;
}
bool is_abort(const RawFrame& frame) {
    return format_of(frame) == kPgnFormatTpCm && !frame.data.empty() && frame.data[0] == 0xFF;
}

// Every frame the node has received and not yet taken.
std::vector<RawFrame> take_all(RawNode& node) {
    std::vector<RawFrame> frames;
    while (auto frame = node.receive_any(std::chrono::milliseconds(0))) frames.push_back(std::move(*frame));
    return frames;
}

// The first received message with this PGN and source; nothing when none came within kPatience.
std::optional<Recorder::Rx> wait_message(Recorder& recorder, std::uint32_t pgn, std::uint8_t source) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (std::size_t count = 1; std::chrono::steady_clock::now() < deadline; ++count) {
        const auto calls = recorder.wait_rx(count);
        for (const auto& call : calls) {
            if (call.id.pgn == pgn && call.id.source == source) return call;
        }
        if (calls.size() < count) break;
    }
    return std::nullopt;
}

// Sends a one-frame marker from `sender` and reads `handle` until the marker arrives: the events before it
// are everything the bus brought to `handle` so far (transmit confirmations are skipped by j1939_read).
std::vector<j1939_read_result> read_until_marker(std::uint32_t handle, std::uint32_t sender,
                                                 std::uint8_t source) {
    const Bytes marker{0xAA};
    EXPECT_EQ(j1939_write(sender, message(0xFF50, 6, source, 0xFF, marker)), J1939_OK);
    std::vector<j1939_read_result> results;
    Bytes buffer(kMaxSize);
    for (;;) {
        const j1939_read_result result = read(handle, buffer);
        if (result.status == J1939_OK && result.id.pgn == 0xFF50 && result.id.source == source)
            return results;
        if (result.status == J1939_ERR_TIMEOUT) {
            ADD_FAILURE() << "the marker did not arrive";
            return results;
        }
        results.push_back(result);
    }
}

// Three nembra nodes: A and B report through callbacks, C is polled with j1939_read. Each has claimed an
// address; a raw node watches the bus.
class LongMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(recorder_a.open_on(a), J1939_OK);
        ASSERT_EQ(recorder_b.open_on(b), J1939_OK);
        ASSERT_EQ(j1939_open_channel(c), J1939_OK);
        // C learns nothing of its own claim by polling: it claims first, and is done before A and B are.
        ASSERT_EQ(j1939_claim_address(c, kAddressC, name_for(kAddressC)), J1939_OK);
        ASSERT_TRUE(watcher.receive(0x18EEFF00u | kAddressC));
        ASSERT_EQ(j1939_claim_address(a, kAddressA, name_for(kAddressA)), J1939_OK);
        ASSERT_EQ(j1939_claim_address(b, kAddressB, name_for(kAddressB)), J1939_OK);
        for (Recorder* recorder : {&recorder_a, &recorder_b}) {
            const auto claims = recorder->wait_addresses(1);
            ASSERT_EQ(claims.size(), 1u);
            ASSERT_EQ(claims[0].claimed, 1);
        }
        watcher.drain();
    }
    void TearDown() override {
        for (std::uint32_t handle : {a, b, c}) EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }

    TestNode watcher{kRawChannel};
    Recorder recorder_a, recorder_b;
    std::uint32_t a = create(kChannel), b = create(kOtherChannel), c = create(kChannelC);
};

TEST_F(LongMessages, ConnectionModeBothWaysAtOnceReachesOnlyTheDestination) {
    const Bytes from_a = pattern(kMaxSize, 1), from_b = pattern(kMaxSize, 2);
    ASSERT_EQ(j1939_write(a, message(0xEF00, 6, kAddressA, kAddressB, from_a, 11)), J1939_OK);
    ASSERT_EQ(j1939_write(b, message(0xEF00, 5, kAddressB, kAddressA, from_b, 22)), J1939_OK);

    struct Side {
        Recorder& sender;
        std::uint32_t tag;
        std::uint8_t source, destination, priority;
        Recorder& receiver;
        const Bytes& data;
    };
    for (const Side& side : {Side{recorder_a, 11, kAddressA, kAddressB, 6, recorder_b, from_a},
                             Side{recorder_b, 22, kAddressB, kAddressA, 5, recorder_a, from_b}}) {
        SCOPED_TRACE(int(side.source));
        const auto confirmations = side.sender.wait_tx(1);
        ASSERT_EQ(confirmations.size(), 1u);
        EXPECT_EQ(confirmations[0].tx_tag, side.tag);
        EXPECT_EQ(confirmations[0].error, 0u);
        EXPECT_EQ(confirmations[0].id.pgn, 0xEF00u);
        EXPECT_EQ(confirmations[0].id.source, side.source);
        EXPECT_EQ(confirmations[0].id.destination, side.destination);
        EXPECT_EQ(confirmations[0].id.priority, side.priority);

        const auto received = wait_message(side.receiver, 0xEF00, side.source);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->error, 0u);
        EXPECT_EQ(received->id.destination, side.destination);
        EXPECT_EQ(received->id.priority, 0) << "a reassembled message reports priority 0";
        EXPECT_NE(received->timestamp, 0u);
        EXPECT_TRUE(received->data == side.data) << "the 1785 bytes differ";
    }

    // The bystander neither answered nor delivered anything of the transfers; nobody aborted.
    for (const j1939_read_result& result : read_until_marker(c, a, kAddressA)) {
        EXPECT_EQ(result.status, J1939_OK);
        EXPECT_NE(result.id.pgn, 0xEF00u);
    }
    std::size_t data_frames = 0;
    for (const RawFrame& frame : take_all(watcher)) {
        EXPECT_FALSE(is_tp(frame) && source_of(frame) == kAddressC) << std::hex << frame.id;
        EXPECT_FALSE(is_abort(frame)) << std::hex << frame.id;
        if (format_of(frame) == kPgnFormatTpDt) ++data_frames;
    }
    EXPECT_EQ(data_frames, 2u * 255u) << "each packet went out once";
    // Only the destination acknowledged: one message each.
    const auto count = [](const std::vector<Recorder::Rx>& calls, std::uint8_t source) {
        return std::count_if(calls.begin(), calls.end(), [&](const Recorder::Rx& call) {
            return call.id.pgn == 0xEF00 && call.id.source == source;
        });
    };
    EXPECT_EQ(count(recorder_b.rx(), kAddressA), 1);
    EXPECT_EQ(count(recorder_a.rx(), kAddressB), 1);
}

TEST_F(LongMessages, BroadcastsBothWaysAtOnceReachEveryNode) {
    for (std::uint32_t handle : {a, b}) {
        ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TP_INTERPACKET_MS, kFastSpacingMs), J1939_OK);
    }
    const Bytes from_a = pattern(kMaxSize, 3), from_b = pattern(kMaxSize, 4);
    ASSERT_EQ(j1939_write(a, message(0xFF10, 6, kAddressA, 0xFF, from_a, 33)), J1939_OK);
    ASSERT_EQ(j1939_write(b, message(0xFF20, 6, kAddressB, 0xFF, from_b, 44)), J1939_OK);

    struct Side {
        Recorder& sender;
        std::uint32_t tag, pgn;
        std::uint8_t source;
        Recorder& receiver;
        const Bytes& data;
    };
    for (const Side& side : {Side{recorder_a, 33, 0xFF10, kAddressA, recorder_b, from_a},
                             Side{recorder_b, 44, 0xFF20, kAddressB, recorder_a, from_b}}) {
        SCOPED_TRACE(int(side.source));
        const auto confirmations = side.sender.wait_tx(1);
        ASSERT_EQ(confirmations.size(), 1u);
        EXPECT_EQ(confirmations[0].tx_tag, side.tag);
        EXPECT_EQ(confirmations[0].error, 0u);
        EXPECT_EQ(confirmations[0].id.pgn, side.pgn);

        const auto received = wait_message(side.receiver, side.pgn, side.source);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->error, 0u);
        EXPECT_EQ(received->id.destination, 0xFF);
        EXPECT_EQ(received->id.priority, 0);
        EXPECT_TRUE(received->data == side.data) << "the 1785 bytes differ";
    }

    // The polled bystander gets both, each complete.
    std::vector<j1939_read_result> messages;
    std::vector<Bytes> data;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (messages.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        Bytes buffer(kMaxSize);
        const j1939_read_result result = j1939_read(c, buffer.data(), kMaxSize, 100);
        if (result.status == J1939_ERR_TIMEOUT || (result.status == J1939_OK && result.length <= 8)) continue;
        ASSERT_EQ(result.status, J1939_OK);
        messages.push_back(result);
        data.emplace_back(buffer.begin(), buffer.begin() + result.length);
    }
    ASSERT_EQ(messages.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        const bool is_a = messages[n].id.source == kAddressA;
        EXPECT_EQ(messages[n].id.pgn, is_a ? 0xFF10u : 0xFF20u);
        EXPECT_TRUE(data[n] == (is_a ? from_a : from_b)) << "message " << n;
    }
    EXPECT_NE(messages[0].id.source, messages[1].id.source);

    for (const RawFrame& frame : take_all(watcher)) {
        EXPECT_FALSE(is_tp(frame) && source_of(frame) == kAddressC) << std::hex << frame.id;
        EXPECT_FALSE(is_tp(frame) && destination_of(frame) != 0xFF) << "broadcasts ask for no answer";
    }
}

TEST_F(LongMessages, BroadcastPacketsKeepTheDefaultSpacing) {
    const j1939_option_result spacing = j1939_get_channel_option(a, J1939_OPTION_TP_INTERPACKET_MS);
    ASSERT_EQ(spacing.status, J1939_OK);
    ASSERT_EQ(spacing.value, 50u);
    const Bytes data = pattern(20, 5);  // three packets
    ASSERT_EQ(j1939_write(a, message(0xFF30, 6, kAddressA, 0xFF, data, 55)), J1939_OK);
    ASSERT_EQ(recorder_a.wait_tx(1).size(), 1u);
    const auto received = wait_message(recorder_b, 0xFF30, kAddressA);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->data == data);

    std::vector<RawFrame> frames;
    for (RawFrame& frame : take_all(watcher)) {
        if (is_tp(frame) && source_of(frame) == kAddressA) frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].data, (Bytes{0x20, 20, 0, 3, 0xFF, 0x30, 0xFF, 0x00}));
    for (std::size_t n = 1; n < frames.size(); ++n) {
        EXPECT_EQ(std::size_t{frames[n].data[0]}, n);
        // A little below 50 allows for the driver's clock, which counts whole milliseconds.
        EXPECT_GE(frames[n].time - frames[n - 1].time, 45u) << "packet " << n;
    }
}

TEST_F(LongMessages, TransferToASilentDestinationEndsWithAnAbortAndATransmitError) {
    ASSERT_EQ(j1939_set_channel_option(a, J1939_OPTION_TP_T3_MS, 100), J1939_OK);
    ASSERT_EQ(j1939_write(a, message(0xEF00, 6, kAddressA, 0x77, pattern(100, 6), 66)), J1939_OK);
    const auto outcomes = recorder_a.wait_tx(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].tx_tag, 66u);
    EXPECT_EQ(outcomes[0].error, 1u);
    EXPECT_EQ(outcomes[0].id.destination, 0x77);

    // On the bus: the RTS, then the originator's Abort with reason 3 (timeout).
    const auto rts = watcher.receive(0x1CEC7700u | kAddressA);
    ASSERT_TRUE(rts);
    EXPECT_EQ(rts->data, (Bytes{0x10, 100, 0, 15, 0xFF, 0x00, 0xEF, 0x00}));
    const auto abort = watcher.receive(0x1CEC7700u | kAddressA);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->data, (Bytes{0xFF, 3, 0, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
}

TEST_F(LongMessages, LongWritesThatAreRefused) {
    // A channel without a claimed address has no source for a transfer.
    const std::uint32_t spare = create_open(kSpareChannel);
    const Bytes data = pattern(kMaxSize, 7);
    EXPECT_EQ(j1939_write(spare, message(0xEF00, 6, 0x50, kAddressB, Bytes(9, 1))), J1939_ERR_HANDLE);
    EXPECT_EQ(j1939_write(spare, message(0xFF40, 6, 0x50, 0xFF, data, 77)), J1939_ERR_HANDLE);
    EXPECT_EQ(j1939_destroy_channel(spare), J1939_OK);

    // Above 1785 bytes, with an address.
    EXPECT_EQ(j1939_write(a, message(0xFF40, 6, kAddressA, 0xFF, Bytes(kMaxSize + 1, 1))),
              J1939_ERR_INVALID_ARGUMENT);

    // TP passthrough: frames of the transport protocol are the application's; it sends single frames only.
    ASSERT_EQ(j1939_close_channel(b), J1939_OK);
    ASSERT_EQ(j1939_set_channel_option(b, J1939_OPTION_TP_PASSTHROUGH, 1), J1939_OK);
    ASSERT_EQ(j1939_open_channel(b), J1939_OK);
    ASSERT_EQ(j1939_claim_address(b, kAddressB, name_for(kAddressB)), J1939_OK);
    ASSERT_EQ(recorder_b.wait_addresses(2).size(), 2u);
    EXPECT_EQ(j1939_write(b, message(0xEF00, 6, kAddressB, kAddressA, Bytes(9, 1))),
              J1939_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(j1939_write(b, message(0xFF40, 6, kAddressB, 0xFF, data)), J1939_ERR_INVALID_ARGUMENT);

    // None of these reached the bus; a valid long write does.
    ASSERT_EQ(j1939_write(a, message(0xFF40, 6, kAddressA, 0xFF, Bytes(9, 2), 88)), J1939_OK);
    ASSERT_EQ(recorder_a.wait_tx(1).size(), 1u);
    std::vector<RawFrame> frames;
    for (RawFrame& frame : take_all(watcher)) {
        if (is_tp(frame)) frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id, 0x1CECFF00u | kAddressA);
    EXPECT_EQ(frames[0].data, (Bytes{0x20, 9, 0, 2, 0xFF, 0x40, 0xFF, 0x00}));
}

// Two clients of one CAN channel (as two processes on one bus are: each hears the other's frames only as
// local echoes of its CAN channel) send each other transfers in both modes.
TEST(SharedCanChannel, TransfersBetweenTwoClientsOfOneCanChannel) {
    constexpr std::uint8_t kFirst = 0x50, kSecond = 0x51;
    Recorder first_recorder, second_recorder;
    TestNode other_node{kRawChannel};  // a node elsewhere on the bus, which acknowledges the frames
    // The second leaves the bus parameters to the first, which holds them.
    const std::uint32_t first = create(kSpareChannel), second = create(kSpareChannel, 0);
    ASSERT_EQ(first_recorder.open_on(first), J1939_OK);
    ASSERT_EQ(second_recorder.open_on(second), J1939_OK);
    ASSERT_EQ(j1939_claim_address(first, kFirst, name_for(kFirst)), J1939_OK);
    ASSERT_EQ(j1939_claim_address(second, kSecond, name_for(kSecond)), J1939_OK);
    for (Recorder* recorder : {&first_recorder, &second_recorder}) {
        const auto claims = recorder->wait_addresses(1);
        ASSERT_EQ(claims.size(), 1u);
        ASSERT_EQ(claims[0].claimed, 1);
    }
    ASSERT_EQ(j1939_set_channel_option(first, J1939_OPTION_TP_INTERPACKET_MS, kFastSpacingMs), J1939_OK);

    const Bytes to_second = pattern(300, 8), to_all = pattern(40, 9), to_first = pattern(100, 10);
    ASSERT_EQ(j1939_write(first, message(0xEF00, 6, kFirst, kSecond, to_second, 1)), J1939_OK);
    ASSERT_EQ(j1939_write(first, message(0xFF60, 6, kFirst, 0xFF, to_all, 2)), J1939_OK);
    ASSERT_EQ(j1939_write(second, message(0xEF00, 6, kSecond, kFirst, to_first, 3)), J1939_OK);

    const auto connection = wait_message(second_recorder, 0xEF00, kFirst);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->data == to_second);
    const auto broadcast = wait_message(second_recorder, 0xFF60, kFirst);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->data == to_all);
    const auto back = wait_message(first_recorder, 0xEF00, kSecond);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->data == to_first);
    // Each side's outcomes: all sent, and no transfer of its own came back to it as a message.
    for (auto [recorder, count] : {std::pair{&first_recorder, 2u}, std::pair{&second_recorder, 1u}}) {
        const auto outcomes = recorder->wait_tx(count);
        ASSERT_EQ(outcomes.size(), count);
        for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error, 0u) << outcome.tx_tag;
    }
    for (const auto& call : first_recorder.rx()) {
        EXPECT_FALSE(call.id.source == kFirst && call.data.size() > 8) << "an echo of our own transfer";
    }
    for (std::uint32_t handle : {first, second}) EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

}  // namespace
}  // namespace nembra::test
