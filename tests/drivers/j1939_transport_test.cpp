// nembra on the SocketCAN driver against the Linux kernel's J1939 stack on vcan0: 1785-byte messages both
// ways by RTS/CTS and by BAM, 100 kB both ways by the extended transport protocol, and an abort from the
// kernel in the middle of our transfer.
#include <linux/can/raw.h>

#include "j1939_peers.h"

namespace nembra::interop {
namespace {

constexpr std::uint32_t kPgnProprietaryA = 0x0EF00;  // destination-specific
constexpr std::uint32_t kPgnProprietaryB = 0x0FF42;  // broadcast
constexpr std::size_t kLongest = 1785;
// A broadcast paces its 255 data frames at 50 ms or more: nearly 13 s for the longest message.
constexpr auto kBamPatience = 40s;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// Claims `address` for a NAME derived from it and waits until it is ours.
void claim(NembraNode& node, std::uint8_t address) {
    ASSERT_TRUE(node.claim(address, 0x00A0000000000000ull | address)) << "could not claim " << int(address);
}

TEST(KernelTransport, KernelSendsUsLongMessagesByRtsCtsAndByBam) {
    constexpr std::uint8_t kOurs = 0x90;
    constexpr std::uint8_t kKernel = 0x30;
    NembraNode ours;
    claim(ours, kOurs);
    KernelNode peer(J1939_NO_NAME, kKernel);

    const Bytes direct = pattern(kLongest, 1);
    peer.send(kPgnProprietaryA, kOurs, direct);
    auto got = ours.next_message(kPgnProprietaryA);
    ASSERT_TRUE(got) << "the RTS/CTS transfer from the kernel did not arrive";
    EXPECT_EQ(got->source, kKernel);
    EXPECT_EQ(got->destination, kOurs);
    EXPECT_EQ(got->data, direct);

    const Bytes broadcast = pattern(kLongest, 2);
    peer.send(kPgnProprietaryB, J1939_NO_ADDR, broadcast);
    got = ours.next_message(kPgnProprietaryB, kBamPatience);
    ASSERT_TRUE(got) << "the BAM transfer from the kernel did not arrive";
    EXPECT_EQ(got->source, kKernel);
    EXPECT_EQ(got->data, broadcast);
}

TEST(KernelTransport, KernelReceivesOurLongMessagesByRtsCtsAndByBam) {
    constexpr std::uint8_t kOurs = 0x91;
    constexpr std::uint8_t kKernel = 0x31;
    NembraNode ours;
    claim(ours, kOurs);
    KernelNode peer(J1939_NO_NAME, kKernel);

    const Bytes direct = pattern(kLongest, 3);
    ASSERT_EQ(ours.write(kPgnProprietaryA, kOurs, kKernel, direct, 11), J1939_OK);
    auto got = peer.receive(kPgnProprietaryA, kOurs);
    ASSERT_TRUE(got) << "the kernel did not receive our RTS/CTS transfer";
    EXPECT_EQ(got->data, direct);
    EXPECT_EQ(ours.tx_outcome(11), 0u);

    const Bytes broadcast = pattern(kLongest, 4);
    ASSERT_EQ(ours.write(kPgnProprietaryB, kOurs, J1939_NO_ADDR, broadcast, 12), J1939_OK);
    got = peer.receive(kPgnProprietaryB, kOurs, kBamPatience);
    ASSERT_TRUE(got) << "the kernel did not receive our BAM transfer";
    EXPECT_EQ(got->data, broadcast);
    EXPECT_EQ(ours.tx_outcome(12, kBamPatience), 0u);
}

// The kernel sends messages of more than 1785 bytes to one destination by the extended transport protocol.
TEST(KernelTransport, HundredKilobytesBothWaysByTheExtendedTransportProtocol) {
    constexpr std::uint8_t kOurs = 0x93;
    constexpr std::uint8_t kKernel = 0x33;
    constexpr std::size_t kSize = 100000;
    constexpr auto kEtpPatience = 120s;
    NembraNode ours;
    ASSERT_EQ(j1939_set_channel_option(ours.handle(), J1939_OPTION_MAX_MESSAGE_SIZE, 2 * kSize), J1939_OK);
    claim(ours, kOurs);
    KernelNode peer(J1939_NO_NAME, kKernel);

    const Bytes to_us = pattern(kSize, 6);
    peer.send(kPgnProprietaryA, kOurs, to_us);
    const auto got = ours.next_message(kPgnProprietaryA, kEtpPatience);
    ASSERT_TRUE(got) << "the extended transfer from the kernel did not arrive";
    EXPECT_EQ(got->source, kKernel);
    EXPECT_EQ(got->destination, kOurs);
    EXPECT_TRUE(got->data == to_us) << "the bytes differ";

    const Bytes to_kernel = pattern(kSize, 7);
    ASSERT_EQ(ours.write(kPgnProprietaryA, kOurs, kKernel, to_kernel, 31), J1939_OK);
    const auto taken = peer.receive(kPgnProprietaryA, kOurs, kEtpPatience);
    ASSERT_TRUE(taken) << "the kernel did not receive our extended transfer";
    EXPECT_TRUE(taken->data == to_kernel) << "the bytes differ";
    EXPECT_EQ(ours.tx_outcome(31, kEtpPatience), 0u);
}

// A CAN_RAW socket on vcan0 that watches the bus and can put frames on it.
class RawSocket {
  public:
    RawSocket() {
        fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_can local{};
        local.can_family = AF_CAN;
        local.can_ifindex = static_cast<int>(if_nametoindex(kInterface));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~RawSocket() {
        if (fd_ >= 0) close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send(std::uint32_t id, const Bytes& data) {
        can_frame frame{};
        frame.can_id = id | CAN_EFF_FLAG;
        frame.len = static_cast<std::uint8_t>(data.size());
        std::memcpy(frame.data, data.data(), data.size());
        EXPECT_EQ(write(fd_, &frame, sizeof frame), static_cast<ssize_t>(sizeof frame))
            << std::strerror(errno);
    }
    // The next extended frame for which `match` holds.
    template <class Match>
    std::optional<can_frame> next(Match match, Clock::duration within = kPatience) {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
            can_frame frame{};
            if (read(fd_, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) continue;
            if ((frame.can_id & CAN_EFF_FLAG) && match(frame)) return frame;
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

constexpr std::uint32_t tp_cm_id(std::uint8_t destination, std::uint8_t source) {
    return 0x1CEC0000u | static_cast<std::uint32_t>(destination) << 8 | source;
}

TEST(KernelTransport, AnAbortFromTheKernelEndsOurTransferAtOnce) {
    constexpr std::uint8_t kOurs = 0x92;
    constexpr std::uint8_t kKernel = 0x32;
    NembraNode ours;
    claim(ours, kOurs);
    KernelNode peer(J1939_NO_NAME, kKernel);
    RawSocket bus;

    ASSERT_EQ(ours.write(kPgnProprietaryA, kOurs, kKernel, pattern(kLongest, 5), 21), J1939_OK);
    auto is_cm = [](std::uint8_t destination, std::uint8_t source, std::uint8_t control) {
        return [=](const can_frame& frame) {
            return (frame.can_id & CAN_EFF_MASK & 0x03FFFFFF) ==
                       (tp_cm_id(destination, source) & 0x03FFFFFF) &&
                   frame.len == 8 && frame.data[0] == control;
        };
    };
    ASSERT_TRUE(bus.next(is_cm(kOurs, kKernel, 0x11))) << "the kernel sent no CTS";
    // A second RTS on the same connection, in our name: the kernel gives up the session and aborts it.
    bus.send(tp_cm_id(kKernel, kOurs), {0x10, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
    auto abort = bus.next(is_cm(kOurs, kKernel, 0xFF));
    ASSERT_TRUE(abort) << "the kernel sent no abort";
    const auto aborted_at = Clock::now();
    EXPECT_EQ(abort->data[2], 0xFF) << "role byte";

    // Without the abort our transfer would end only at a timeout (750 ms and more).
    auto outcome = ours.tx_outcome(21, 5s);
    const auto reacted = Clock::now() - aborted_at;
    ASSERT_TRUE(outcome) << "the transfer never ended";
    EXPECT_EQ(*outcome, 1u);
    EXPECT_LT(reacted, 600ms);
}

// The kernel aborts its RTS/CTS transfer to us: here because the receiver (we, in the frames a raw socket
// puts on the bus in our name) asks for what it cannot send or for the first packets again. Our reception
// ends with a receive error at once, and nothing of it, no CTS above all, follows the kernel's Abort on the
// bus.
TEST(KernelTransport, AfterTheKernelAbortsItsTransferToUsNothingOfOursFollows) {
    constexpr std::uint8_t kOurs = 0x93;
    constexpr std::uint8_t kKernel = 0x33;
    NembraNode ours;
    claim(ours, kOurs);
    KernelNode peer(J1939_NO_NAME, kKernel);
    RawSocket bus;

    // Windows of two packets: the kernel waits for a CTS every other packet.
    ASSERT_EQ(j1939_set_channel_option(ours.handle(), J1939_OPTION_TP_MAX_PACKETS_CTS, 2), J1939_OK);
    peer.send(kPgnProprietaryA, kOurs, pattern(kLongest, 6));
    const auto ours_to_kernel = [](std::uint8_t control) {
        return [control](const can_frame& frame) {
            return (frame.can_id & 0x03FFFFFF) == (tp_cm_id(kKernel, kOurs) & 0x03FFFFFF) && frame.len == 8 &&
                   (control == 0 || frame.data[0] == control);
        };
    };
    ASSERT_TRUE(bus.next(ours_to_kernel(0x11))) << "we sent no CTS";
    const auto kernel_abort = [](const can_frame& frame) {
        return (frame.can_id & 0x03FFFFFF) == (tp_cm_id(kOurs, kKernel) & 0x03FFFFFF) && frame.len == 8 &&
               frame.data[0] == 0xFF;
    };
    // Requests the kernel cannot follow (packet 0) and requests for the first packets again, in turn.
    std::optional<can_frame> abort;
    for (int request = 0; request < 16 && !abort; ++request) {
        const std::uint8_t next = request % 2 == 0 ? 0 : 1;
        bus.send(tp_cm_id(kKernel, kOurs), {0x11, 2, next, 0xFF, 0xFF, 0x00, 0xEF, 0x00});
        abort = bus.next(kernel_abort, 200ms);
    }
    ASSERT_TRUE(abort) << "the kernel did not abort its transfer";
    const auto aborted_at = Clock::now();
    EXPECT_TRUE(ours.next_receive_error(5s)) << "the application heard nothing of the aborted reception";
    EXPECT_LT(Clock::now() - aborted_at, 600ms);
    // One CTS of ours may cross the Abort on the wire: it answers packets that came before the Abort and was
    // written before our receive thread took the Abort in. Nothing more may follow: within longer than any
    // of the transfer's timeouts, a session still going would send another CTS, an EOMA or an Abort.
    auto after = bus.next(ours_to_kernel(0), 1500ms);
    if (after && after->data[0] == 0x11) after = bus.next(ours_to_kernel(0), 1500ms);
    EXPECT_FALSE(after) << "frame " << std::hex << int(after ? after->data[0] : 0)
                        << " of ours after the kernel's Abort";
    EXPECT_FALSE(ours.next_message(kPgnProprietaryA, 0s)) << "the aborted message was delivered";
}

}  // namespace
}  // namespace nembra::interop
