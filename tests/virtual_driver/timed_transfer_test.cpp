// 1785-byte transfers of the J1939 stack on a timed bus at 250 kbit/s take at least the time their frames
// need on the wire. A watcher on a third channel sees every frame with its end on the bus clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "api_fixture.h"
#include "driver_abi/can_wire_time.h"
#include "driver_fixture.h"

namespace nembra::test {
namespace {

using Clock = std::chrono::steady_clock;
using vd_test::Received;

constexpr std::uint32_t kMaxSize = 1785;
constexpr std::uint8_t kAddressA = 0x20, kAddressB = 0x30;
constexpr std::uint32_t kUsPerBit = 4;  // 250 kbit/s

std::uint32_t wire_us(const Received& frame) {
    return can_wire::frame_bits(static_cast<std::uint32_t>(frame.id), (frame.flags & TRELIX_MSG_EXT) != 0,
                                frame.data) *
           kUsPerBit;
}

bool is_tp(const Received& frame) {
    const auto format = static_cast<std::uint8_t>(frame.id >> 16);
    return format == 0xEC || format == 0xEB;
}

// Two J1939 nodes on a timed bus of their own, with their addresses claimed, and a watcher whose times
// count microseconds.
class TimedTransfers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(recorder_a.open_on(a), J1939_OK);
        ASSERT_EQ(recorder_b.open_on(b), J1939_OK);
        ASSERT_EQ(j1939_claim_address(a, kAddressA, 0x00A0000000000000ull | kAddressA), J1939_OK);
        ASSERT_EQ(j1939_claim_address(b, kAddressB, 0x00A0000000000000ull | kAddressB), J1939_OK);
        for (Recorder* recorder : {&recorder_a, &recorder_b})
            ASSERT_EQ(recorder->wait_addresses(1).size(), 1u);
        ASSERT_GE(watcher, 0);
        ASSERT_EQ(vd_test::set_ioctl(watcher, TRELIX_IOCTL_SET_TIMER_SCALE, 1), TRELIX_OK);
        ASSERT_EQ(canBusOn(watcher), TRELIX_OK);
    }
    void TearDown() override {
        for (std::uint32_t handle : {a, b}) EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }

    // The first `count` transport-protocol frames the watcher sees.
    std::vector<Received> transfer_frames(std::size_t count) {
        std::vector<Received> frames;
        const auto give_up = Clock::now() + kPatience;
        while (frames.size() < count && Clock::now() < give_up) {
            Received frame = vd_test::read_frame(watcher, 1000);
            if (frame.status == TRELIX_OK && is_tp(frame)) frames.push_back(frame);
        }
        return frames;
    }

    // Checks that the frames took at least their wire time: each ends no sooner than its wire time after
    // the one before, and all of them together (the first one's wire time included) no sooner than the
    // sum, in bus time and in real time. Returns the bus time from the start of the first to the end of
    // the last, in microseconds.
    std::uint32_t check_wire_time(const std::vector<Received>& frames, Clock::duration real) {
        std::uint64_t sum = wire_us(frames.front());
        for (std::size_t n = 1; n < frames.size(); ++n) {
            const std::uint32_t wire = wire_us(frames[n]);
            sum += wire;
            EXPECT_GE(frames[n].time - frames[n - 1].time + 1, wire) << "frame " << n;
        }
        const std::uint32_t span = frames.back().time - frames.front().time + wire_us(frames.front());
        EXPECT_GE(span + 1, sum);
        EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(real).count() + 1,
                  static_cast<long long>(sum));
        // Loosely from above: the frames' wire time, a few percent, and the stacks' turnarounds on a busy
        // machine.
        EXPECT_LE(span, sum * 105 / 100 + frames.size() * 2000 + 1000000);
        std::printf(
            "%zu frames, %llu us of wire time, %u us on the bus, %lld us real\n", frames.size(),
            static_cast<unsigned long long>(sum), span,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()));
        return span;
    }

    vd_test::ScopedEnv bus_namespace{kBusNamespaceVariable, vd_test::fresh_namespace("timed_tp")};
    vd_test::ScopedEnv timing{"TRELIX_VIRTUAL_TIMING", "exact"};
    Recorder recorder_a, recorder_b;
    std::uint32_t a = create(kChannel, 250000), b = create(kOtherChannel, 250000);
    vd_test::Handle watcher{kRawChannel};
};

// The message with `pgn` that `recorder` received, once it came; nothing when it did not come in time.
std::optional<Recorder::Rx> received_message(Recorder& recorder, std::uint32_t pgn) {
    const auto give_up = Clock::now() + kPatience;
    for (std::size_t count = 1; Clock::now() < give_up; ++count) {
        const auto calls = recorder.wait_rx(count);
        for (const auto& call : calls)
            if (call.id.pgn == pgn) return call;
        if (calls.size() < count) break;
    }
    return std::nullopt;
}

Bytes pattern(std::uint8_t seed) {
    Bytes bytes(kMaxSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 256);
    return bytes;
}

TEST_F(TimedTransfers, ConnectionModeTakesTheWireTimeOfItsFrames) {
    const Bytes data = pattern(1);
    const auto start = Clock::now();
    ASSERT_EQ(j1939_write(a, message(0xEF00, 6, kAddressA, kAddressB, data, 1)), J1939_OK);
    const auto confirmed = recorder_a.wait_tx(1);
    const auto real = Clock::now() - start;
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].error, 0u);
    const auto received = received_message(recorder_b, 0xEF00);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->data == data);

    // Request to send, clear to send, 255 data packets, end of message acknowledgement.
    const std::vector<Received> frames = transfer_frames(258);
    ASSERT_EQ(frames.size(), 258u);
    EXPECT_EQ(frames.front().data[0], 0x10);
    EXPECT_EQ(frames.back().data[0], 0x13);
    check_wire_time(frames, real);
}

TEST_F(TimedTransfers, BroadcastTakesTheWireTimeOfItsFrames) {
    ASSERT_EQ(j1939_set_channel_option(a, J1939_OPTION_TP_INTERPACKET_MS, 0), J1939_OK);
    const Bytes data = pattern(2);
    const auto start = Clock::now();
    ASSERT_EQ(j1939_write(a, message(0xFF10, 6, kAddressA, 0xFF, data, 2)), J1939_OK);
    const auto confirmed = recorder_a.wait_tx(1);
    const auto real = Clock::now() - start;
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].error, 0u);
    const auto received = received_message(recorder_b, 0xFF10);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->data == data);

    // The announcement and 255 data packets.
    const std::vector<Received> frames = transfer_frames(256);
    ASSERT_EQ(frames.size(), 256u);
    EXPECT_EQ(frames.front().data[0], 0x20);
    check_wire_time(frames, real);
}

}  // namespace
}  // namespace nembra::test
