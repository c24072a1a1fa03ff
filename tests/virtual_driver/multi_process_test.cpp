// Several processes on one bus. Each test starts this executable again as a child running one of the
// disabled ChildRole tests, in the same bus namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "child_process.h"
#include "driver_fixture.h"

namespace vd_test {
namespace {

using nembra::test::ChildProcess;
using nembra::test::get_env;

// How long the parent waits for a child to exit before the test fails.
constexpr auto kChildEnds = std::chrono::seconds(60);
// Control identifiers, kept apart from the data: test frames use 0 to 1999 and replies set bit 16
// (0x10000 and up), so 0x7FF0 and 0x7FF1 are never mistaken for either.
constexpr int32_t kReady = 0x7FF0, kEnd = 0x7FF1;

// Joins the channel number on the card, the card serial and the article number as
// "number/serial/article". Statuses are ignored, so a field that cannot be read stays 0 in the
// text.
std::string channel_data_text(int32_t channel) {
    uint32_t number = 0;
    uint64_t serial = 0, article = 0;
    canGetChannelData(channel, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD, &number, 4);
    canGetChannelData(channel, TRELIX_CHANNELDATA_CARD_SERIAL_NO, &serial, 8);
    canGetChannelData(channel, TRELIX_CHANNELDATA_CARD_UPC_NO, &article, 8);
    return std::to_string(number) + "/" + std::to_string(serial) + "/" + std::to_string(article);
}

// The parent keeps init access on channel 2 for the child's whole run and hands it the text for
// channel 6 through the environment.
TEST(MultiProcess, ChannelDataAndInitAccessAreTheSameInEveryProcess) {
    Handle holder(2, kInit);
    ASSERT_GE(holder.get(), 0);
    auto child = ChildProcess::start_test("ChildRole.DISABLED_ChecksChannelData",
                                          {{"VD_EXPECTED_CHANNEL_DATA", channel_data_text(6)}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kChildEnds), 0);
}

// Runs only as a child. The data must match the parent's, and channel 2 can be opened without init
// access but not with it.
TEST(ChildRole, DISABLED_ChecksChannelData) {
    EXPECT_EQ(channel_data_text(6), get_env("VD_EXPECTED_CHANNEL_DATA"));
    EXPECT_EQ(Handle(2, kInit).get(), TRELIX_ERR_NOACCESS) << "init access is held by the parent process";
    EXPECT_GE(Handle(2, kNoInit).get(), 0);
}

TEST(MultiProcess, TwoProcessesExchangeFrames) {
    constexpr int kPingPongs = 200, kBurst = 2000;
    Handle local(0);
    ASSERT_EQ(canBusOn(local), TRELIX_OK);
    auto child = ChildProcess::start_test("ChildRole.DISABLED_EchoesFrames");
    ASSERT_TRUE(child);
    // The child writes kReady only after going on bus, so the parent's frames are not sent before
    // the child can hear them.
    ASSERT_EQ(read_frame(local, 30000).id, kReady);

    for (int n = 0; n < kPingPongs; ++n) {
        ASSERT_EQ(write_frame(local, n, {uint8_t(n), 0xAB}), TRELIX_OK);
        Received reply = read_frame(local, kArrives);
        ASSERT_EQ(reply.status, TRELIX_OK);
        // The child echoes each frame with bit 16 set and the same data.
        EXPECT_EQ(reply.id, n | 0x10000);
        EXPECT_EQ(reply.data, (std::vector<uint8_t>{uint8_t(n), 0xAB}));
    }
    // A burst queues up in the other process and comes back in order.
    for (int n = 0; n < kBurst; ++n) ASSERT_EQ(write_frame(local, n), TRELIX_OK);
    // All 2000 are written before any reply is read, so the child's queue must hold them and
    // return them in order.
    for (int n = 0; n < kBurst; ++n) ASSERT_EQ(read_frame(local, kArrives).id, n | 0x10000);
    ASSERT_EQ(write_frame(local, kEnd), TRELIX_OK);
    EXPECT_EQ(child->wait_for(kChildEnds), 0);
}

// Echoes every frame with bit 16 set until kEnd arrives; a read timeout of 30 s fails the child
// instead of hanging it.
TEST(ChildRole, DISABLED_EchoesFrames) {
    Handle handle(1);
    ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    ASSERT_EQ(write_frame(handle, kReady), TRELIX_OK);
    for (;;) {
        Received frame = read_frame(handle, 30000);
        ASSERT_EQ(frame.status, TRELIX_OK);
        if (frame.id == kEnd) break;
        ASSERT_EQ(write_frame(handle, frame.id | 0x10000, frame.data), TRELIX_OK);
    }
}

// A namespace of its own, so the check at the end sees only the handles this test and its child
// opened.
TEST(MultiProcess, AKilledProcessDoesNotBlockTheOthers) {
    std::string name = fresh_namespace("killed");
    ScopedEnv use(nembra::test::kBusNamespaceVariable, name);
    {
        Handle listener(0);
        ASSERT_EQ(canBusOn(listener), TRELIX_OK);
        // The child's second write puts its frame on the bus and then freezes holding the bus lock.
        auto child = ChildProcess::start_test("ChildRole.DISABLED_FreezesHoldingTheBusLock",
                                              {{"TRELIX_VIRTUAL_FAULTS", "canWrite:2:hang"}});
        ASSERT_TRUE(child);
        // Both frames arriving means the child is inside its second write, frozen by the injected
        // hang, when it is killed.
        ASSERT_EQ(read_frame(listener, 30000).id, 1);
        ASSERT_EQ(read_frame(listener, 30000).id, 2);
        child->kill();

        // The lock, the child's init access and its place on the bus are all given back.
        Handle init(1, kInit);
        EXPECT_GE(init.get(), 0);
        Handle writer(0);
        ASSERT_EQ(canBusOn(writer), TRELIX_OK);
        ASSERT_EQ(write_frame(writer, 3), TRELIX_OK);
        // Only channel-0 handles are on bus, and the dead child's channel 1 must not count, so the
        // frame stays unsent for 20 ms; once init goes on bus it is sent.
        EXPECT_EQ(canWriteSync(writer, 20), TRELIX_ERR_TIMEOUT) << "a dead process acknowledged a frame";
        ASSERT_EQ(canBusOn(init), TRELIX_OK);
        EXPECT_EQ(canWriteSync(writer, kArrives), TRELIX_OK);
        EXPECT_EQ(read_frame(init, kArrives).id, 3);
    }
    // Every handle here was closed with the block, so the namespace must be gone.
    EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 0)
        << "the dead process's handles kept the namespace";
}

TEST(MultiProcess, ANamespaceLeftByADeadProcessIsRemoved) {
    std::string abandoned = fresh_namespace("abandoned");
    Handle listener(0);
    ASSERT_EQ(canBusOn(listener), TRELIX_OK);
    auto child = ChildProcess::start_test("ChildRole.DISABLED_DiesWithAHandleOpen",
                                          {{"VD_ABANDONED_NAMESPACE", abandoned}});
    ASSERT_TRUE(child);
    // kReady is written after the handle in the abandoned namespace is open, so the kill leaves
    // that handle behind.
    ASSERT_EQ(read_frame(listener, 30000).id, kReady);
    child->kill();
    // Nobody opens that namespace again; making a new one clears it away.
    ScopedEnv use(nembra::test::kBusNamespaceVariable, fresh_namespace("next"));
    Handle next(0);
    ASSERT_GE(next.get(), 0);
    EXPECT_EQ(trelixVirtualNamespaceExists(abandoned.c_str()), 0);
}

// The ScopedEnv scope ends before `handle` is opened, so the abandoned handle goes to the other
// namespace and `handle` to the parent's. The first handle is left open on purpose.
TEST(ChildRole, DISABLED_DiesWithAHandleOpen) {
    {
        ScopedEnv use(nembra::test::kBusNamespaceVariable, get_env("VD_ABANDONED_NAMESPACE"));
        ASSERT_GE(canOpenChannel(0, kNoInit), 0);
    }
    Handle handle(1);
    ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    ASSERT_EQ(write_frame(handle, kReady), TRELIX_OK);
    // Blocks until the parent kills the process; returning at all is a failure.
    Received never = read_frame(handle, TRELIX_INFINITE_TIMEOUT);
    ADD_FAILURE() << "the parent was to kill this process, status " << never.status;
}

// The parent sets canWrite:2:hang, so the second write never returns while it holds the bus lock.
TEST(ChildRole, DISABLED_FreezesHoldingTheBusLock) {
    Handle handle(1, kInit);
    ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    ASSERT_EQ(write_frame(handle, 1), TRELIX_OK);
    write_frame(handle, 2);
    ADD_FAILURE() << "the injected hang did not hold";
}

}  // namespace
}  // namespace vd_test
