// nembra on the SocketCAN driver against the Linux kernel's own J1939 stack, on vcan0: kernel sockets
// (AF_CAN, CAN_J1939) play the other nodes. Run where vcan0 exists, with NEMBRA_SOCKETCAN_CHANNELS naming
// it as channel 0 (see scripts/socketcan_rig.sh). Address claiming.
#include <gmock/gmock.h>

#include "j1939_peers.h"

namespace nembra::interop {
namespace {

TEST(KernelJ1939, SeesOurAnswerToARequestForAddressClaimed) {
    constexpr std::uint64_t kName = 0x0102030405060708;
    NembraNode ours;
    ASSERT_TRUE(ours.claim(0x80, kName));
    KernelNode peer(J1939_NO_NAME, 0x20);
    peer.send(kPgnRequest, J1939_NO_ADDR, {0x00, 0xEE, 0x00});
    auto answer = peer.receive(kPgnAddressClaimed, 0x80);
    ASSERT_TRUE(answer) << "no Address Claimed from 0x80 after the request";
    EXPECT_EQ(answer->data, name_bytes(kName));
}

// The kernel node claims the address we hold; the lower NAME keeps it.
struct Contention {
    const char* name;
    std::uint64_t our_name;
    std::uint64_t kernel_name;
};

class KernelContention : public testing::TestWithParam<Contention> {};

TEST_P(KernelContention, TheLowerNameKeepsTheAddress) {
    const Contention& c = GetParam();
    constexpr std::uint8_t kAddress = 0x81;
    NembraNode ours;
    ASSERT_TRUE(ours.claim(kAddress, c.our_name));
    KernelNode observer(J1939_NO_NAME, J1939_NO_ADDR);
    KernelNode claimer(c.kernel_name, kAddress);
    claimer.send(kPgnAddressClaimed, J1939_NO_ADDR, name_bytes(c.kernel_name));

    if (c.our_name < c.kernel_name) {
        // We defend: our claim goes out again, and we keep the address. The observer may be handed our
        // defence before the claim it answers (seen in the emulated guest), so the two are taken in
        // either order.
        std::vector<Bytes> claims;
        for (int i = 0; i < 2; ++i) {
            auto claim = observer.receive(kPgnAddressClaimed, kAddress);
            ASSERT_TRUE(claim) << "only " << i << " claims for the address seen on the bus";
            claims.push_back(claim->data);
        }
        EXPECT_THAT(claims, testing::UnorderedElementsAre(name_bytes(c.kernel_name), name_bytes(c.our_name)));
        EXPECT_FALSE(ours.next_address_result(1s)) << "our claim changed although our NAME wins";
    } else {
        auto kernel_claim = observer.receive(kPgnAddressClaimed, kAddress);
        ASSERT_TRUE(kernel_claim) << "the kernel node's claim was not seen on the bus";
        EXPECT_EQ(kernel_claim->data, name_bytes(c.kernel_name));
        // We yield: Cannot Claim from the null address, and the application hears of the loss.
        auto cannot_claim = observer.receive(kPgnAddressClaimed, kNullAddress);
        ASSERT_TRUE(cannot_claim) << "no Cannot Claim";
        EXPECT_EQ(cannot_claim->data, name_bytes(c.our_name));
        auto lost = ours.next_address_result(kPatience);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->first, kAddress);
        EXPECT_EQ(lost->second, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelContention,
                         testing::Values(Contention{"OursWins", 0x0000000000001000, 0x8000000000002000},
                                         Contention{"KernelWins", 0x8000000000002000, 0x0000000000001000}),
                         [](const testing::TestParamInfo<Contention>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace
}  // namespace nembra::interop
