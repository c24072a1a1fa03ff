// nembra on the SocketCAN driver against the Linux kernel's own J1939 stack, on vcan0: kernel sockets
// (AF_CAN, CAN_J1939) play the other nodes. Run where vcan0 exists, with NEMBRA_SOCKETCAN_CHANNELS naming
// it as channel 0 (see scripts/socketcan_rig.sh).
#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "nembra.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "vcan0";
constexpr std::int32_t kChannel = 0;
// How long each wait for a bus message or an address callback lasts before the test gives up.
constexpr auto kPatience = 10s;
// Request PGN; the request payload {0x00, 0xEE, 0x00} used below is 0x0EE00, Address Claimed, in
// least-significant-byte-first order.
constexpr std::uint32_t kPgnRequest = 0x0EA00;
constexpr std::uint32_t kPgnAddressClaimed = 0x0EE00;
// Source address of a Cannot Claim, the claim sent by a node that has lost its address.
constexpr std::uint8_t kNullAddress = 0xFE;

// The NAME in bus byte order, least significant byte first: 0x0102030405060708 gives 08 07 06 05
// 04 03 02 01.
Bytes name_bytes(std::uint64_t name) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

// A J1939 socket of the kernel's stack on vcan0.
class KernelNode {
  public:
    struct Message {
        std::uint32_t pgn = 0;
        std::uint8_t source = 0;
        Bytes data;
    };

    // Bound to `address` (J1939_NO_ADDR: none) and, when not J1939_NO_NAME, to the NAME `name`.
    KernelNode(std::uint64_t name, std::uint8_t address) {
        // Failures are reported with EXPECT so the test continues; a failed socket leaves fd_
        // negative, and later calls on it fail and are reported too.
        fd_ = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        int on = 1;
        // Needed for sending to J1939_NO_ADDR, the global destination the tests use.
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0) << std::strerror(errno);
        sockaddr_can local{};
        local.can_family = AF_CAN;
        local.can_ifindex = static_cast<int>(if_nametoindex(kInterface));
        local.can_addr.j1939.name = name;
        local.can_addr.j1939.addr = address;
        // J1939_NO_PGN binds no PGN filter, so receive sees every PGN and filters by itself.
        local.can_addr.j1939.pgn = J1939_NO_PGN;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~KernelNode() {
        if (fd_ >= 0) close(fd_);
    }
    KernelNode(const KernelNode&) = delete;
    KernelNode& operator=(const KernelNode&) = delete;

    void send(std::uint32_t pgn, std::uint8_t destination, const Bytes& data) {
        sockaddr_can peer{};
        peer.can_family = AF_CAN;
        // The destination is given by address alone, with no NAME.
        peer.can_addr.j1939.name = J1939_NO_NAME;
        peer.can_addr.j1939.addr = destination;
        peer.can_addr.j1939.pgn = pgn;
        ssize_t sent =
            sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        EXPECT_EQ(sent, static_cast<ssize_t>(data.size())) << std::strerror(errno);
    }

    // The next message of `pgn` from `source` that arrives before the deadline; others are skipped.
    std::optional<Message> receive(std::uint32_t pgn, std::uint8_t source,
                                   Clock::duration within = kPatience) {
        // The deadline is fixed up front: poll timeouts and messages of other PGNs or sources are
        // skipped without extending the wait.
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The remaining time is rounded down to milliseconds and clamped at zero. A timeout or
            // poll error just loops until the deadline passes.
            if (poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
            Bytes buffer(2048);
            sockaddr_can peer{};
            socklen_t peer_size = sizeof peer;
            // MSG_DONTWAIT because poll has already reported data; a failed read is skipped. The
            // 2048-byte buffer is far larger than a single frame's 8 bytes.
            ssize_t size = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&peer), &peer_size);
            if (size < 0) continue;
            // The peer address carries the sender's PGN and source address. A claim from 0x80 is
            // returned only when asked for PGN 0x0EE00 and source 0x80.
            if (peer.can_addr.j1939.pgn != pgn || peer.can_addr.j1939.addr != source) continue;
            buffer.resize(static_cast<std::size_t>(size));
            return Message{pgn, source, buffer};
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

// A nembra channel on vcan0 with callbacks that record address results.
class NembraNode {
  public:
    NembraNode() {
        const j1939_create_result created = j1939_create_channel(kChannel, 1, 250000);
        EXPECT_EQ(created.status, J1939_OK);
        handle_ = created.handle;
        // This object is the callback context, and only the address callback is set; the other two
        // are null.
        EXPECT_EQ(j1939_register_callbacks(handle_, this, nullptr, nullptr, on_address), J1939_OK);
        EXPECT_EQ(j1939_open_channel(handle_), J1939_OK);
    }
    ~NembraNode() { j1939_destroy_channel(handle_); }
    NembraNode(const NembraNode&) = delete;
    NembraNode& operator=(const NembraNode&) = delete;

    std::uint32_t handle() const { return handle_; }

    // Claims and waits for the result; true when claimed.
    bool claim(std::uint8_t address, std::uint64_t name) {
        EXPECT_EQ(j1939_claim_address(handle_, address, name), J1939_OK);
        auto result = next_address_result(kPatience);
        // Success needs the first result to name the same address with claimed set to 1. A result
        // for another address, or a loss, counts as failure and is consumed either way.
        return result && result->first == address && result->second == 1;
    }
    std::optional<std::pair<std::uint8_t, std::uint8_t>> next_address_result(Clock::duration within) {
        std::unique_lock lock(mutex_);
        // Waits until some result is queued or the wait ends. Results come out oldest first, so a
        // claim and a later loss keep their order.
        if (!changed_.wait_for(lock, within, [&] { return !results_.empty(); })) return std::nullopt;
        auto result = results_.front();
        results_.erase(results_.begin());
        return result;
    }

  private:
    // May run on a thread other than the test's, hence the mutex; it appends address and claimed
    // flag (1 held, 0 lost) and wakes any waiter.
    static void on_address(std::uint32_t, void* context, std::uint8_t address, std::uint8_t claimed) {
        auto* self = static_cast<NembraNode*>(context);
        std::lock_guard lock(self->mutex_);
        self->results_.emplace_back(address, claimed);
        self->changed_.notify_all();
    }

    std::uint32_t handle_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> results_;
};

TEST(KernelJ1939, SeesOurAnswerToARequestForAddressClaimed) {
    constexpr std::uint64_t kName = 0x0102030405060708;
    NembraNode ours;
    // Our claim of 0x80 must be confirmed before the kernel node at 0x20 sends a global request
    // for Address Claimed; our answer must carry our NAME.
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
    // The observer has no address and no NAME, so it only listens. The claimer is bound to the
    // kernel NAME and the address we already hold.
    KernelNode observer(J1939_NO_NAME, J1939_NO_ADDR);
    KernelNode claimer(c.kernel_name, kAddress);
    claimer.send(kPgnAddressClaimed, J1939_NO_ADDR, name_bytes(c.kernel_name));

    // The observer first sees the kernel node's claim, then either our defence from 0x81 or our
    // Cannot Claim from 0xFE.
    auto kernel_claim = observer.receive(kPgnAddressClaimed, kAddress);
    ASSERT_TRUE(kernel_claim) << "the kernel node's claim was not seen on the bus";
    EXPECT_EQ(kernel_claim->data, name_bytes(c.kernel_name));
    // OursWins has 0x1000 below 0x8000000000002000, so we keep the address; KernelWins swaps the
    // two NAMEs, so we yield.
    if (c.our_name < c.kernel_name) {
        // We defend: our claim goes out again, and we keep the address.
        auto defence = observer.receive(kPgnAddressClaimed, kAddress);
        ASSERT_TRUE(defence) << "no defending claim";
        EXPECT_EQ(defence->data, name_bytes(c.our_name));
        // A second with no address result shows that no loss was reported.
        EXPECT_FALSE(ours.next_address_result(1s)) << "our claim changed although our NAME wins";
    } else {
        // We yield: Cannot Claim from the null address, and the application hears of the loss.
        auto cannot_claim = observer.receive(kPgnAddressClaimed, kNullAddress);
        ASSERT_TRUE(cannot_claim) << "no Cannot Claim";
        EXPECT_EQ(cannot_claim->data, name_bytes(c.our_name));
        // The loss arrives as address 0x81 with claimed set to 0.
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
                             // Each case's name field names its test, as in
                             // Cases/KernelContention.TheLowerNameKeepsTheAddress/OursWins.
                             return param_info.param.name;
                         });

}  // namespace
