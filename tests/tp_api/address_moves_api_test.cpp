// Claims that move, through the C interface on the virtual bus: a Commanded Address sent by another
// channel's j1939_write, and self-configuring NAMEs that find free addresses after losing one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "api_fixture.h"

namespace nembra::test {
namespace {

constexpr std::uint32_t kAcceptCommandedAddress = J1939_OPTION_ACCEPT_COMMANDED_ADDRESS;
constexpr std::uint32_t kSelfConfiguringAddress = J1939_OPTION_SELF_CONFIGURING_ADDRESS;
// Bit 63 is the top bit of the 64-bit NAME, which J1939 defines as the Arbitrary Address Capable
// flag; the second test ORs it into each NAME.
constexpr std::uint64_t kArbitraryAddressCapable = 1ull << 63;

// Builds a 9-byte Commanded Address payload: the NAME least significant byte first, then the new
// address. For 0x00A0000000000020 and 0x45 that is 20 00 00 00 00 00 A0 00 45. Nine bytes is one
// more than a single frame holds, so the write goes by transport.
Bytes commanded_address(std::uint64_t name, std::uint8_t address) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    bytes.push_back(address);
    return bytes;
}

// Waits until the recorder's address calls include `count` of them, with a longer patience than usual.
std::vector<Recorder::Address> wait_addresses(Recorder& recorder, std::size_t count) {
    // A single recorder wait can return fewer than `count` calls, so it is repeated until the
    // 30-second deadline. The caller must check the size, because the result can still be short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto calls = recorder.wait_addresses(count);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline)
        calls = recorder.wait_addresses(count);
    return calls;
}

// A program that polls learns where a NAME's claim went by asking.
void expect_claimed_address(std::uint32_t handle, std::uint64_t name, std::uint8_t address) {
    // Claimed is 1 only once the claim window has passed; the status alone does not prove the
    // address is held.
    const j1939_address_result result = j1939_get_claimed_address(handle, name);
    EXPECT_EQ(result.status, J1939_OK);
    EXPECT_EQ(result.address, address);
    EXPECT_EQ(result.claimed, 1);
}

// Three channels with callbacks, destroyed at the end whatever happened.
class AddressMoves : public ::testing::Test {
  protected:
    // Every handle was created by the member initializer, so each one is destroyed here, even
    // after a failed ASSERT.
    void TearDown() override {
        for (std::uint32_t handle : handles) EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }

    Recorder recorders[3];
    // Handles are created when the fixture is constructed, before the test body runs; options must
    // still be set before open_on.
    const std::uint32_t handles[3] = {create(kChannel), create(kOtherChannel), create(3)};
};

TEST_F(AddressMoves, CommandedChannelMovesAndTheBusSeesItsNewClaim) {
    constexpr std::uint64_t kName = 0x00A0000000000020ull;
    TestNode watcher{kRawChannel};
    Recorder &recorder_a = recorders[0], &recorder_b = recorders[1];
    const std::uint32_t a = handles[0], b = handles[1];
    // The option is set before the channel opens, and read back to prove it stuck.
    ASSERT_EQ(j1939_set_channel_option(a, kAcceptCommandedAddress, 1), J1939_OK);
    ASSERT_EQ(j1939_get_channel_option(a, kAcceptCommandedAddress).value, 1u);
    ASSERT_EQ(recorder_a.open_on(a), J1939_OK);
    ASSERT_EQ(recorder_b.open_on(b), J1939_OK);
    ASSERT_EQ(j1939_claim_address(a, 0x20, kName), J1939_OK);
    ASSERT_EQ(j1939_claim_address(b, 0x30, 0x00A0000000000030ull), J1939_OK);
    // Both first address calls must arrive before any command is sent, so that neither claim is
    // still inside its window.
    ASSERT_EQ(recorder_a.wait_addresses(1).size(), 1u);
    ASSERT_EQ(recorder_b.wait_addresses(1).size(), 1u);
    expect_claimed_address(a, kName, 0x20);

    // A command for another NAME changes nothing; then one for A's NAME, by BAM.
    ASSERT_EQ(j1939_write(b, message(0xFED8, 6, 0x30, 0xFF, commanded_address(kName + 1, 0x44))), J1939_OK);
    // PGN 0xFED8 is J1939's Commanded Address, sent to 0xFF. The earlier command names kName + 1,
    // which no channel holds.
    ASSERT_EQ(j1939_write(b, message(0xFED8, 6, 0x30, 0xFF, commanded_address(kName, 0x45))), J1939_OK);
    // 0x18EEFF45 is priority 6, PGN 0xEE00 (Address Claimed), destination 0xFF, source 0x45: A's
    // claim from its new address.
    const auto claim = watcher.receive(0x18EEFF45u);
    ASSERT_TRUE(claim) << "A claims its new address on the bus";
    // An Address Claimed frame carries the NAME in the same byte order as the command, so the
    // first 8 bytes serve as the expected data; the trailing 0 is dropped.
    const Bytes name_bytes = commanded_address(kName, 0);
    EXPECT_EQ(claim->data, Bytes(name_bytes.begin(), name_bytes.begin() + 8));
    // The expected address calls are the first claim of 0x20, the release of 0x20 (claimed 0), and
    // the claim of 0x45.
    const auto calls = wait_addresses(recorder_a, 3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].address, 0x20);
    EXPECT_EQ(calls[1].claimed, 0) << "the old address is given up";
    EXPECT_EQ(calls[2].address, 0x45);
    EXPECT_EQ(calls[2].claimed, 1);
    expect_claimed_address(a, kName, 0x45);
    // A 300 ms silence shows the command for kName + 1 moved nobody.
    EXPECT_FALSE(watcher.receive(0x18EEFF44u, std::chrono::milliseconds(300))) << "nobody took 0x44";
}

TEST_F(AddressMoves, ThreeSelfConfiguringNamesAtOneAddressEndOnThreeAddresses) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(j1939_set_channel_option(handles[i], kSelfConfiguringAddress, 1), J1939_OK);
        ASSERT_EQ(recorders[i].open_on(handles[i]), J1939_OK);
    }
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t name =
            kArbitraryAddressCapable | (0x00A0000000000100ull + static_cast<unsigned>(i));
        ASSERT_EQ(j1939_claim_address(handles[i], 0x80, name), J1939_OK);
    }
    // Each ends holding one address once its latest address call says claimed; a few claim windows suffice.
    std::set<std::uint8_t> held;
    for (Recorder& recorder : recorders) {
        // Waits for one address call, then for one more than the count seen each time the latest
        // call is not a claim. For example, calls [0x80 lost] set count to 2, and the loop waits
        // for the next call.
        for (std::size_t count = 1;;) {
            const auto calls = wait_addresses(recorder, count);
            ASSERT_GE(calls.size(), count) << "no address held in time";
            if (calls.back().claimed == 1) {
                held.insert(calls.back().address);
                break;
            }
            count = calls.size() + 1;
        }
    }
    EXPECT_EQ(held.size(), 3u) << "three distinct addresses";
    std::set<std::uint8_t> asked;
    for (int i = 0; i < 3; ++i) {
        const j1939_address_result result = j1939_get_claimed_address(
            handles[i], kArbitraryAddressCapable | (0x00A0000000000100ull + static_cast<unsigned>(i)));
        EXPECT_EQ(result.status, J1939_OK);
        EXPECT_EQ(result.claimed, 1);
        asked.insert(result.address);
    }
    EXPECT_EQ(asked, held) << "what the address calls said is what the channels answer";
    // The NAME ending in 0x100 has the lowest value, so it wins 0x80. The other two must land in
    // 128 to 247.
    EXPECT_TRUE(held.contains(0x80)) << "the lowest NAME keeps the address";
    for (std::uint8_t address : held) {
        if (address != 0x80) {
            EXPECT_GE(address, 128);
            EXPECT_LE(address, 247);
        }
    }
}

TEST_F(AddressMoves, AskingForTheAddressOfANameThatHoldsNone) {
    constexpr std::uint64_t kName = 0x00A0000000000050ull;
    const std::uint32_t a = handles[0], b = handles[1];
    // A channel that is created but not yet opened answers FAILED, and an unknown handle answers
    // ERR_HANDLE.
    EXPECT_EQ(j1939_get_claimed_address(a, kName).status, J1939_ERR_FAILED) << "channel not open";
    EXPECT_EQ(j1939_get_claimed_address(0xFFFF'FFF0u, kName).status, J1939_ERR_HANDLE);
    ASSERT_EQ(recorders[0].open_on(a), J1939_OK);
    ASSERT_EQ(recorders[1].open_on(b), J1939_OK);
    // ADDRESS_LOST is also the answer for a NAME that never claimed.
    EXPECT_EQ(j1939_get_claimed_address(a, kName).status, J1939_ERR_ADDRESS_LOST) << "never claimed";

    // Inside the claim window the address is reported, not yet held.
    ASSERT_EQ(j1939_claim_address(a, 0x50, kName), J1939_OK);
    const j1939_address_result pending = j1939_get_claimed_address(a, kName);
    // wait_addresses(0) returns the calls so far without waiting. The pending answer is checked
    // only if the claim has not finished.
    if (recorders[0].wait_addresses(0).empty()) {  // the window may have passed on a slow machine
        EXPECT_EQ(pending.status, J1939_OK);
        EXPECT_EQ(pending.address, 0x50);
    }
    ASSERT_EQ(recorders[0].wait_addresses(1).size(), 1u);
    expect_claimed_address(a, kName, 0x50);
    EXPECT_EQ(j1939_get_claimed_address(b, kName).status, J1939_ERR_ADDRESS_LOST)
        << "another channel's claim";

    // A higher-priority NAME takes the address: the loser holds none (self-configuring is off).
    ASSERT_EQ(j1939_claim_address(b, 0x50, kName - 1), J1939_OK);
    ASSERT_EQ(recorders[1].wait_addresses(1).size(), 1u);
    // Polls for up to 10 s. Each pass waits for one more address call on A than it has seen, since
    // A learns of its loss through that call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (j1939_get_claimed_address(a, kName).status == J1939_OK &&
           std::chrono::steady_clock::now() < deadline)
        recorders[0].wait_addresses(recorders[0].wait_addresses(0).size() + 1);
    EXPECT_EQ(j1939_get_claimed_address(a, kName).status, J1939_ERR_ADDRESS_LOST) << "lost";
    expect_claimed_address(b, kName - 1, 0x50);

    // Withdrawn: none.
    ASSERT_EQ(j1939_remove_address_claim(b, 0x50), J1939_OK);
    // After removal, the NAME that held 0x50 reports no address.
    EXPECT_EQ(j1939_get_claimed_address(b, kName - 1).status, J1939_ERR_ADDRESS_LOST) << "withdrawn";
}

}  // namespace
}  // namespace nembra::test
