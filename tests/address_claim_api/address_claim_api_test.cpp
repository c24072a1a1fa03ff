// Address claiming through the C interface, with nodes on one virtual CAN bus: nembra channels that claim,
// and a raw driver handle that watches the bus (with the driver's timestamps) and plays other nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "nembra.h"
#include "test_node.h"

namespace nembra::test {
namespace {

// The CAN channel of the raw node that watches the bus and plays other nodes.
constexpr std::int32_t kBusChannel = 7;

using namespace std::chrono_literals;

// How long the tests watch the bus to see that something does not happen: beyond the longest response
// delay (153 ms) with room for a slow machine.
constexpr std::uint32_t kQuietMs = 600;

constexpr std::int32_t kBitRate = 250000;
constexpr std::uint64_t kName = 0x0102030405060708;
constexpr std::uint8_t kAddress = 0x80;

constexpr std::uint32_t request_id(std::uint8_t destination, std::uint8_t source) {
    return 0x18EA0000u | static_cast<std::uint32_t>(destination) << 8 | source;
}
constexpr std::uint32_t claimed_id(std::uint8_t source) {
    return 0x18EEFF00u | source;
}

Bytes name_bytes(std::uint64_t name) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

// The delay with which a node answers for a NAME and address: 32-bit FNV-1a over the NAME's bytes, low
// byte first, then the address, modulo 154 milliseconds.
std::uint32_t response_delay(std::uint64_t name, std::uint8_t address) {
    Bytes bytes = name_bytes(name);
    bytes.push_back(address);
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 16777619u;
    return hash % 154;
}

// A nembra channel on a CAN channel of the bus. With callbacks it records the address results (with the
// driver's time of the call) and every received message; without, it is read with j1939_read.
class Node {
  public:
    struct AddressCall {
        std::uint8_t address;
        std::uint8_t claimed;
        std::uint32_t driver_time;
        SteadyClock::time_point time;
    };
    struct Received {
        j1939_id id;
        Bytes data;
    };

    Node(const RawNode& clock, std::int32_t can_channel, bool callbacks = true) : clock_(clock) {
        const j1939_create_result created = j1939_create_channel(can_channel, 1, kBitRate);
        EXPECT_EQ(created.status, J1939_OK);
        handle = created.handle;
        if (callbacks) {
            EXPECT_EQ(j1939_register_callbacks(handle, this, on_rx, nullptr, on_address), J1939_OK);
        }
        EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
    }
    ~Node() { j1939_destroy_channel(handle); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The address results so far, once there are `count` of them (fewer when kPatience ran out).
    std::vector<AddressCall> wait_address_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return address_calls_.size() >= count; });
        return address_calls_;
    }
    std::vector<AddressCall> address_calls() {
        std::lock_guard lock(mutex_);
        return address_calls_;
    }
    // The first received message that `match` accepts, waiting up to kPatience.
    template <class Match>
    std::optional<Received> wait_received(Match match) {
        std::unique_lock lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, kPatience, [&] {
            for (const Received& message : received_) {
                if (match(message)) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Claims `address` and waits for the result; true when it was claimed.
    bool claim(std::uint8_t address, std::uint64_t name) {
        const std::size_t before = address_calls().size();
        if (j1939_claim_address(handle, address, name) != J1939_OK) return false;
        const auto calls = wait_address_calls(before + 1);
        return calls.size() > before && calls[before].address == address && calls[before].claimed == 1;
    }

    std::uint32_t handle = 0;

  private:
    static void on_address(uint32_t, void* context, uint8_t address, uint8_t claimed) {
        auto* self = static_cast<Node*>(context);
        const AddressCall call{address, claimed, self->clock_.now(), SteadyClock::now()};
        {
            std::lock_guard lock(self->mutex_);
            self->address_calls_.push_back(call);
        }
        self->changed_.notify_all();
    }
    static void on_rx(uint32_t, void* context, j1939_id id, uint64_t, const uint8_t* data, uint32_t length,
                      uint32_t error) {
        if (error) return;
        auto* self = static_cast<Node*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(Received{id, data ? Bytes(data, data + length) : Bytes()});
        }
        self->changed_.notify_all();
    }

    const RawNode& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AddressCall> address_calls_;
    std::vector<Received> received_;
};

TEST(AddressClaimApi, RefusesInvalidAndDuplicateClaimsAndClosedChannels) {
    TestNode bus{kBusChannel};
    const j1939_create_result closed = j1939_create_channel(1, 1, kBitRate);
    ASSERT_EQ(closed.status, J1939_OK);
    EXPECT_EQ(j1939_claim_address(closed.handle, kAddress, kName), J1939_ERR_FAILED);
    EXPECT_EQ(j1939_remove_address_claim(closed.handle, kAddress), J1939_ERR_FAILED);
    EXPECT_EQ(j1939_destroy_channel(closed.handle), J1939_OK);
    EXPECT_EQ(j1939_claim_address(closed.handle, kAddress, kName), J1939_ERR_HANDLE);

    Node node(bus, 0);
    EXPECT_EQ(j1939_claim_address(node.handle, 254, kName), J1939_ERR_FAILED);
    EXPECT_EQ(j1939_claim_address(node.handle, 255, kName), J1939_ERR_FAILED);
    EXPECT_EQ(j1939_claim_address(node.handle, kAddress, kName), J1939_OK);
    EXPECT_EQ(j1939_claim_address(node.handle, kAddress, kName + 1), J1939_ERR_FAILED);
    EXPECT_EQ(j1939_remove_address_claim(node.handle, 0x81), J1939_ERR_FAILED);
}

TEST(AddressClaimApi, UncontestedClaimCompletesTheWindowAfterItsFrame) {
    TestNode bus{kBusChannel};
    Node node(bus, 0);
    const auto called = SteadyClock::now();
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, kName), J1939_OK);

    const auto frame = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->id, 0x18EEFF80u);
    EXPECT_EQ(frame->data, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

    const auto calls = node.wait_address_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, kAddress);
    EXPECT_EQ(calls[0].claimed, 1);
    // The window counts from the frame on the bus: never shorter than 250 ms on the application's clock
    // from the call, nor on the bus's clock from the frame.
    EXPECT_GE(calls[0].time - called, 250ms);
    EXPECT_GE(calls[0].driver_time - frame->time, 250u);
    EXPECT_LT(calls[0].driver_time - frame->time, 250u + 5000u);
}

TEST(AddressClaimApi, ContenderWithHigherPriorityTakesAHeldAddress) {
    TestNode bus{kBusChannel};
    Node holder(bus, 0);
    Node contender(bus, 1);
    ASSERT_TRUE(holder.claim(kAddress, kName));
    bus.drain();

    ASSERT_EQ(j1939_claim_address(contender.handle, kAddress, kName - 1), J1939_OK);
    const auto claim = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->data, name_bytes(kName - 1));

    // The former holder says it cannot claim, after its response delay.
    const auto cannot_claim = bus.receive(claimed_id(254));
    ASSERT_TRUE(cannot_claim.has_value());
    EXPECT_EQ(cannot_claim->data, name_bytes(kName));
    EXPECT_GE(cannot_claim->time - claim->time + 1, response_delay(kName, kAddress));

    const auto lost = holder.wait_address_calls(2);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[1].address, kAddress);
    EXPECT_EQ(lost[1].claimed, 0);
    const auto won = contender.wait_address_calls(1);
    ASSERT_EQ(won.size(), 1u);
    EXPECT_EQ(won[0].claimed, 1);

    // Asked for its address, the loser answers with Cannot Claim; the winner with its own address.
    const std::uint32_t asked = bus.send(request_id(255, 0x33), {0x00, 0xEE, 0x00});
    const auto winner_answer = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(winner_answer.has_value());
    EXPECT_EQ(winner_answer->data, name_bytes(kName - 1));
    const auto loser_answer = bus.receive(claimed_id(254));
    ASSERT_TRUE(loser_answer.has_value());
    EXPECT_EQ(loser_answer->data, name_bytes(kName));
    EXPECT_GE(loser_answer->time - asked + 1, response_delay(kName, kAddress));
}

TEST(AddressClaimApi, PollingClientLearnsOfALostClaimFromRead) {
    TestNode bus{kBusChannel};
    Node claimant(bus, 0, /*callbacks=*/false);
    ASSERT_EQ(j1939_claim_address(claimant.handle, kAddress, kName), J1939_OK);
    ASSERT_TRUE(bus.receive(claimed_id(kAddress)).has_value());
    bus.send(claimed_id(kAddress), name_bytes(kName - 1));

    // The contender's frame is delivered first, then the lost claim.
    std::uint8_t buffer[8];
    j1939_read_result read = j1939_read(claimant.handle, buffer, sizeof buffer, 20000);
    while (read.status == J1939_OK) read = j1939_read(claimant.handle, buffer, sizeof buffer, 20000);
    EXPECT_EQ(read.status, J1939_ERR_ADDRESS_LOST);
    EXPECT_EQ(read.length, 0u);
    // A claim lost inside its window is not moved to another address either: the node says it cannot claim.
    const auto cannot_claim = bus.receive(claimed_id(254));
    ASSERT_TRUE(cannot_claim.has_value());
    EXPECT_EQ(cannot_claim->data, name_bytes(kName));
}

TEST(AddressClaimApi, ContenderWithLowerPriorityIsAnsweredWithOurClaim) {
    TestNode bus{kBusChannel};
    Node holder(bus, 0);
    ASSERT_TRUE(holder.claim(kAddress, kName));
    bus.drain();

    bus.send(claimed_id(kAddress), name_bytes(kName + 1));
    const auto defended = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(defended.has_value());
    EXPECT_EQ(defended->data, name_bytes(kName));

    // Still held: it answers a request for its address with its own claim.
    bus.send(request_id(kAddress, 0x33), {0x00, 0xEE, 0x00});
    const auto answer = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, name_bytes(kName));
    EXPECT_EQ(holder.address_calls().size(), 1u);
}

TEST(AddressClaimApi, RequestsAreAnsweredAfterTheResponseDelay) {
    struct Case {
        std::uint64_t name;
        std::uint8_t address;
    };
    const Case cases[] = {{kName, kAddress}, {0x00A0000000123456, 0x00}, {0xFFFFFFFFFFFFFF00, 0xFD}};
    TestNode bus{kBusChannel};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.name << "/" << int(c.address));
        Node node(bus, 0);
        ASSERT_TRUE(node.claim(c.address, c.name));
        bus.drain();
        for (std::uint8_t destination : {std::uint8_t{255}, c.address}) {
            const std::uint32_t asked = bus.send(request_id(destination, 0x33), {0x00, 0xEE, 0x00});
            const auto answer = bus.receive(claimed_id(c.address));
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->data, name_bytes(c.name));
            // Timestamps count whole milliseconds.
            EXPECT_GE(answer->time - asked + 1, response_delay(c.name, c.address));
            EXPECT_LT(answer->time - asked, response_delay(c.name, c.address) + 5000);
        }
    }
}

// A flood of requests while many addresses are held: each answer still waiting answers every request
// that comes before it leaves, so the answers of one address stay a response delay apart however long the
// flood lasts, not one per request.
TEST(AddressClaimApi, FloodOfRequestsIsAnsweredOncePerWaitingAnswer) {
    constexpr std::size_t kAddresses = 20;
    constexpr int kRequests = 500;
    TestNode bus{kBusChannel};
    Node node(bus, 0);
    std::vector<std::uint8_t> addresses;
    std::vector<std::uint32_t> delays(256, 0);
    for (std::uint8_t address = 0x10; addresses.size() < kAddresses; ++address) {
        // NAMEs that answer after at least 60 ms, so one answer spans a good part of the flood.
        std::uint64_t name = kName + (std::uint64_t{address} << 8);
        while (response_delay(name, address) < 60) ++name;
        ASSERT_EQ(j1939_claim_address(node.handle, address, name), J1939_OK);
        addresses.push_back(address);
        delays[address] = response_delay(name, address);
    }
    const auto calls = node.wait_address_calls(kAddresses);
    ASSERT_EQ(calls.size(), kAddresses);
    for (const auto& call : calls) EXPECT_EQ(call.claimed, 1);
    bus.drain();

    for (int i = 0; i < kRequests; ++i) bus.send(request_id(255, 0x33), {0x00, 0xEE, 0x00});
    std::vector<std::vector<std::uint32_t>> answers(256);
    while (const auto frame = bus.receive_any(std::chrono::milliseconds(kQuietMs))) {
        if ((frame->id & 0xFFFFFF00u) == 0x18EEFF00u) answers[frame->id & 0xFFu].push_back(frame->time);
    }
    for (std::uint8_t address : addresses) {
        SCOPED_TRACE(int(address));
        const auto& times = answers[address];
        EXPECT_GE(times.size(), 1u);
        EXPECT_LT(times.size(), std::size_t{kRequests / 5});
        // Answering every request would put answers milliseconds apart. Half the delay of slack: a request
        // on the bus just before an answer may be taken in just after it left.
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], delays[address] / 2) << "answers " << i - 1 << " and " << i;
        }
    }
}

TEST(AddressClaimApi, RequestsThatAreNotAnswered) {
    TestNode bus{kBusChannel};
    Node node(bus, 0);

    // Inside its window a claim does not answer. This NAME answers quickly, so an answer would come long
    // before the window closes.
    std::uint64_t name = kName;
    while (response_delay(name, kAddress) > 40) ++name;
    ASSERT_EQ(j1939_claim_address(node.handle, kAddress, name), J1939_OK);
    const auto claim = bus.receive(claimed_id(kAddress));
    ASSERT_TRUE(claim.has_value());
    bus.send(request_id(255, 0x33), {0x00, 0xEE, 0x00});
    const auto early = bus.receive(claimed_id(kAddress), 600ms);
    if (early) {
        EXPECT_GE(early->time - claim->time, 240u) << "answered while the claim was pending";
    }
    ASSERT_EQ(node.wait_address_calls(1).size(), 1u);

    // Held now: a request to another address and one of 2 bytes are not answered; the short one still
    // reaches the application.
    bus.send(request_id(0x81, 0x33), {0x00, 0xEE, 0x00});
    bus.send(request_id(255, 0x34), {0x00, 0xEE});
    EXPECT_FALSE(bus.receive(claimed_id(kAddress), std::chrono::milliseconds(kQuietMs)).has_value());
    const auto short_request = node.wait_received(
        [](const Node::Received& message) { return message.id.pgn == 0xEA00 && message.id.source == 0x34; });
    ASSERT_TRUE(short_request.has_value());
    EXPECT_EQ(short_request->data, (Bytes{0x00, 0xEE}));
}

TEST(AddressClaimApi, ReleasedAddressIsQuietAndCanBeClaimedAgain) {
    TestNode bus{kBusChannel};
    Node node(bus, 0);
    ASSERT_TRUE(node.claim(kAddress, kName));
    ASSERT_TRUE(bus.receive(claimed_id(kAddress)).has_value());

    EXPECT_EQ(j1939_remove_address_claim(node.handle, kAddress), J1939_OK);
    EXPECT_EQ(j1939_remove_address_claim(node.handle, kAddress), J1939_ERR_FAILED);
    bus.send(request_id(255, 0x33), {0x00, 0xEE, 0x00});
    EXPECT_FALSE(bus.receive(claimed_id(kAddress), std::chrono::milliseconds(kQuietMs)).has_value());
    EXPECT_EQ(node.address_calls().size(), 1u);  // a release is no address result

    ASSERT_TRUE(node.claim(kAddress, kName));
    EXPECT_TRUE(bus.receive(claimed_id(kAddress)).has_value());
}

TEST(AddressClaimApi, CloseWithdrawsTheChannelsClaims) {
    TestNode bus{kBusChannel};
    Node node(bus, 0);
    ASSERT_TRUE(node.claim(kAddress, kName));
    ASSERT_TRUE(node.claim(0x81, kName + 1));
    bus.drain();

    ASSERT_EQ(j1939_close_channel(node.handle), J1939_OK);
    ASSERT_EQ(j1939_open_channel(node.handle), J1939_OK);
    // Nothing answers for the withdrawn addresses, and both can be claimed anew.
    bus.send(request_id(255, 0x33), {0x00, 0xEE, 0x00});
    EXPECT_FALSE(bus.receive(claimed_id(kAddress), std::chrono::milliseconds(kQuietMs)).has_value());
    EXPECT_TRUE(node.claim(kAddress, kName));
    EXPECT_TRUE(node.claim(0x81, kName + 1));
}

}  // namespace
}  // namespace nembra::test
