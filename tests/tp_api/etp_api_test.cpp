// Messages of more than 1785 bytes through the C interface: two nembra channels on the virtual bus carry
// them by the extended transport protocol once their largest-message option allows it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "api_fixture.h"

namespace nembra::test {
namespace {

constexpr std::uint32_t kLargestMessageOption = J1939_OPTION_MAX_MESSAGE_SIZE;
constexpr std::uint8_t kAddressA = 0x20, kAddressB = 0x30;
constexpr std::uint32_t kPgn = 0xEF00;
// A megabyte takes some 150,000 frames; sanitizer builds on a loaded machine need their time.
constexpr auto kTransferPatience = std::chrono::minutes(5);

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 7 + i / 1792);
    return bytes;
}

// The transmit outcomes once there are `count`, waiting up to kTransferPatience.
std::vector<Recorder::Tx> wait_sent(Recorder& recorder, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kTransferPatience;
    auto calls = recorder.wait_tx(count);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline)
        calls = recorder.wait_tx(count);
    return calls;
}

// The received messages of the PGN once there are `count` (other messages, such as claims, come too),
// waiting up to kTransferPatience.
std::vector<Recorder::Rx> wait_received(Recorder& recorder, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kTransferPatience;
    std::vector<Recorder::Rx> found;
    for (std::size_t all = 1;; ++all) {
        const auto calls = recorder.wait_rx(all);
        found.clear();
        for (const auto& call : calls) {
            if (call.id.pgn == kPgn) found.push_back(call);
        }
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
        if (calls.size() < all) --all;  // nothing new yet: wait again for the same count
    }
}

// Two channels with callbacks, each holding an address, both taking messages of up to 2 MB.
class ExtendedTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::uint32_t handle : {a, b})
            ASSERT_EQ(j1939_set_channel_option(handle, kLargestMessageOption, 2u << 20), J1939_OK);
        ASSERT_EQ(recorder_a.open_on(a), J1939_OK);
        ASSERT_EQ(recorder_b.open_on(b), J1939_OK);
        ASSERT_EQ(j1939_claim_address(a, kAddressA, 0x00A0000000000000ull | kAddressA), J1939_OK);
        ASSERT_EQ(j1939_claim_address(b, kAddressB, 0x00A0000000000000ull | kAddressB), J1939_OK);
        for (Recorder* recorder : {&recorder_a, &recorder_b}) {
            const auto claims = recorder->wait_addresses(1);
            ASSERT_EQ(claims.size(), 1u);
            ASSERT_EQ(claims[0].claimed, 1);
        }
    }
    void TearDown() override {
        for (std::uint32_t handle : {a, b}) {
            if (handle == 0) continue;
            EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
        }
    }

    Recorder recorder_a, recorder_b;
    std::uint32_t a = create(kChannel), b = create(kOtherChannel);
};

TEST_F(ExtendedTransport, HundredKilobytesAndOneMegabyteArriveByteForByte) {
    struct Case {
        std::size_t size;
        std::uint32_t tag;
    };
    std::size_t done = 0;
    for (const Case& c : {Case{100000, 1}, Case{1 << 20, 2}}) {
        SCOPED_TRACE(c.size);
        const Bytes data = pattern(c.size);
        ASSERT_EQ(j1939_write(a, message(kPgn, 6, kAddressA, kAddressB, data, c.tag)), J1939_OK);
        ++done;
        const auto sent = wait_sent(recorder_a, done);
        ASSERT_EQ(sent.size(), done);
        EXPECT_EQ(sent.back().tx_tag, c.tag);
        EXPECT_EQ(sent.back().error, 0u);
        const auto received = wait_received(recorder_b, done);
        ASSERT_EQ(received.size(), done);
        const Recorder::Rx& rx = received.back();
        EXPECT_EQ(rx.error, 0u);
        EXPECT_EQ(rx.id.pgn, kPgn);
        EXPECT_EQ(rx.id.source, kAddressA);
        EXPECT_EQ(rx.id.destination, kAddressB);
        EXPECT_EQ(rx.data.size(), c.size);
        EXPECT_TRUE(rx.data == data) << "the bytes differ";
    }
}

TEST_F(ExtendedTransport, ReceiverWithSmallerLimitRefusesAndTheSenderHearsIt) {
    TestNode watcher{kRawChannel};
    ASSERT_EQ(j1939_set_channel_option(b, kLargestMessageOption, 50000), J1939_OK);
    ASSERT_EQ(j1939_write(a, message(kPgn, 6, kAddressA, kAddressB, pattern(50001), 5)), J1939_OK);
    const auto sent = recorder_a.wait_tx(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tx_tag, 5u);
    EXPECT_EQ(sent[0].error, 1u);
    // B's Abort, as the responder, for lack of resources.
    const auto abort = watcher.receive(0x1CC80000u | (kAddressA << 8) | kAddressB);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->data, (Bytes{0xFF, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
    for (const auto& rx : recorder_b.rx()) EXPECT_NE(rx.id.pgn, kPgn);
}

TEST_F(ExtendedTransport, SenderWhoseReceiverDisappearsTimesOut) {
    TestNode watcher{kRawChannel};
    ASSERT_EQ(j1939_write(a, message(kPgn, 6, kAddressA, kAddressB, pattern(1 << 20), 6)), J1939_OK);
    // B goes once the data flows.
    ASSERT_TRUE(watcher.receive(0x1CC70000u | (kAddressB << 8) | kAddressA));
    ASSERT_EQ(j1939_destroy_channel(b), J1939_OK);
    b = 0;
    const auto sent = recorder_a.wait_tx(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tx_tag, 6u);
    EXPECT_EQ(sent[0].error, 1u);
}

TEST_F(ExtendedTransport, WriteRefusesWhatNoOptionAllows) {
    const Bytes data = pattern(4000);
    EXPECT_EQ(j1939_write(a, message(0xFECA, 6, kAddressA, 0xFF, data)), J1939_ERR_INVALID_ARGUMENT)
        << "broadcasts stay within 1785 bytes";
    j1939_message huge = message(kPgn, 6, kAddressA, kAddressB, data);
    huge.length = 117440506;  // never read: refused before anything is copied
    EXPECT_EQ(j1939_write(a + 1000, huge), J1939_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(j1939_set_channel_option(a, kLargestMessageOption, 3999), J1939_OK);
    EXPECT_EQ(j1939_write(a, message(kPgn, 6, kAddressA, kAddressB, data)), J1939_ERR_INVALID_ARGUMENT);
    const j1939_option_result read = j1939_get_channel_option(a, kLargestMessageOption);
    EXPECT_EQ(read.status, J1939_OK);
    EXPECT_EQ(read.value, 3999u);
    EXPECT_EQ(j1939_set_channel_option(a, kLargestMessageOption, 1784), J1939_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace nembra::test
