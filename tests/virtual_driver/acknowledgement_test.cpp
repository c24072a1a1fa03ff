// A frame counts as transmitted only when a handle of another channel is on the bus to acknowledge it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bus_layout.h"
#include "driver_fixture.h"

namespace vd_test {
namespace {

// The writer and echo handles share channel 0, so neither acknowledges, and frames stay pending
// until a channel-1 handle goes on bus.
TEST(Acknowledgement, WithoutAnotherChannelNothingIsTransmitted) {
    int32_t writer = open_on_bus(0, false, true);
    int32_t echo = open_on_bus(0, true, false);  // the same channel does not acknowledge
    ASSERT_EQ(write_frame(writer, 0x11), TRELIX_OK);
    // With a frame pending, a 20 ms sync times out; canWriteWait still queues 0x12 behind 0x11
    // before it times out, as the loop below shows.
    EXPECT_EQ(canWriteSync(writer, 20), TRELIX_ERR_TIMEOUT);
    EXPECT_EQ(canWriteWait(writer, 0x12, nullptr, 0, kExt, 20), TRELIX_ERR_TIMEOUT);
    EXPECT_EQ(read_frame(writer, 0).status, TRELIX_ERR_NOMSG) << "tx ack of an unacknowledged frame";
    EXPECT_EQ(read_frame(echo, 0).status, TRELIX_ERR_NOMSG) << "echo of an untransmitted frame";
    uint32_t status = 0;
    ASSERT_EQ(canReadStatus(writer, &status), TRELIX_OK);
    EXPECT_NE(status & TRELIX_STAT_TX_PENDING, 0u);

    // A node on another channel takes the waiting frames, in order, and they count as transmitted.
    int32_t other = open_on_bus(1);
    // Both pending frames reach the new node, the writer's tx ack and the echo handle, in write
    // order: 0x11, then 0x12.
    for (int32_t id : {0x11, 0x12}) {
        EXPECT_EQ(read_frame(other, kArrives).id, id);
        Received ack = read_frame(writer, kArrives);
        EXPECT_EQ(ack.id, id);
        EXPECT_EQ(ack.flags, kExt | TRELIX_MSG_TXACK);
        EXPECT_EQ(read_frame(echo, kArrives).id, id);
    }
    // Nothing is pending any more, so even a zero timeout succeeds.
    EXPECT_EQ(canWriteSync(writer, 0), TRELIX_OK);
    EXPECT_EQ(canWriteWait(writer, 0x13, nullptr, 0, kExt, kArrives), TRELIX_OK);
    for (int32_t handle : {writer, echo, other}) canClose(handle);
}

TEST(Acknowledgement, WriteSyncReturnsWhenANodeComesOnBus) {
    int32_t writer = open_on_bus(0);
    ASSERT_EQ(write_frame(writer, 0x21), TRELIX_OK);
    int32_t synced = 1;
    // The 60 s timeout only bounds a failing run; success needs the bus-on of other to end the
    // wait.
    std::thread waiting([&] { synced = canWriteSync(writer, 60000); });
    Handle other(1);
    ASSERT_EQ(canBusOn(other), TRELIX_OK);
    waiting.join();
    EXPECT_EQ(synced, TRELIX_OK);
    EXPECT_EQ(read_frame(other, kArrives).id, 0x21);
    canClose(writer);
}

// Frame 0x31 waits with no acknowledging node; bus-off discards it, so the later bus-on of other
// delivers nothing, and nothing is left pending.
TEST(Acknowledgement, UnacknowledgedFramesAreDroppedAtBusOff) {
    Handle writer(0), other(1);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    ASSERT_EQ(write_frame(writer, 0x31), TRELIX_OK);
    ASSERT_EQ(canBusOff(writer), TRELIX_OK);
    ASSERT_EQ(canBusOn(other), TRELIX_OK);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    EXPECT_EQ(read_frame(other, 0).status, TRELIX_ERR_NOMSG);
    EXPECT_EQ(canWriteSync(writer, 0), TRELIX_OK);
}

// Fills the pending queue to kPendingFrames while no other channel listens, so one more ordinary
// frame overflows it.
TEST(Acknowledgement, TheTransmitQueueOfAnUnheardNodeIsBounded) {
    Handle writer(0), other(1);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    for (uint32_t n = 0; n < trelix_virtual::kPendingFrames; ++n)
        ASSERT_EQ(write_frame(writer, static_cast<int32_t>(n)), TRELIX_OK);
    EXPECT_EQ(write_frame(writer, 999), TRELIX_ERR_TXBUFOFL);
    // An error frame needs no acknowledgement and is not held back.
    EXPECT_EQ(write_frame(writer, 1000, {}, kExt | TRELIX_MSG_ERROR_FRAME), TRELIX_OK);

    // Only the queued frames reach the new node, in order: the refused 999 never does, and the
    // error frame went out before other was on bus.
    ASSERT_EQ(canBusOn(other), TRELIX_OK);
    for (uint32_t n = 0; n < trelix_virtual::kPendingFrames; ++n)
        ASSERT_EQ(read_frame(other, kArrives).id, static_cast<int32_t>(n));
    EXPECT_EQ(read_frame(other, 0).status, TRELIX_ERR_NOMSG);
}

}  // namespace
}  // namespace vd_test
