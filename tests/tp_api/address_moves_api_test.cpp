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
constexpr std::uint64_t kArbitraryAddressCapable = 1ull << 63;

Bytes commanded_address(std::uint64_t name, std::uint8_t address) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    bytes.push_back(address);
    return bytes;
}

// Waits until the recorder's address calls include `count` of them, with a longer patience than usual.
std::vector<Recorder::Address> wait_addresses(Recorder& recorder, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto calls = recorder.wait_addresses(count);
    while (calls.size() < count && std::chrono::steady_clock::now() < deadline)
        calls = recorder.wait_addresses(count);
    return calls;
}

// Three channels with callbacks, destroyed at the end whatever happened.
class AddressMoves : public ::testing::Test {
  protected:
    void TearDown() override {
        for (std::uint32_t handle : handles) EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }

    Recorder recorders[3];
    const std::uint32_t handles[3] = {create(kChannel), create(kOtherChannel), create(3)};
};

TEST_F(AddressMoves, CommandedChannelMovesAndTheBusSeesItsNewClaim) {
    constexpr std::uint64_t kName = 0x00A0000000000020ull;
    TestNode watcher{kRawChannel};
    Recorder &recorder_a = recorders[0], &recorder_b = recorders[1];
    const std::uint32_t a = handles[0], b = handles[1];
    ASSERT_EQ(j1939_set_channel_option(a, kAcceptCommandedAddress, 1), J1939_OK);
    ASSERT_EQ(j1939_get_channel_option(a, kAcceptCommandedAddress).value, 1u);
    ASSERT_EQ(recorder_a.open_on(a), J1939_OK);
    ASSERT_EQ(recorder_b.open_on(b), J1939_OK);
    ASSERT_EQ(j1939_claim_address(a, 0x20, kName), J1939_OK);
    ASSERT_EQ(j1939_claim_address(b, 0x30, 0x00A0000000000030ull), J1939_OK);
    ASSERT_EQ(recorder_a.wait_addresses(1).size(), 1u);
    ASSERT_EQ(recorder_b.wait_addresses(1).size(), 1u);

    // A command for another NAME changes nothing; then one for A's NAME, by BAM.
    ASSERT_EQ(j1939_write(b, message(0xFED8, 6, 0x30, 0xFF, commanded_address(kName + 1, 0x44))), J1939_OK);
    ASSERT_EQ(j1939_write(b, message(0xFED8, 6, 0x30, 0xFF, commanded_address(kName, 0x45))), J1939_OK);
    const auto claim = watcher.receive(0x18EEFF45u);
    ASSERT_TRUE(claim) << "A claims its new address on the bus";
    const Bytes name_bytes = commanded_address(kName, 0);
    EXPECT_EQ(claim->data, Bytes(name_bytes.begin(), name_bytes.begin() + 8));
    const auto calls = wait_addresses(recorder_a, 3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].address, 0x20);
    EXPECT_EQ(calls[1].claimed, 0) << "the old address is given up";
    EXPECT_EQ(calls[2].address, 0x45);
    EXPECT_EQ(calls[2].claimed, 1);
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
    EXPECT_TRUE(held.contains(0x80)) << "the lowest NAME keeps the address";
    for (std::uint8_t address : held) {
        if (address != 0x80) {
            EXPECT_GE(address, 128);
            EXPECT_LE(address, 247);
        }
    }
}

}  // namespace
}  // namespace nembra::test
