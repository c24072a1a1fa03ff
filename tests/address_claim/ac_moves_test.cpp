// Claims that move: a Commanded Address for one of the channel's NAMEs, and a self-configuring NAME that
// loses its address and looks for a free one. Both are off by default.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "address_claim/ac_frames.h"
#include "address_claim/ac_handler.h"
#include "fake_clock.h"

namespace nembra {

// For the comparisons and failure messages of this file's tests.
bool operator==(const AddressClaimState& a, const AddressClaimState& b) {
    // Equality compares only address and state, so an expected vector needs to spell out just
    // these two fields of each state event.
    return a.address == b.address && a.state == b.state;
}
// Failure messages print the address through unsigned so that a uint8_t shows as a number rather
// than a character, followed by the state's name.
void PrintTo(const AddressClaimState& s, std::ostream* out) {
    *out << unsigned{s.address} << ":" << ac_state_name(s.state);
}

namespace {

constexpr std::uint64_t kName = 0x0102030405060708;
// Bit 63 set marks the NAME as able to pick an arbitrary address; kName lacks it and is used as
// the incapable case in the last test.
constexpr std::uint64_t kCapableName = kName | (1ull << 63);
// A lower NAME wins contention, so 1 beats both kName and kCapableName at any address.
constexpr std::uint64_t kStrongerName = 0x0000000000000001;

J1939Message claim_of(std::uint8_t source, std::uint64_t name) {
    J1939Message message = encode_address_claimed(source, name);
    message.timestamp = 1;
    return message;
}

// Builds a Commanded Address message of nine data bytes: the target NAME lowest byte first in
// bytes 0 to 7, then the new address in byte 8; kName gives bytes 08 07 06 05 04 03 02 01 followed
// by the address.
J1939Message command(std::uint64_t name, std::uint8_t address) {
    J1939Message message;
    message.data = MessageData(9);
    for (int i = 0; i < 8; ++i)
        (*message.data)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(name >> (8 * i));
    (*message.data)[8] = address;
    message.pgn = kPgnCommandedAddress;
    message.source_address = 0x27;
    return message;
}

struct Engine {
    // Brings the engine to a settled claim at address: start sends the claim, and after one 250 ms
    // window with no rival, update reports Claimed; both events are drained here so each test
    // starts with an empty outbox.
    explicit Engine(std::uint64_t name, std::uint8_t address = 0x80) {
        ac.initialize();
        EXPECT_TRUE(ac.start_address_claim(address, name).ok());
        clock->advance(Millis(250));
        ac.update(out);
        EXPECT_EQ(states(), (std::vector<AddressClaimState>{{address, AcState::ClaimSent},
                                                            {address, AcState::Claimed}}));
    }
    // Drains the state events; std::get throws if an event of another kind was produced, which
    // fails the test.
    std::vector<AddressClaimState> states() {
        std::vector<AddressClaimState> found;
        for (const auto& event : out.events) found.push_back(std::get<AddressClaimState>(event));
        out.events.clear();
        return found;
    }
    // The source addresses of the Address Claimed frames produced since the last call (254: Cannot Claim).
    std::vector<std::uint8_t> claims_sent() {
        // Clearing the frames makes each call report only frames sent after the previous call.
        std::vector<std::uint8_t> sources;
        for (const auto& item : out.frames) sources.push_back(item.message.source_address);
        out.frames.clear();
        return sources;
    }
    // Lets a further claim window pass so that a pending claim (such as one at a commanded or
    // newly chosen address) completes.
    void settle() {
        clock->advance(Millis(250));
        ac.update(out);
    }

    // clock and addresses are declared before ac, so they already exist when ac's initializer uses
    // them.
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    std::shared_ptr<LocalAddresses> addresses = std::make_shared<LocalAddresses>();
    AcHandler ac{1, 1, clock, addresses};
    EngineOutbox out;
};

TEST(CommandedAddress, MovesOnlyAnAcceptingChannelsOwnName) {
    Engine engine(kName);
    // Discards the frame of the initial claim so that out.empty() below sees only what the
    // commands produce.
    engine.claims_sent();
    // Off by default; a NAME of another node; the address it holds already; an address no node may hold.
    engine.ac.handle_commanded_address(command(kName, 0x90), engine.out);
    engine.ac.set_accepts_commanded_address(true);
    for (const J1939Message& ignored : {command(kName + 1, 0x90), command(kName, 0x80), command(kName, 254)})
        engine.ac.handle_commanded_address(ignored, engine.out);
    EXPECT_TRUE(engine.out.empty());
    EXPECT_TRUE(engine.addresses->respond_of(0x80));

    // An accepted command first gives up 0x80 (Unclaimed) and at once claims 0x90, so the local
    // table stops answering at 0x80 before 0x90 is held.
    engine.ac.handle_commanded_address(command(kName, 0x90), engine.out);
    EXPECT_EQ(engine.states(),
              (std::vector<AddressClaimState>{{0x80, AcState::Unclaimed}, {0x90, AcState::ClaimSent}}));
    EXPECT_EQ(engine.claims_sent(), std::vector<std::uint8_t>{0x90});
    EXPECT_FALSE(engine.addresses->respond_of(0x80));
    engine.settle();
    EXPECT_EQ(engine.states(), (std::vector<AddressClaimState>{{0x90, AcState::Claimed}}));
    EXPECT_TRUE(engine.addresses->respond_of(0x90));
    EXPECT_EQ(engine.ac.get_channel_addresses(), std::vector<std::uint8_t>{0x90});
}

TEST(CommandedAddress, ContentionAtTheNewAddressIsDecidedAsForAnyClaim) {
    Engine engine(kName);
    engine.ac.set_accepts_commanded_address(true);
    engine.ac.handle_commanded_address(command(kName, 0x90), engine.out);
    engine.states();
    engine.claims_sent();
    // A lower NAME at the address just claimed wins, as in ordinary contention.
    engine.ac.handle_address_claim(claim_of(0x90, kStrongerName), false, engine.out);
    EXPECT_EQ(engine.states(), (std::vector<AddressClaimState>{{0x90, AcState::CannotClaim}}));
    // A weaker NAME at the new address is answered with our claim.
    Engine defender(kName);
    defender.ac.set_accepts_commanded_address(true);
    defender.ac.handle_commanded_address(command(kName, 0x90), defender.out);
    defender.states();
    defender.claims_sent();
    // ~0ull is the highest possible NAME, so it loses to kName and provokes a defending claim at
    // 0x90 without a state change until the window passes.
    defender.ac.handle_address_claim(claim_of(0x90, ~0ull), false, defender.out);
    EXPECT_EQ(defender.claims_sent(), std::vector<std::uint8_t>{0x90});
    defender.settle();
    EXPECT_EQ(defender.states(), (std::vector<AddressClaimState>{{0x90, AcState::Claimed}}));
}

TEST(SelfConfiguringAddress, LoserClaimsAFreeAddressFromItsOwnStart) {
    Engine engine(kCapableName);
    engine.ac.set_self_configures(true);
    // The start address is derived from the NAME; the test needs only that it lies in 128 to 247.
    const std::uint8_t start = AcHandler::self_configured_start(kCapableName);
    ASSERT_GE(start, 128);
    ASSERT_LE(start, 247);
    // Another node holds the start address already: the next one is tried.
    engine.ac.handle_address_claim(claim_of(start, 0x55), false, engine.out);
    engine.claims_sent();
    // Losing 0x80 to a stronger NAME starts the search; the recorded holder at start makes it skip
    // to the next address.
    engine.ac.handle_address_claim(claim_of(0x80, kStrongerName), false, engine.out);
    // The search wraps from 247 back to 128; for example, start 200 gives 201 and start 247 gives
    // 128.
    const std::uint8_t next = start == 247 ? 128 : start + 1;
    EXPECT_EQ(engine.states(),
              (std::vector<AddressClaimState>{{0x80, AcState::CannotClaim}, {next, AcState::ClaimSent}}));
    EXPECT_EQ(engine.claims_sent(), std::vector<std::uint8_t>{next});
    engine.settle();
    EXPECT_EQ(engine.states(), (std::vector<AddressClaimState>{{next, AcState::Claimed}}));
    EXPECT_TRUE(engine.addresses->respond_of(next));
}

TEST(SelfConfiguringAddress, WithoutTheOptionTheBitOrAFreeAddressTheLoserCannotClaim) {
    struct Case {
        const char* what;
        std::uint64_t name;
        bool option;
        bool all_taken;
    };
    // Each case removes one precondition: the option, the capable bit in the NAME, or a free
    // address in 129 to 247.
    for (const Case& c : {Case{"option off", kCapableName, false, false},
                          Case{"not arbitrary-address capable", kName, true, false},
                          Case{"no address free", kCapableName, true, true}}) {
        SCOPED_TRACE(c.what);
        Engine engine(c.name);
        engine.ac.set_self_configures(c.option);
        if (c.all_taken) {
            for (unsigned address = 129; address <= 247; ++address)  // 128 is ours, 0x80
                engine.ac.handle_address_claim(claim_of(static_cast<std::uint8_t>(address), 0x55), false,
                                               engine.out);
        }
        engine.claims_sent();
        engine.ac.handle_address_claim(claim_of(0x80, kStrongerName), false, engine.out);
        EXPECT_EQ(engine.states(), (std::vector<AddressClaimState>{{0x80, AcState::CannotClaim}}));
        // kNullAddress is 254, the source of a Cannot Claim frame.
        EXPECT_EQ(engine.claims_sent(), std::vector<std::uint8_t>{kNullAddress}) << "Cannot Claim, as ever";
        // The lost address stays listed for the channel; no move took place.
        EXPECT_EQ(engine.ac.get_channel_addresses(), std::vector<std::uint8_t>{0x80});
    }
}

}  // namespace
}  // namespace nembra
