// Single-frame traffic through j1939_write and j1939_read, with a raw driver node as the other end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "api_fixture.h"

namespace nembra::test {
namespace {

// Members initialize in declaration order, so the raw node exists before the channel is created
// and opened. TearDown destroys the channel before the members go away.
class Traffic : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK); }

    TestNode node{kRawChannel};
    std::uint32_t handle = create_open(kChannel);
    // 64 bytes is larger than any single frame, so no read in these tests is cut short by the
    // buffer unless it passes a smaller size.
    Bytes buffer = Bytes(64);
};

// Worked example: 0x18EAFF80 gives priority 6 from bits 26 to 28, PF 0xEA, PS 0xFF and source
// 0x80. PF below 0xF0 makes PS the destination and keeps it out of the PGN (0xEA00). PF 0xFE or
// 0xF0 keeps PS in the PGN, and the destination is 0xFF. In 0x1DEF0A0B, the data page bit gives
// PGN 0x1EF00, priority 7 and destination 0x0A.
TEST_F(Traffic, ReceivedIdentifiersAreSplitIntoTheirFields) {
    struct Case {
        std::uint32_t can_id;
        std::uint32_t pgn;
        std::uint8_t priority;
        std::uint8_t source;
        std::uint8_t destination;
    };
    for (const Case& c : {Case{0x18EAFF80, 0xEA00, 6, 0x80, 0xFF}, Case{0x18FECA00, 0xFECA, 6, 0x00, 0xFF},
                          Case{0x0CF00400, 0xF004, 3, 0x00, 0xFF}, Case{0x18EA2180, 0xEA00, 6, 0x80, 0x21},
                          Case{0x1DEF0A0B, 0x1EF00, 7, 0x0B, 0x0A}}) {
        // The payload ends in a zero byte, so the length check tells 3 apart from a payload
        // trimmed to 2.
        node.send(c.can_id, {0xCA, 0xFE, 0x00});
        const j1939_read_result result = read(handle, buffer);
        ASSERT_EQ(result.status, J1939_OK) << std::hex << c.can_id;
        EXPECT_EQ(result.id.pgn, c.pgn) << std::hex << c.can_id;
        EXPECT_EQ(result.id.priority, c.priority) << std::hex << c.can_id;
        EXPECT_EQ(result.id.source, c.source) << std::hex << c.can_id;
        EXPECT_EQ(result.id.destination, c.destination) << std::hex << c.can_id;
        EXPECT_EQ(result.length, 3u);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0xCA, 0xFE, 0x00}));
    }
}

// This is the reverse mapping. For PGN 0xEA55 with destination 0x21, the low PGN byte is replaced
// by the destination, giving 0x18EA2180. For 0xFECA, the destination 0x21 is ignored and PS stays
// 0xCA.
TEST_F(Traffic, WrittenMessagesGetTheirIdentifierAndGoOutAsOneFrame) {
    struct Case {
        std::uint32_t pgn;
        std::uint8_t priority;
        std::uint8_t source;
        std::uint8_t destination;
        std::uint32_t can_id;
    };
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : {Case{0xEA00, 6, 0x80, 0x21, 0x18EA2180}, Case{0xFECA, 6, 0x00, 0x21, 0x18FECA00},
                          Case{0xF004, 3, 0x00, 0xFF, 0x0CF00400}, Case{0xEA55, 6, 0x80, 0x21, 0x18EA2180}}) {
        ASSERT_EQ(j1939_write(handle, message(c.pgn, c.priority, c.source, c.destination, eight)), J1939_OK);
        const auto frame = node.receive(c.can_id);
        ASSERT_TRUE(frame) << std::hex << c.can_id;
        EXPECT_EQ(frame->data, eight);
        // Every written frame must carry the extended-id flag.
        EXPECT_EQ(frame->flags & TRELIX_MSG_EXT, TRELIX_MSG_EXT);
    }
    // An empty message is a frame without data.
    const Bytes none;
    const std::uint8_t byte = 0;
    j1939_message empty = message(0xFECA, 6, 0x42, 0xFF, none);
    // A null data pointer is refused even for length 0, so the empty message points at a real byte
    // while its length stays 0.
    empty.data = &byte;
    ASSERT_EQ(j1939_write(handle, empty), J1939_OK);
    const auto frame = node.receive(0x18FECA42);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->data.empty());
}

TEST_F(Traffic, WriteChecksItsArgumentsFirst) {
    // 1786 is one more than 1785, the largest message the J1939 transport protocol carries.
    const Bytes data(1786, 0x55);
    j1939_message null_data = message(0xFECA, 6, 0x80, 0xFF, data);
    null_data.data = nullptr;
    EXPECT_EQ(j1939_write(handle, null_data), J1939_ERR_INVALID_ARGUMENT);
    // The arguments are checked before the handle is looked up.
    EXPECT_EQ(j1939_write(handle + 1000, null_data), J1939_ERR_INVALID_ARGUMENT)
        << "even for an unknown handle";
    // Priority 8 does not fit the three priority bits, which hold 0 to 7.
    EXPECT_EQ(j1939_write(handle, message(0xFECA, 8, 0x80, 0xFF, Bytes(8))), J1939_ERR_INVALID_ARGUMENT);
    // 1786 bytes is refused as an argument error, before any state check such as the missing
    // address claim.
    EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, data)), J1939_ERR_INVALID_ARGUMENT);
    j1939_message huge = message(0xFECA, 6, 0x80, 0xFF, Bytes(8));
    huge.length = 0x80000000u;  // never read: refused before anything is copied
    EXPECT_EQ(j1939_write(handle, huge), J1939_ERR_INVALID_ARGUMENT);

    // Nothing of these reached the bus: the next frame the node sees is the valid one.
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {7})), J1939_OK);
    // receive_any returns the first frame seen. Any refused message that reached the bus would
    // show here as a wrong id or wrong data.
    const auto frame = node.receive_any(std::chrono::milliseconds(kReadTimeoutMs));
    ASSERT_TRUE(frame);
    // 0x18FECA80 is priority 6, PGN 0xFECA, source 0x80.
    EXPECT_EQ(frame->id, 0x18FECA80u);
    EXPECT_EQ(frame->data, Bytes{7});
}

TEST_F(Traffic, ReadWithTimeoutZeroReturnsAtOnceAndATimeoutIsHonoured) {
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);
    auto start = std::chrono::steady_clock::now();
    // With nothing queued, timeout 0 must return well within kPatience.
    EXPECT_EQ(j1939_read(handle, buffer.data(), 64, 0).status, J1939_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(j1939_read(handle, buffer.data(), 64, 150).status, J1939_ERR_TIMEOUT);
    // A non-zero timeout is waited in full, never less.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    // A queued event is taken even with timeout 0.
    node.send(0x18FECA33, {1});
    j1939_read_result result{};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The node's frame may not be queued yet when the first read runs, so the loop retries until
    // it arrives or kPatience runs out. Once queued, timeout 0 must still deliver it.
    do {
        result = j1939_read(handle, buffer.data(), 64, 0);
    } while (result.status == J1939_ERR_TIMEOUT && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(result.status, J1939_OK);
}

TEST_F(Traffic, ThreadsReadingOneHandleShareItsMessagesEachOnceAndInOrder) {
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);
    // Each number is sent in two bytes, low byte first, so 1000 fits.
    constexpr std::uint32_t kMessages = 1000;
    std::atomic<std::uint32_t> taken{0};
    std::vector<std::vector<std::uint32_t>> seen(3);
    std::vector<std::thread> readers;
    // The deadline lets the readers stop if messages are lost, so the test fails rather than
    // hangs.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (auto& mine : seen) {
        readers.emplace_back([&, &mine = mine] {
            Bytes data(8);
            // `taken` counts over all threads, and each thread stops once all messages are taken.
            while (taken.load() < kMessages && std::chrono::steady_clock::now() < give_up) {
                // The short timeout lets each thread recheck `taken` and the deadline.
                const j1939_read_result result = j1939_read(handle, data.data(), 8, 20);
                if (result.status == J1939_ERR_TIMEOUT) continue;
                ASSERT_EQ(result.status, J1939_OK);
                // This rebuilds the number from its two bytes.
                mine.push_back(data[0] | (data[1] << 8));
                ++taken;
            }
        });
    }
    for (std::uint32_t n = 0; n < kMessages; ++n)
        node.send(0x18FECA33, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
    for (auto& reader : readers) reader.join();

    std::vector<std::uint32_t> all;
    for (const auto& mine : seen) {
        // Each thread's share must be ascending: the queue hands messages out in the order they
        // were sent.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    // Merged and sorted, the shares must equal exactly 0 to 999, so no message was lost or
    // delivered twice.
    std::sort(all.begin(), all.end());
    std::vector<std::uint32_t> expected(kMessages);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(all, expected);
}

TEST_F(Traffic, MessageLongerThanTheBufferIsDiscardedAndTheNextOneIsRead) {
    node.send(0x18FECA33, {1, 2, 3, 4, 5, 6, 7, 8});
    node.send(0x18FECA34, {9, 9});
    // The buffer of 7 is one byte short of the 8-byte message.
    j1939_read_result result = j1939_read(handle, buffer.data(), 7, kReadTimeoutMs);
    EXPECT_EQ(result.status, J1939_ERR_BUFFER_TOO_SMALL);
    // A refused read reports zero length, identifier and timestamp.
    EXPECT_EQ(result.length, 0u);
    EXPECT_EQ(result.id.pgn, 0u);
    EXPECT_EQ(result.timestamp, 0u);

    // The long message was discarded, not left at the head of the queue: this read gets source
    // 0x34.
    result = j1939_read(handle, buffer.data(), 7, kReadTimeoutMs);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x34);
    EXPECT_EQ(result.length, 2u);
}

TEST_F(Traffic, NullBufferIsRefusedWithoutConsumingAnEvent) {
    node.send(0x18FECA33, {});
    node.send(0x18FECA34, {5});
    // A null buffer with size 8 is refused before any event is taken, so the empty message from
    // 0x33 is still next.
    EXPECT_EQ(j1939_read(handle, nullptr, 8, kReadTimeoutMs).status, J1939_ERR_INVALID_ARGUMENT);
    // A null buffer of size 0 takes a message without data.
    j1939_read_result result = j1939_read(handle, nullptr, 0, kReadTimeoutMs);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x33);
    EXPECT_EQ(result.length, 0u);
    // The next message has one byte, so a size 0 buffer is too small for it.
    result = j1939_read(handle, nullptr, 0, kReadTimeoutMs);
    EXPECT_EQ(result.status, J1939_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Traffic, TransmitConfirmationsDoNotEndARead) {
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);
    // The confirmation of a tagged write is queued before the node has even seen the frame.
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1}, 77)), J1939_OK);
    // Waiting until the node has the frame means the confirmation is queued ahead of the node's
    // reply, and the read must skip past it.
    ASSERT_TRUE(node.receive(0x18FECA80));
    node.send(0x18FECA33, {2});
    const j1939_read_result result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x33);
    EXPECT_EQ(buffer[0], 2);
}

TEST_F(Traffic, ErrorFrameIsAReceiveError) {
    // An error frame is still read as an event. It yields J1939_ERR_RECEIVE, fields decoded from
    // its id, and length 0.
    node.send(0x18FECA33, {1, 2}, TRELIX_MSG_EXT | TRELIX_MSG_ERROR_FRAME);
    const j1939_read_result result = read(handle, buffer);
    EXPECT_EQ(result.status, J1939_ERR_RECEIVE);
    EXPECT_EQ(result.id.pgn, 0xFECAu);
    EXPECT_EQ(result.id.source, 0x33);
    EXPECT_EQ(result.length, 0u);
}

TEST_F(Traffic, StandardFramesAreNotJ1939) {
    // The 11-bit frame is queued first and must be skipped, not returned or treated as an error.
    node.send(0x123, {1}, TRELIX_MSG_STD);
    node.send(0x18FECA33, {2});
    const j1939_read_result result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x33);
}

TEST_F(Traffic, TxEchoDeliversOwnFramesOnlyWhileOn) {
    // On by default: the channel's own frame comes back as a received message.
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1})), J1939_OK);
    j1939_read_result result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    // The echo carries the channel's own source 0x80.
    EXPECT_EQ(result.id.source, 0x80);

    // Off: the node's answer, sent after it saw our frame, is the next event.
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {2})), J1939_OK);
    // Both frames with this id, from the first and the second write, are drained, so the node's
    // reply follows the second write.
    ASSERT_TRUE(node.receive(0x18FECA80));
    ASSERT_TRUE(node.receive(0x18FECA80));
    node.send(0x18FECA33, {3});
    result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x33);

    // On again, while open.
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 1), J1939_OK);
    // Source 0x81 tells this echo apart from the earlier frames.
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x81, 0xFF, {4})), J1939_OK);
    result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.source, 0x81);
}

TEST_F(Traffic, TpPassthroughDeliversTransportFramesAndRefusesLongMessages) {
    // Passthrough can change only while closed, so the fixture's open channel is closed, set and
    // reopened.
    ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TP_PASSTHROUGH, 1), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);

    // A broadcast announcement and its first data packet, as plain messages.
    node.send(0x1CECFF33, {0x20, 9, 0, 2, 0xFF, 0xCA, 0xFE, 0x00});
    node.send(0x1CEBFF33, {1, 1, 2, 3, 4, 5, 6, 7});
    // With passthrough on, the two transport frames arrive as separate plain messages with PGNs
    // 0xEC00 and 0xEB00 and are not reassembled.
    j1939_read_result result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.pgn, 0xEC00u);
    EXPECT_EQ(result.length, 8u);
    result = read(handle, buffer);
    ASSERT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.id.pgn, 0xEB00u);
    EXPECT_EQ(buffer[0], 1);

    // With passthrough on, a message longer than one frame is refused, while 8 bytes still go out
    // as one frame.
    EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, Bytes(9, 1))), J1939_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, Bytes(8, 2))), J1939_OK);
    const auto frame = node.receive(0x18FECA80);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, Bytes(8, 2));
}

TEST_F(Traffic, MultiFrameWriteWithoutAClaimedAddressIsRefusedAsWrongState) {
    for (std::uint8_t destination : {std::uint8_t{0xFF}, std::uint8_t{0x21}}) {
        // Nine bytes need more than one frame. Without a claimed address, both broadcast and
        // destination-specific writes get the wrong-state status rather than an argument error.
        EXPECT_EQ(j1939_write(handle, message(0xEF00, 6, 0x80, destination, Bytes(9, 1), 5)),
                  J1939_ERR_HANDLE)
            << int{destination};
    }
    // 200 ms of silence on the node shows that nothing went out.
    EXPECT_FALSE(node.receive_any(std::chrono::milliseconds(200))) << "a refused message reached the bus";
}

TEST_F(Traffic, ReadOnAChannelWithCallbacksIsRefused) {
    ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
    Recorder recorder;
    // Callbacks are registered while closed, since the channel must be closed first.
    ASSERT_EQ(recorder.register_on(handle, true, false, false), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    // A channel with callbacks refuses polling reads with the wrong-state status.
    EXPECT_EQ(j1939_read(handle, buffer.data(), 64, 0).status, J1939_ERR_HANDLE);
    // The channel is closed while `recorder` still exists; TearDown destroys it only after
    // `recorder` has gone out of scope.
    ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
}

}  // namespace
}  // namespace nembra::test
