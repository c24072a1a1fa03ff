// Processes that share one CAN channel and the address table behave on the bus as one set of nodes: this
// process is one of them, child processes running the disabled SharedRole tests are the others, and a raw
// node on another CAN channel of the bus watches and plays a third node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "nembra.h"
#include "process_env.h"
#include "shared_process.h"
#include "table_names.h"
#include "test_node.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;

// Channel 0 is the one every sharing process opens; the raw bus node sits on channel 1 and sees
// only what reaches the bus.
constexpr std::int32_t kSharedChannel = 0;
constexpr std::int32_t kBusChannel = 1;
// Only this process opens the shared channel with this rate; the child roles pass 0 for it.
constexpr std::int32_t kBitRate = 250000;
constexpr std::uint8_t kAddress = 0x80;
// Source address of the raw bus node when it plays the third node; the transfer test's child sends
// to kPeer + 1 so that its frames can be told apart from ours.
constexpr std::uint8_t kPeer = 0x33;
// kLowName is below kHighName, so wherever both claim one address the holder of kLowName is the
// one that acts; kLowName - 1 undercuts both, and kLowName + n and kHighName + n for n below 8
// stay distinct.
constexpr std::uint64_t kLowName = 0x0000100000000010;
constexpr std::uint64_t kHighName = 0x0000200000000020;
constexpr auto kChildEnds = std::chrono::seconds(120);
// Beyond the longest response delay (153 ms), with room for a slow machine: what has not come by then does
// not come.
constexpr auto kQuiet = 600ms;

// Address Claimed (PGN 0xEE00) to the global address 0xFF at priority 6: claimed_id(0x80) is
// 0x18EEFF80, and claimed_id(254) is the Cannot Claim frame, sent from the null address.
constexpr std::uint32_t claimed_id(std::uint8_t source) {
    return 0x18EEFF00u | source;
}
// Request (PGN 0xEA00), priority 6: request_id(255, 0x33) is 0x18EAFF33; the data {0x00, 0xEE,
// 0x00} asks for PGN 0x00EE00, least significant byte first.
constexpr std::uint32_t request_id(std::uint8_t destination, std::uint8_t source) {
    return 0x18EA0000u | static_cast<std::uint32_t>(destination) << 8 | source;
}
// Transport protocol connection management (PGN 0xEC00) and, below, data transfer (PGN 0xEB00),
// both at priority 7.
constexpr std::uint32_t tp_cm_id(std::uint8_t destination, std::uint8_t source) {
    return 0x1CEC0000u | static_cast<std::uint32_t>(destination) << 8 | source;
}
constexpr std::uint32_t tp_dt_id(std::uint8_t destination, std::uint8_t source) {
    return 0x1CEB0000u | static_cast<std::uint32_t>(destination) << 8 | source;
}

// Least significant byte first, as a NAME travels in an Address Claimed frame: kLowName gives 10
// 00 00 00 00 10 00 00.
Bytes name_bytes(std::uint64_t name) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

// This process as one of the sharing processes: it switches to a table of the test's own, and starts the
// others on the same table and baton.
class SharingProcesses : public testing::Test {
  protected:
    // Members are built in declaration order, so table exists before baton_folder uses its name.
    // Putting both variables into this process's environment is what lets start pass no
    // environment: the children read them back with get_env.
    SharingProcesses() : baton_folder(table.str()), baton(baton_folder.path()) {
        set_env(kTableVariable, table.str());
        set_env(kBatonVariable, baton_folder.path());
        EXPECT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    }

    // Runs this same program's disabled SharedRole test of that name as a child process.
    std::unique_ptr<ChildProcess> start(const std::string& role) {
        return ChildProcess::start_test("SharedRole.DISABLED_" + role);
    }

    // The first frame with identifier `id` (waiting up to kPatience for it) and every other one that follows
    // within kQuiet.
    std::vector<RawFrame> frames_once_quiet(std::uint32_t id) {
        // An empty result means even the first frame never came.
        auto first = bus.receive(id);
        if (!first) return {};
        std::vector<RawFrame> frames = frames_within_quiet(id);
        frames.insert(frames.begin(), *first);
        return frames;
    }
    // Every frame with identifier `id` that reaches the bus node within kQuiet.
    std::vector<RawFrame> frames_within_quiet(std::uint32_t id) {
        std::vector<RawFrame> frames;
        // The window is fixed from this call, not stretched by each frame that comes in; each
        // receive waits only for the time that is left.
        const auto until = SteadyClock::now() + kQuiet;
        for (auto now = SteadyClock::now(); now < until; now = SteadyClock::now()) {
            auto frame = bus.receive(id, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
            if (frame) frames.push_back(*frame);
        }
        return frames;
    }

    TableName table;
    BatonFolder baton_folder;
    Baton baton;
    TestNode bus{kBusChannel};
};

// The child's side: the same table and baton as the test that started it.
Baton child_baton() {
    // Meant for the SharedRole tests, whose environment the parent filled before starting them.
    return Baton(get_env(kBatonVariable));
}

TEST_F(SharingProcesses, OneOfTwoHoldersActsForTheAddressAndHandsItOnWhenItLeaves) {
    SharingNode node(kSharedChannel, kBitRate);
    auto other = start("HoldsTheAddressWithAHigherName");
    ASSERT_TRUE(other);
    ASSERT_TRUE(baton.wait("open"));

    // Both claim; the bus hears the lower NAME only, and both hold the address.
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kLowName), J1939_OK);
    // Our claim is made first, so the child's higher NAME joins a group already held by the lower
    // one.
    baton.signal("claim");
    EXPECT_EQ(node.wait_address_result(kAddress), 1);
    EXPECT_EQ(baton.wait("claimed"), "1");
    // Exactly one Address Claimed within the quiet window: the child's higher NAME never reaches
    // the bus.
    auto claims = frames_once_quiet(claimed_id(kAddress));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].data, name_bytes(kLowName));

    // A request is answered once, by the acting process.
    bus.send(request_id(255, kPeer), {0x00, 0xEE, 0x00});
    // The global request for Address Claimed is answered by the acting process only.
    claims = frames_once_quiet(claimed_id(kAddress));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].data, name_bytes(kLowName));

    // A connection-mode transfer to the address: one process answers, both deliver the message.
    constexpr std::size_t kLength = 20;
    // Request to Send: 20 bytes (two bytes, low first), 3 packets, no limit per Clear to Send, for
    // PGN 0x00EF00.
    bus.send(tp_cm_id(kAddress, kPeer), {0x10, kLength, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
    const auto cts = frames_once_quiet(tp_cm_id(kPeer, kAddress));
    ASSERT_EQ(cts.size(), 1u) << "clear to send from one process only";
    EXPECT_EQ(cts[0].data[0], 0x11);
    const Bytes payload = SharingNode::pattern(kLength);
    // Three packets of 7 bytes hold 21 bytes: packet 3 carries bytes 14 to 19, then one 0xFF pad.
    for (std::uint8_t packet = 1; packet <= 3; ++packet) {
        Bytes dt{packet};
        for (std::size_t n = 0; n < 7; ++n) {
            const std::size_t at = (packet - 1) * 7u + n;
            dt.push_back(at < kLength ? payload[at] : 0xFF);
        }
        bus.send(tp_dt_id(kAddress, kPeer), dt);
    }
    const auto acks = frames_once_quiet(tp_cm_id(kPeer, kAddress));
    ASSERT_EQ(acks.size(), 1u) << "end of message acknowledged by one process only";
    EXPECT_EQ(acks[0].data[0], 0x13);
    // Both processes deliver the message, though only one answered on the bus; the child reports
    // its copy through the baton.
    const auto delivered = node.wait_received(0xEF00, kLength);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->data, payload);
    EXPECT_EQ(baton.wait("received"), "1");

    // The acting process lets go: the other's claim goes out, and it answers requests now.
    bus.drain();
    // With our claim gone, the child's kHighName is the only one left in the group, so its claim
    // goes out.
    ASSERT_EQ(j1939_remove_address_claim(node.handle, kAddress), J1939_OK);
    claims = frames_once_quiet(claimed_id(kAddress));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].data, name_bytes(kHighName));
    bus.send(request_id(kAddress, kPeer), {0x00, 0xEE, 0x00});
    claims = frames_once_quiet(claimed_id(kAddress));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].data, name_bytes(kHighName));

    baton.signal("done");
    EXPECT_EQ(other->wait_for(kChildEnds), 0);
}

// Signals "open" only once its channel is up, and claims only on "claim", after the parent's lower
// NAME is in.
TEST(SharedRole, DISABLED_HoldsTheAddressWithAHigherName) {
    const Baton baton = child_baton();
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    SharingNode node(kSharedChannel, 0);
    baton.signal("open");
    ASSERT_TRUE(baton.wait("claim"));
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kHighName), J1939_OK);
    const auto claimed = node.wait_address_result(kAddress);
    // "none" when no result for the address came.
    baton.signal("claimed", claimed ? std::to_string(*claimed) : "none");
    const auto received = node.wait_received(0xEF00, 20);
    // "1" only when the delivered bytes match the pattern the parent sent.
    baton.signal("received", received && received->data == SharingNode::pattern(20) ? "1" : "0");
    ASSERT_TRUE(baton.wait("done"));
}

TEST_F(SharingProcesses, AHigherPriorityNodeTakesTheAddressFromTheGroupWithOneCannotClaim) {
    SharingNode node(kSharedChannel, kBitRate);
    auto other = start("HoldsTheAddressUntilItIsLost");
    ASSERT_TRUE(other);
    ASSERT_TRUE(baton.wait("open"));
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kLowName), J1939_OK);
    ASSERT_EQ(node.wait_address_result(kAddress), 1);
    baton.signal("claim");
    ASSERT_EQ(baton.wait("claimed"), "1");
    bus.drain();

    // A NAME one below kLowName beats the whole group: neither process may keep the address.
    bus.send(claimed_id(kAddress), name_bytes(kLowName - 1));
    // Exactly one Cannot Claim, from the null address, carrying the NAME of the process that
    // acted.
    const auto cannot_claim = frames_once_quiet(claimed_id(254));
    ASSERT_EQ(cannot_claim.size(), 1u);
    EXPECT_EQ(cannot_claim[0].data, name_bytes(kLowName)) << "sent by the process that acted";
    // The second result for the address, 0, tells that it was lost.
    EXPECT_EQ(node.wait_address_result(kAddress, 2), 0);
    EXPECT_EQ(baton.wait("lost"), "0");
    EXPECT_TRUE(frames_within_quiet(claimed_id(kAddress)).empty()) << "nobody defends a lost address";
    EXPECT_EQ(other->wait_for(kChildEnds), 0);
}

TEST(SharedRole, DISABLED_HoldsTheAddressUntilItIsLost) {
    const Baton baton = child_baton();
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    SharingNode node(kSharedChannel, 0);
    baton.signal("open");
    ASSERT_TRUE(baton.wait("claim"));
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kHighName), J1939_OK);
    const auto claimed = node.wait_address_result(kAddress);
    baton.signal("claimed", claimed ? std::to_string(*claimed) : "none");
    const auto lost = node.wait_address_result(kAddress, 2);
    baton.signal("lost", lost ? std::to_string(*lost) : "none");
}

TEST_F(SharingProcesses, OneConnectionModeTransferFromAnAddressAtATime) {
    SharingNode node(kSharedChannel, kBitRate);
    auto other = start("SendsBesideAnotherProcess");
    ASSERT_TRUE(other);
    ASSERT_TRUE(baton.wait("open"));
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kLowName), J1939_OK);
    ASSERT_EQ(node.wait_address_result(kAddress), 1);
    baton.signal("claim");
    ASSERT_EQ(baton.wait("claimed"), "1");

    // Our transfer to the peer waits for its clear to send; meanwhile the other process tries its own.
    constexpr std::uint32_t kTag = 5;
    // Tag 5 lets wait_tx below find this transfer's outcome.
    ASSERT_EQ(node.write(kAddress, kPeer, 20, kTag), J1939_OK);
    const auto rts = bus.receive(tp_cm_id(kPeer, kAddress));
    ASSERT_TRUE(rts);
    EXPECT_EQ(rts->data[0], 0x10);
    baton.signal("sending");
    // The child reports the return codes of its connection-mode and broadcast writes as one pair.
    EXPECT_EQ(baton.wait("tried"), "-6 0") << "connection mode refused, broadcast allowed";

    // Clear to Send for all 3 packets, starting at packet 1.
    bus.send(tp_cm_id(kAddress, kPeer), {0x11, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
    for (int packet = 1; packet <= 3; ++packet) ASSERT_TRUE(bus.receive(tp_dt_id(kPeer, kAddress)));
    // End of message acknowledgement for 20 bytes in 3 packets, after which our transfer is
    // complete.
    bus.send(tp_cm_id(kAddress, kPeer), {0x13, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00});
    ASSERT_EQ(node.wait_tx(kTag), 0u);

    baton.signal("finished");
    EXPECT_EQ(baton.wait("sent"), "0") << "refused after our transfer ended";
    // The child's transfer goes to kPeer + 1, so this is its Request to Send, not ours repeated.
    const auto their_rts = bus.receive(tp_cm_id(kPeer + 1, kAddress));
    ASSERT_TRUE(their_rts);
    EXPECT_EQ(their_rts->data[0], 0x10);
    baton.signal("done");
    EXPECT_EQ(other->wait_for(kChildEnds), 0);
}

TEST(SharedRole, DISABLED_SendsBesideAnotherProcess) {
    const Baton baton = child_baton();
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    SharingNode node(kSharedChannel, 0);
    baton.signal("open");
    ASSERT_TRUE(baton.wait("claim"));
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kHighName), J1939_OK);
    const auto claimed = node.wait_address_result(kAddress);
    baton.signal("claimed", claimed ? std::to_string(*claimed) : "none");
    ASSERT_TRUE(baton.wait("sending"));
    const std::int32_t rts = node.write(kAddress, kPeer + 1, 20);
    // Destination 255 is the global address, so this write is a broadcast and not a
    // connection-mode transfer.
    const std::int32_t bam = node.write(kAddress, 255, 20);
    baton.signal("tried", std::to_string(rts) + " " + std::to_string(bam));
    ASSERT_TRUE(baton.wait("finished"));
    // Only tried once the parent reports its transfer has ended.
    baton.signal("sent", std::to_string(node.write(kAddress, kPeer + 1, 20)));
    ASSERT_TRUE(baton.wait("done"));
}

TEST_F(SharingProcesses, AKilledProcessLeavesNeitherItsAddressNorItsTransferBehind) {
    SharingNode node(kSharedChannel, kBitRate);
    auto other = start("DiesSendingFromTheAddress");
    ASSERT_TRUE(other);
    // The child claims first with kLowName, so it is the process acting for the address when we
    // join with kHighName.
    ASSERT_EQ(baton.wait("claimed"), "1");
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kHighName), J1939_OK);
    ASSERT_EQ(node.wait_address_result(kAddress), 1);
    baton.signal("send");
    ASSERT_TRUE(baton.wait("sending"));
    // The child's transfer from the same address is still open, so ours is turned away.
    EXPECT_EQ(node.write(kAddress, kPeer, 20), J1939_ERR_BUSY);

    other->kill();
    bus.drain();
    // Right after the kill the dead process's transfer no longer blocks one from the same address.
    EXPECT_EQ(node.write(kAddress, kPeer, 20), J1939_OK);
    const auto rts = bus.receive(tp_cm_id(kPeer, kAddress));
    ASSERT_TRUE(rts);
    EXPECT_EQ(rts->data[0], 0x10);
    // The process that is left acts for the address now: it answers requests.
    bus.send(request_id(kAddress, kPeer), {0x00, 0xEE, 0x00});
    const auto claims = frames_once_quiet(claimed_id(kAddress));
    // Several frames may come, so only their NAME is checked: each must be ours, the only holder
    // left.
    ASSERT_FALSE(claims.empty());
    for (const auto& claim : claims) EXPECT_EQ(claim.data, name_bytes(kHighName));
}

TEST(SharedRole, DISABLED_DiesSendingFromTheAddress) {
    const Baton baton = child_baton();
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    SharingNode node(kSharedChannel, 0);
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kLowName), J1939_OK);
    const auto claimed = node.wait_address_result(kAddress);
    baton.signal("claimed", claimed ? std::to_string(*claimed) : "none");
    ASSERT_TRUE(baton.wait("send"));
    ASSERT_EQ(node.write(kAddress, kPeer, 20), J1939_OK);
    baton.signal("sending");
    // Never returns, so the transfer is still open when the parent kills it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(SharingProcesses, SixteenClaimsAcrossProcessesFillTheTable) {
    SharingNode node(kSharedChannel, kBitRate);
    auto other = start("ClaimsEightAddresses");
    ASSERT_TRUE(other);
    // Eight entries from here and eight from the child make 16, enough to fill the table.
    for (std::uint8_t n = 0; n < 8; ++n)
        ASSERT_EQ(j1939_claim_address(node.handle, static_cast<std::uint8_t>(0x10 + n), kLowName + n),
                  J1939_OK);
    // Waiting for all eight of the child's claims, so the table is full before the next claim.
    ASSERT_TRUE(baton.wait("claimed"));
    // A seventeenth claim finds no free entry.
    EXPECT_EQ(j1939_claim_address(node.handle, 0x30, kLowName + 100), J1939_ERR_FAILED);
    ASSERT_EQ(j1939_remove_address_claim(node.handle, 0x10), J1939_OK);
    EXPECT_EQ(j1939_claim_address(node.handle, 0x30, kLowName + 100), J1939_OK) << "a freed entry makes room";
    baton.signal("done");
    EXPECT_EQ(other->wait_for(kChildEnds), 0);
}

// Its addresses 0x20 to 0x27 never meet the parent's 0x10 to 0x17, so every claim takes an entry
// of its own.
TEST(SharedRole, DISABLED_ClaimsEightAddresses) {
    const Baton baton = child_baton();
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    SharingNode node(kSharedChannel, 0);
    for (std::uint8_t n = 0; n < 8; ++n)
        ASSERT_EQ(j1939_claim_address(node.handle, static_cast<std::uint8_t>(0x20 + n), kHighName + n),
                  J1939_OK);
    baton.signal("claimed");
    ASSERT_TRUE(baton.wait("done"));
}

}  // namespace
}  // namespace nembra::test
