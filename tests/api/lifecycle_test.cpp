// Creating, opening, closing and destroying channels through the C interface, on the virtual driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace nembra::test {
namespace {

// Handles come from a counter that only grows. Destroying `first` does not free its number, so the
// next creation gets second + 1 and not `first` again.
TEST(ChannelHandles, CountUpAndAreNeverReused) {
    const std::uint32_t first = create(kChannel);
    const std::uint32_t second = create(kOtherChannel);
    EXPECT_EQ(second, first + 1);

    // Destroy first, then create again on the same channel. A stale copy of `first` therefore can
    // never reach the new channel, and the destroyed-handle case below depends on this.
    ASSERT_EQ(j1939_destroy_channel(first), J1939_OK);
    const std::uint32_t third = create(kChannel);
    EXPECT_EQ(third, second + 1);

    EXPECT_EQ(j1939_destroy_channel(second), J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(third), J1939_OK);
}

// Every entry point that takes a handle, called with valid other arguments; each returns its status.
std::vector<std::pair<std::string, std::function<std::int32_t(std::uint32_t)>>> entry_points() {
    // Static, so that the write lambda can use it without a capture and it outlives the vector
    // this function returns. A plain local could not appear in a captureless lambda.
    static const Bytes data{1, 2, 3};
    return {
        {"destroy", [](std::uint32_t h) { return j1939_destroy_channel(h); }},
        {"open", [](std::uint32_t h) { return j1939_open_channel(h); }},
        {"close", [](std::uint32_t h) { return j1939_close_channel(h); }},
        {"register",
         [](std::uint32_t h) { return j1939_register_callbacks(h, nullptr, nullptr, nullptr, nullptr); }},
        {"read",
         [](std::uint32_t h) {
             // Timeout 0, so a read that wrongly got past the handle check returns at once and
             // does not wait for traffic.
             std::uint8_t buffer[8];
             return j1939_read(h, buffer, sizeof buffer, 0).status;
         }},
        {"write", [](std::uint32_t h) { return j1939_write(h, message(0xFECA, 6, 0x80, 0xFF, data)); }},
        {"claim", [](std::uint32_t h) { return j1939_claim_address(h, 0x80, 0x1234); }},
        {"remove claim", [](std::uint32_t h) { return j1939_remove_address_claim(h, 0x80); }},
        {"get option",
         [](std::uint32_t h) {
             // A refused get must report value 0 as well as the error, not the option's default
             // (750 in options_test's table). This expectation runs once for every handle the
             // caller passes in.
             const j1939_option_result result = j1939_get_channel_option(h, J1939_OPTION_TP_T1_MS);
             EXPECT_EQ(result.value, 0u);
             return result.status;
         }},
        {"set option",
         [](std::uint32_t h) { return j1939_set_channel_option(h, J1939_OPTION_TP_T1_MS, 500); }},
    };
}

// Four kinds of bad handle are tried: zero, a handle whose channel was opened and then destroyed,
// one far above every issued handle, and the largest value. Every entry point must answer each of
// them with J1939_ERR_HANDLE.
TEST(ChannelHandles, UnknownAndDestroyedHandlesAreRefusedEverywhere) {
    const std::uint32_t destroyed = create_open(kChannel);
    ASSERT_EQ(j1939_destroy_channel(destroyed), J1939_OK);
    // A live channel exists during the loop, so a refusal cannot simply mean the handle table is
    // empty. Because handles count up, live + 1000 lies past every handle issued so far.
    const std::uint32_t live = create(kOtherChannel);

    for (std::uint32_t handle : {0u, destroyed, live + 1000, 0xFFFFFFFFu}) {
        for (const auto& [name, call] : entry_points()) {
            // The streamed name and handle show which call and which handle broke the rule.
            EXPECT_EQ(call(handle), J1939_ERR_HANDLE) << name << " with handle " << handle;
        }
    }
    // None of the refused destroy calls in the loop touched this channel, so it must still be
    // destroyable.
    EXPECT_EQ(j1939_destroy_channel(live), J1939_OK);
}

TEST(ChannelCreation, AcceptsEverySupportedBitRate) {
    // Besides the round rates, the list has 83333 and ends at 10000. Each channel is destroyed
    // before the next one is created, so every creation finds the channel free.
    for (std::int32_t rate : {1000000, 500000, 250000, 125000, 100000, 62500, 50000, 83333, 10000}) {
        const j1939_create_result created = j1939_create_channel(kChannel, 1, rate);
        EXPECT_EQ(created.status, J1939_OK) << rate;
        EXPECT_EQ(j1939_destroy_channel(created.handle), J1939_OK) << rate;
    }
}

TEST(ChannelCreation, RefusesUnsupportedBitRatesAndClosesTheDriverChannel) {
    // 20000 lies between two supported rates, 999999 is one below 1000000 and 2000000 is above the
    // top. So only the exact listed rates pass, not anything inside their range.
    for (std::int32_t rate : {20000, 1, -3, 999999, 2000000}) {
        const j1939_create_result created = j1939_create_channel(kChannel, 1, rate);
        EXPECT_EQ(created.status, J1939_ERR_INVALID_ARGUMENT) << rate;
        // A refused creation reports handle 0, which the handle test shows no call ever accepts.
        EXPECT_EQ(created.handle, 0u) << rate;
        // A channel left open would still hold the init access that the next creation requires.
        const std::uint32_t handle = create(kChannel);
        // Destroying the probe leaves the same state for the next rate.
        EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }
}

TEST(ChannelCreation, InitAccessIsExclusiveAndBitRateZeroNeedsNone) {
    // The owner sets kBitRate, so it holds the init access.
    const std::uint32_t owner = create(kChannel, kBitRate);
    // A second channel that wants to set the bit rate cannot; one that leaves it alone can.
    const j1939_create_result refused = j1939_create_channel(kChannel, 1, kBitRate);
    // The status is J1939_ERR_FAILED and not an argument error, because the rate itself is valid
    // and only the access is taken.
    EXPECT_EQ(refused.status, J1939_ERR_FAILED);
    EXPECT_EQ(refused.handle, 0u);
    // Bit rate 0 is not in the supported-rate list, yet it is accepted here, because it asks for
    // no bus parameters.
    const std::uint32_t guest = create(kChannel, 0);

    // Both work on the bus: the guest hears what the raw node sends.
    TestNode node{kRawChannel};
    // Only the guest is opened; the owner stays closed, so the message read below can only arrive
    // through the guest.
    ASSERT_EQ(j1939_open_channel(guest), J1939_OK);
    node.send(0x18FECA33, {9, 8, 7});
    Bytes buffer(8);
    const j1939_read_result result = read(guest, buffer);
    EXPECT_EQ(result.status, J1939_OK);
    // The raw id 0x18FECA33 carries PGN 0xFECA (priority 6, source 0x33), which the guest must
    // report.
    EXPECT_EQ(result.id.pgn, 0xFECAu);

    EXPECT_EQ(j1939_destroy_channel(guest), J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(owner), J1939_OK);
}

// The fault stays in force for the whole test. A creation with a rate must fail, while one with
// rate 0 must succeed, which shows that rate 0 makes no bus-parameter call.
TEST(ChannelCreation, BitRateZeroNeverSetsBusParameters) {
    // Every attempt to set bus parameters fails from here on.
    Faults faults("canSetBusParams:1+:-1");
    const j1939_create_result with_rate = j1939_create_channel(kChannel, 1, kBitRate);
    EXPECT_EQ(with_rate.status, J1939_ERR_FAILED);
    EXPECT_EQ(with_rate.handle, 0u);

    const std::uint32_t handle = create(kChannel, 0);
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

// Each case makes one driver call fail partway through a creation. The creation must fail with
// handle 0, and a plain creation afterwards must still work, which it could not if the failed
// attempt had left a driver channel holding the init access.
TEST(ChannelCreation, DriverFailuresReleaseWhatWasOpened) {
    struct Case {
        const char* faults;
        // Every case here expects J1939_ERR_FAILED; the field lets each case name its own status.
        std::int32_t status;
    };
    // The driver calls of a creation: channel data, the primary handle (open, two settings), the read handle
    // (open, three settings).
    for (const Case& c :
         {Case{"canGetChannelData:1:-3", J1939_ERR_FAILED}, Case{"canOpenChannel:1:-3", J1939_ERR_FAILED},
          Case{"canOpenChannel:2:-3", J1939_ERR_FAILED}, Case{"canIoCtl:2:-3", J1939_ERR_FAILED},
          Case{"canIoCtl:5:-3", J1939_ERR_FAILED}}) {
        {
            // The injection is scoped to this inner block, so it ends before the check creation
            // below runs.
            Faults faults(c.faults);
            const j1939_create_result created = j1939_create_channel(kChannel, 1, kBitRate);
            EXPECT_EQ(created.status, c.status) << c.faults;
            EXPECT_EQ(created.handle, 0u) << c.faults;
        }
        const std::uint32_t handle = create(kChannel);
        EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }
}

TEST(ChannelLifecycle, OpenCloseAndOpenAgain) {
    TestNode node{kRawChannel};
    const std::uint32_t handle = create(kChannel);
    // Closing is allowed in any state; a channel that was never opened closes with J1939_OK.
    EXPECT_EQ(j1939_close_channel(handle), J1939_OK);  // never opened
    Bytes buffer(8);
    // A created but unopened channel refuses reads with the same status as an unknown handle.
    EXPECT_EQ(j1939_read(handle, buffer.data(), 8, 0).status, J1939_ERR_HANDLE);  // not open

    // Three rounds show that a closed channel opens again under the same handle.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(j1939_open_channel(handle), J1939_OK) << round;
        // A second open fails with J1939_ERR_FAILED; the handle itself stays valid.
        EXPECT_EQ(j1939_open_channel(handle), J1939_ERR_FAILED) << "already open";
        // The round number as the first byte ties each read to this round's frame. A frame left
        // over from an earlier round would show up as a wrong marker.
        const std::uint8_t marker = static_cast<std::uint8_t>(round);
        node.send(0x18FECA33, {marker});
        const j1939_read_result result = read(handle, buffer);
        ASSERT_EQ(result.status, J1939_OK) << round;
        EXPECT_EQ(buffer[0], marker);
        EXPECT_EQ(j1939_close_channel(handle), J1939_OK) << round;
        EXPECT_EQ(j1939_close_channel(handle), J1939_OK) << "closing twice";
        // After the close, writes are refused like reads.
        EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1})), J1939_ERR_HANDLE) << "closed";
        // This thread read the handle before the close: the read finds it closed all the same.
        EXPECT_EQ(j1939_read(handle, buffer.data(), 8, 0).status, J1939_ERR_HANDLE) << "closed";
    }
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(ChannelLifecycle, DestroyClosesAnOpenChannel) {
    TestNode node{kRawChannel};
    const std::uint32_t handle = create_open(kChannel);
    Bytes buffer(8);
    // The read times out, so the queue is empty and the frame sent next is the only pending event.
    EXPECT_EQ(j1939_read(handle, buffer.data(), 8, 0).status, J1939_ERR_TIMEOUT);
    node.send(0x18FECA33, {1});  // an event left unread
    // Destroy succeeds on a channel that is open and has an event still queued, with no close
    // before it.
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    // Once destroyed, the handle is unknown even to destroy.
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_ERR_HANDLE);
    EXPECT_EQ(j1939_read(handle, buffer.data(), 8, 0).status, J1939_ERR_HANDLE);
    // The driver channel was released: its init access is free again.
    const std::uint32_t again = create_open(kChannel);
    EXPECT_EQ(j1939_destroy_channel(again), J1939_OK);
}

TEST(ChannelLifecycle, CloseAndDestroyReturnUnderTraffic) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t polled = create_open(kChannel);
    // This one is opened through the recorder rather than polled, so both ways of receiving are
    // under load when they are shut down.
    const std::uint32_t called = create(kOtherChannel);
    ASSERT_EQ(recorder.open_on(called), J1939_OK);
    // 200 frames keep traffic flowing during the shutdown. The polled channel is never read, so
    // its events pile up.
    for (std::uint8_t i = 0; i < 200; ++i) node.send(0x18FECA33, {i});
    // At least one delivery to the recorder must have happened before the close, so the close
    // races live traffic.
    ASSERT_FALSE(recorder.wait_rx(1).empty());
    // Close and destroy must both return while frames are still arriving; if they block, the test
    // hangs here.
    EXPECT_EQ(j1939_close_channel(called), J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(called), J1939_OK);
    // The polled channel is destroyed without a close, with unread events queued.
    EXPECT_EQ(j1939_destroy_channel(polled), J1939_OK);
}

}  // namespace
}  // namespace nembra::test
