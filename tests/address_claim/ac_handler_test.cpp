#include "address_claim/ac_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "address_claim/ac_frames.h"
#include "base/log.h"
#include "fake_clock.h"
#include "log_capture.h"

namespace nembra {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::uint32_t kChannelKey = 7;
constexpr std::uint32_t kClientKey = 42;
constexpr std::uint64_t kName = 0x0102030405060708;
constexpr std::uint8_t kAddress = 0x80;

// The address-claim engine's log lines recorded since the last call, as "LEVEL message". Lines of other
// targets are dropped with them.
std::vector<std::string> take_claim_log() {
    std::vector<std::string> taken;
    for (const auto& line : test::LogCapture::instance().take()) {
        if (line.target == "nembra::address_claim")
            taken.push_back(std::string(log::level_name(line.level)) + " " + line.message);
    }
    return taken;
}

// The response delay of kName at kAddress: 32-bit FNV-1a over the NAME's bytes, low byte first, then the
// address, modulo 154, worked out apart from the engine.
constexpr int kDelayOfNameAtAddress = 13;

J1939Message address_claimed(std::uint8_t source, std::uint64_t name, std::size_t length = 8) {
    J1939Message message;
    message.timestamp = 1234;
    message.data = std::vector<std::uint8_t>();
    for (std::size_t i = 0; i < length; ++i)
        message.data->push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    message.pgn = kPgnAddressClaimed;
    message.priority = 6;
    message.source_address = source;
    message.destination_address = kGlobalAddress;
    return message;
}

J1939Message request(std::uint8_t source, std::uint8_t destination,
                     std::vector<std::uint8_t> data = {0x00, 0xEE, 0x00}) {
    J1939Message message;
    message.data = std::move(data);
    message.pgn = kPgnRequest;
    message.priority = 6;
    message.source_address = source;
    message.destination_address = destination;
    return message;
}

// What an engine produced since the last look: the state changes the application is told of and the frames
// for the transmit thread, each in order.
struct Produced {
    std::vector<AddressClaimState> states;
    std::vector<J1939TxItem> frames;

    bool empty() const { return states.empty() && frames.empty(); }
};

// An engine as a channel runs it: opened, with the addresses it holds in view.
struct Engine {
    explicit Engine(const std::shared_ptr<test::FakeClock>& clock, std::uint32_t channel_key = kChannelKey,
                    std::uint32_t client_key = kClientKey)
        : ac(channel_key, client_key, clock, addresses) {
        ac.initialize();
    }

    // The loops' calls, each into `out`.
    std::vector<J1939TxItem> claimed(const J1939Message& message, bool is_local_echo) {
        ac.handle_address_claim(message, is_local_echo, out);
        return take_frames();
    }
    std::vector<J1939TxItem> requested(const J1939Message& message) {
        ac.handle_request_for_ac(message, out);
        return take_frames();
    }
    std::optional<Instant> update() { return ac.update(out); }
    // Everything produced so far, also what the application's calls left in the engine.
    Produced drain() {
        ac.take_held(out);
        Produced produced;
        for (auto& event : out.events) produced.states.push_back(std::get<AddressClaimState>(event));
        produced.frames = std::move(out.frames);
        out.clear();
        return produced;
    }
    // The only state change produced since the last drain.
    AddressClaimState single_state() {
        const Produced produced = drain();
        EXPECT_EQ(produced.states.size(), 1u);
        EXPECT_TRUE(produced.frames.empty());
        return produced.states.empty() ? AddressClaimState{} : produced.states[0];
    }
    // The frames produced since the last drain; the state changes stay.
    std::vector<J1939TxItem> take_frames() {
        std::vector<J1939TxItem> frames = std::move(out.frames);
        out.frames.clear();
        return frames;
    }

    std::shared_ptr<LocalAddresses> addresses = std::make_shared<LocalAddresses>();
    AcHandler ac;
    EngineOutbox out;
};

class AcHandlerTest : public testing::Test {
  protected:
    AcHandlerTest() { take_claim_log(); }

    // A record for `address` in Claimed state, its events and log lines consumed.
    void claim(std::uint8_t address, std::uint64_t name) {
        ASSERT_TRUE(engine.ac.start_address_claim(address, name).ok());
        clock->advance(250ms);
        (void)engine.update();
        engine.drain();
        take_claim_log();
    }

    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    Engine engine{clock};
    AcHandler& handler = engine.ac;
};

TEST(AcResponseDelay, IsFnv1aOfNameAndAddress) {
    struct Case {
        std::uint64_t name;
        std::uint8_t address;
        std::uint32_t delay;  // worked out apart from the engine
    };
    const Case cases[] = {{0, 0, 29},
                          {kName, kAddress, kDelayOfNameAtAddress},
                          {kName, 0x81, 78},
                          {0xFFFFFFFFFFFFFFFF, 253, 84},
                          {0x8000000000000000, 0x00, 75},
                          {0x00A0B1C2D3E4F501, 0x25, 112}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.name << "/" << int(c.address));
        EXPECT_EQ(AcHandler::response_delay(c.name, c.address), c.delay);
    }
}

TEST(AcFrames, ResponseDelayStaysWithin153AndReachesEveryValue) {
    // A deterministic pseudo-random walk over NAMEs and addresses (64-bit xorshift).
    std::uint64_t state = 0x9E3779B97F4A7C15;
    std::vector<bool> seen(154, false);
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const auto address = static_cast<std::uint8_t>(state % 254);
        const std::uint32_t delay = AcHandler::response_delay(state, address);
        ASSERT_LE(delay, 153u) << std::hex << state;
        seen[delay] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 154);
}

TEST_F(AcHandlerTest, RefusesTheNullAndGlobalAddresses) {
    for (std::uint8_t address : {kNullAddress, kGlobalAddress}) {
        auto result = handler.start_address_claim(address, kName);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), (EngineError{"Invalid source address", kErrInvalid}));
    }
    EXPECT_THAT(take_claim_log(),
                ElementsAre("ERROR Invalid source address", "ERROR Invalid source address"));
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_THAT(handler.get_channel_addresses(), IsEmpty());
}

TEST_F(AcHandlerTest, RefusesAClaimBeforeTheChannelOpens) {
    AcHandler closed(kChannelKey, kClientKey, clock);
    auto result = closed.start_address_claim(kAddress, kName);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "No subscriber registered before claiming address");
    EXPECT_THAT(take_claim_log(), ElementsAre("INFO Starting address claim for SA 128",
                                              "ERROR No subscriber registered before claiming address"));
    EXPECT_THAT(closed.get_channel_addresses(), IsEmpty());

    handler.stop();
    EXPECT_FALSE(handler.start_address_claim(kAddress, kName).ok());
}

// A claim made from the application's thread produces nothing the caller must pass on: its state change and
// its frame wait in the engine, for the next call of a loop to take before its own.
TEST_F(AcHandlerTest, ClaimAnnouncesStateAndSendsTheFrameThroughTheNextLoopCall) {
    ASSERT_TRUE(handler.start_address_claim(kAddress, kName).ok());
    EXPECT_TRUE(engine.out.events.empty());
    EXPECT_EQ(handler.update(engine.out), clock->now() + 250ms);
    ASSERT_EQ(engine.out.events.size(), 1u);
    const auto& changed = std::get<AddressClaimState>(engine.out.events[0]);
    EXPECT_EQ(changed.address, kAddress);
    EXPECT_EQ(changed.state, AcState::ClaimSent);
    ASSERT_EQ(engine.out.frames.size(), 1u);
    const J1939TxItem& item = engine.out.frames[0];
    EXPECT_EQ(build_identifier(item.message), 0x18EEFF80u);
    EXPECT_EQ(item.message.data, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(std::holds_alternative<AddressClaimFrame>(item.owner));
    EXPECT_EQ(item.send_at, clock->now());
    EXPECT_TRUE(engine.addresses->empty()) << "a pending claim is no address to send from yet";
    engine.out.clear();
    EXPECT_TRUE(engine.drain().empty()) << "taken once";
    EXPECT_THAT(take_claim_log(), ElementsAre("INFO Starting address claim for SA 128",
                                              "INFO Address 80 on channel 7 changing state to ClaimSent"));
    EXPECT_THAT(handler.get_channel_addresses(), ElementsAre(kAddress));
}

TEST_F(AcHandlerTest, RefusesASecondClaimOfAnAddressItHolds) {
    ASSERT_TRUE(handler.start_address_claim(kAddress, kName).ok());
    engine.drain();
    take_claim_log();

    auto result = handler.start_address_claim(kAddress, kName + 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Address already in use");
    EXPECT_THAT(take_claim_log(),
                ElementsAre("INFO Starting address claim for SA 128", "ERROR Address already in use"));
    EXPECT_TRUE(engine.drain().empty());

    // Another address is free for another client of the channel.
    EXPECT_TRUE(handler.start_address_claim(0x81, kName + 1).ok());
    EXPECT_THAT(handler.get_channel_addresses(), ElementsAre(kAddress, 0x81));
}

TEST_F(AcHandlerTest, ClaimCompletesExactlyAtTheEndOfTheWindow) {
    const Instant sent = clock->now();
    ASSERT_TRUE(handler.start_address_claim(kAddress, kName).ok());
    engine.drain();
    take_claim_log();

    EXPECT_EQ(engine.update(), sent + 250ms);
    clock->advance(249ms + 999us);
    EXPECT_EQ(engine.update(), sent + 250ms);
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_TRUE(engine.addresses->empty());

    clock->advance(1us);
    EXPECT_EQ(engine.update(), std::nullopt);
    const auto changed = engine.single_state();
    EXPECT_EQ(changed.state, AcState::Claimed);
    EXPECT_EQ(changed.address, kAddress);
    EXPECT_EQ(engine.addresses->held(), (std::map<std::uint8_t, std::uint8_t>{{kAddress, 1}}));
    EXPECT_THAT(take_claim_log(),
                ElementsAre("INFO Address 80 on channel 7 changing state to Claimed",
                            "INFO Successfully claimed address 128 for channel 7, client 42"));

    // Settled: later steps change nothing.
    clock->advance(1s);
    EXPECT_EQ(engine.update(), std::nullopt);
    EXPECT_TRUE(engine.drain().empty());
}

// The window counts from the latest moment the claim's own frame went out: written to the CAN channel, or
// seen on the bus as its local echo. Nothing else moves it, and a settled claim stays settled.
TEST_F(AcHandlerTest, WindowCountsFromWhenTheClaimFrameWentOut) {
    const Instant started = clock->now();
    ASSERT_TRUE(handler.start_address_claim(kAddress, kName).ok());
    engine.drain();
    const J1939TxItem frame{encode_address_claimed(kAddress, kName), AddressClaimFrame{}, started};
    clock->advance(100ms);
    handler.frame_taken(frame);  // not yet written
    handler.frame_written(
        J1939TxItem{encode_address_claimed(kAddress, kName + 1), AddressClaimFrame{}, started});
    handler.frame_written(J1939TxItem{encode_cannot_claim(kName), AddressClaimFrame{}, started});
    EXPECT_THAT(engine.claimed(address_claimed(kAddress, kName), /*is_local_echo=*/false), IsEmpty());
    EXPECT_EQ(engine.update(), started + 250ms);

    handler.frame_written(frame);
    EXPECT_EQ(engine.update(), started + 350ms);
    clock->advance(200ms);  // past the end of the window of the call
    EXPECT_THAT(engine.claimed(address_claimed(kAddress, kName), /*is_local_echo=*/true), IsEmpty());
    EXPECT_EQ(engine.update(), started + 550ms);
    EXPECT_TRUE(engine.drain().empty());

    clock->advance(250ms);
    EXPECT_EQ(engine.update(), std::nullopt);
    EXPECT_EQ(engine.single_state().state, AcState::Claimed);
    handler.frame_written(frame);
    EXPECT_THAT(engine.claimed(address_claimed(kAddress, kName), true), IsEmpty());
    EXPECT_EQ(engine.update(), std::nullopt);
    EXPECT_TRUE(engine.drain().empty());
}

TEST_F(AcHandlerTest, TimerStepReturnsTheEarliestPendingDeadline) {
    const Instant first = clock->now();
    ASSERT_TRUE(handler.start_address_claim(0x10, kName).ok());
    clock->advance(100ms);
    ASSERT_TRUE(handler.start_address_claim(0x20, kName + 1).ok());
    EXPECT_EQ(engine.update(), first + 250ms);

    clock->advance(150ms);  // the first window ends, the second has 100 ms left
    engine.drain();
    EXPECT_EQ(engine.update(), first + 350ms);
    EXPECT_EQ(engine.single_state().address, 0x10);

    // A claim withdrawn while pending leaves nothing to wait for.
    ASSERT_TRUE(handler.remove_address_claim(0x20).ok());
    EXPECT_EQ(engine.update(), std::nullopt);
}

TEST_F(AcHandlerTest, ContenderWithHigherPriorityTakesTheAddress) {
    struct Case {
        const char* what;
        bool claimed_before;  // the 250 ms window had passed
        bool local_echo;      // the contender is another client on this CAN channel
    };
    for (const Case c : {Case{"pending claim", false, false}, Case{"held address", true, false},
                         Case{"held address, local client", true, true}}) {
        SCOPED_TRACE(c.what);
        Engine fresh(clock);
        AcHandler& ac = fresh.ac;
        ASSERT_TRUE(ac.start_address_claim(kAddress, kName).ok());
        if (c.claimed_before) {
            clock->advance(250ms);
            (void)fresh.update();
        }
        fresh.drain();
        take_claim_log();

        const auto answer = fresh.claimed(address_claimed(kAddress, kName - 1), c.local_echo);
        const auto changed = fresh.single_state();
        EXPECT_EQ(changed.state, AcState::CannotClaim);
        EXPECT_TRUE(fresh.addresses->empty());
        // Lost, the claim is not moved to another address: whether it had completed or not, the node says
        // that it cannot claim one.
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(build_identifier(answer[0].message), 0x18EEFFFEu);
        EXPECT_EQ(answer[0].message.data, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
        EXPECT_TRUE(std::holds_alternative<AddressClaimFrame>(answer[0].owner));
        EXPECT_EQ(answer[0].send_at, clock->now() + Millis(kDelayOfNameAtAddress));
        EXPECT_THAT(
            take_claim_log(),
            ElementsAre("INFO Other node has higher priority, giving up address 128",
                        "INFO Address 80 on channel 7 changing state to CannotClaim",
                        c.claimed_before
                            ? "INFO We were protector for address 128, sending Cannot Claim"
                            : "INFO Claim of address 128 lost before it completed, sending Cannot Claim"));

        // The lost record stays, never completes and does not fight for the address again.
        clock->advance(1s);
        EXPECT_EQ(fresh.update(), std::nullopt);
        EXPECT_THAT(fresh.claimed(address_claimed(kAddress, kName + 1), false), IsEmpty());
        EXPECT_TRUE(fresh.drain().empty());
        EXPECT_THAT(ac.get_channel_addresses(), ElementsAre(kAddress));
        EXPECT_EQ(ac.start_address_claim(kAddress, kName).error().message, "Address already in use");
        ASSERT_TRUE(ac.remove_address_claim(kAddress).ok());
    }
}

TEST_F(AcHandlerTest, ContenderWithLowerPriorityMakesUsResendOurClaimAtOnce) {
    for (bool claimed_before : {false, true}) {
        SCOPED_TRACE(claimed_before ? "held address" : "pending claim");
        Engine fresh(clock);
        AcHandler& ac = fresh.ac;
        ASSERT_TRUE(ac.start_address_claim(kAddress, kName).ok());
        const Instant deadline = clock->now() + 250ms;
        if (claimed_before) {
            clock->advance(250ms);
            (void)fresh.update();
        }
        fresh.drain();
        take_claim_log();

        const auto answer = fresh.claimed(address_claimed(kAddress, kName + 1), false);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(build_identifier(answer[0].message), 0x18EEFF80u);
        EXPECT_EQ(answer[0].message.data, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(answer[0].send_at, clock->now());
        EXPECT_TRUE(fresh.drain().empty());
        EXPECT_THAT(take_claim_log(), ElementsAre("INFO We have higher priority, defending address 128"));
        // A pending claim keeps its window.
        EXPECT_EQ(fresh.update(), claimed_before ? std::nullopt : std::optional<Instant>(deadline));
        ASSERT_TRUE(ac.remove_address_claim(kAddress).ok());
    }
}

TEST_F(AcHandlerTest, ClaimsThatAreNoContestAreIgnored) {
    claim(kAddress, kName);
    ASSERT_TRUE(handler.start_address_claim(0x81, kName + 5).ok());
    engine.drain();
    take_claim_log();

    struct Case {
        const char* what;
        J1939Message frame;
        bool local_echo;
    };
    const Case cases[] = {
        {"echo of our own claim", address_claimed(kAddress, kName), true},
        {"twin with our NAME elsewhere", address_claimed(kAddress, kName), false},
        {"NAME of another record of ours", address_claimed(kAddress, kName + 5), false},
        {"seven data bytes", address_claimed(kAddress, 0, 7), false},
        {"no data",
         [] {
             J1939Message m = address_claimed(kAddress, 0);
             m.data.reset();
             return m;
         }(),
         false},
        {"another address", address_claimed(0x90, 0), false},
        {"cannot claim of another node", address_claimed(kNullAddress, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(engine.claimed(c.frame, c.local_echo), IsEmpty());
        EXPECT_TRUE(engine.drain().empty());
    }
    clock->advance(250ms);
    (void)engine.update();
    engine.drain();
    // Both records are still held: requests are answered from their own addresses.
    const auto answers = engine.requested(request(0x30, kGlobalAddress));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].message.source_address, kAddress);
    EXPECT_EQ(answers[1].message.source_address, 0x81);
}

// Our read handle hears the claims written on this CAN channel, ours included, a little after they went
// out: the echo of a claim made before the address was let go and claimed again with another NAME is no
// contender. A NAME that was ours long ago is one again.
TEST_F(AcHandlerTest, AStaleEchoOfAnEarlierClaimOfOursIsNoContender) {
    claim(kAddress, kName);
    ASSERT_TRUE(handler.remove_address_claim(kAddress).ok());
    ASSERT_TRUE(handler.start_address_claim(kAddress, kName + 1).ok());
    engine.drain();

    EXPECT_THAT(engine.claimed(address_claimed(kAddress, kName), true), IsEmpty());
    EXPECT_TRUE(engine.drain().empty()) << "the stale echo took the address";
    clock->advance(250ms);
    (void)engine.update();
    EXPECT_EQ(engine.single_state().state, AcState::Claimed);

    clock->advance(3s);
    EXPECT_FALSE(engine.claimed(address_claimed(kAddress, kName), true).empty());
    EXPECT_EQ(engine.single_state().state, AcState::CannotClaim);
}

TEST_F(AcHandlerTest, AnswersRequestsAfterTheResponseDelay) {
    struct Case {
        std::uint64_t name;
        std::uint8_t address;
        int delay_ms;  // worked out apart from the engine
    };
    const Case cases[] = {{kName, kAddress, kDelayOfNameAtAddress},
                          {0xA00000FF00112233, 0x00, 6},
                          {0xFFFFFFFFFFFFFFFE, 253, 3},
                          {1, 0x21, 91}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.name << "/" << int(c.address));
        Engine fresh(clock);
        AcHandler& ac = fresh.ac;
        ASSERT_TRUE(ac.start_address_claim(c.address, c.name).ok());
        clock->advance(250ms);
        (void)fresh.update();
        fresh.drain();
        take_claim_log();

        for (std::uint8_t destination : {kGlobalAddress, c.address}) {
            const auto answers = fresh.requested(request(0x33, destination));
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].message, encode_address_claimed(c.address, c.name));
            EXPECT_TRUE(std::holds_alternative<AddressClaimFrame>(answers[0].owner));
            EXPECT_EQ(answers[0].send_at, clock->now() + Millis(c.delay_ms));
            ac.frame_taken(answers[0]);
        }
        // The same line again within a second is only counted.
        EXPECT_THAT(take_claim_log(),
                    ElementsAre("INFO Responding to AC request from SA 51 with our address " +
                                std::to_string(c.address) + " (channel 7)"));
        ASSERT_TRUE(ac.remove_address_claim(c.address).ok());
    }
}

TEST_F(AcHandlerTest, RequestsThatAreNotAnswered) {
    claim(kAddress, kName);
    struct Case {
        const char* what;
        J1939Message message;
    };
    const Case cases[] = {
        {"to another address", request(0x33, 0x81)},
        {"two data bytes", request(0x33, kGlobalAddress, {0x00, 0xEE})},
        {"for another PGN", request(0x33, kGlobalAddress, {0x00, 0xEF, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(engine.requested(c.message), IsEmpty());
    }
    EXPECT_THAT(take_claim_log(), IsEmpty());
}

TEST_F(AcHandlerTest, EachRecordAnswersByItsState) {
    claim(0x10, 0x500);                                          // held
    claim(0x20, 0x600);                                          // lost below
    ASSERT_TRUE(handler.start_address_claim(0x30, 0x700).ok());  // pending
    engine.drain();
    const auto cannot_claim = engine.claimed(address_claimed(0x20, 0x1), false);
    ASSERT_EQ(cannot_claim.size(), 1u);
    handler.frame_taken(cannot_claim[0]);
    engine.drain();

    // Delays worked out apart from the engine.
    const auto answers = engine.requested(request(0x33, kGlobalAddress));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].message, encode_address_claimed(0x10, 0x500));
    EXPECT_EQ(answers[0].send_at, clock->now() + Millis(90));
    // The lost record answers with Cannot Claim, its delay still taken from the address it had.
    EXPECT_EQ(answers[1].message, encode_cannot_claim(0x600));
    EXPECT_EQ(answers[1].send_at, clock->now() + Millis(99));

    for (const auto& answer : answers) handler.frame_taken(answer);
    EXPECT_EQ(engine.requested(request(0x33, 0x20)).size(), 1u);
    EXPECT_THAT(engine.requested(request(0x33, 0x30)), IsEmpty());
}

// An answer waiting for the transmit thread answers every request that comes before it leaves, however
// many: a flood of requests never schedules more than one answer per record. A defence goes out at once
// even while a delayed answer waits, and is itself not repeated while it waits.
TEST_F(AcHandlerTest, AnAnswerThatWaitsAnswersEveryRequestUntilItLeaves) {
    claim(0x10, 0x500);
    claim(0x20, 0x600);
    // Lost: answers with Cannot Claim, once its own announcement left.
    const auto cannot_claim = engine.claimed(address_claimed(0x20, 0x1), false);
    ASSERT_EQ(cannot_claim.size(), 1u);
    EXPECT_THAT(engine.requested(request(0x33, 0x20)), IsEmpty());
    handler.frame_taken(cannot_claim[0]);
    engine.drain();
    take_claim_log();

    const auto first = engine.requested(request(0x33, kGlobalAddress));
    ASSERT_EQ(first.size(), 2u);
    for (int i = 0; i < 1000; ++i) {
        clock->advance(10us);
        EXPECT_THAT(engine.requested(request(static_cast<std::uint8_t>(i), kGlobalAddress)), IsEmpty());
    }
    EXPECT_THAT(take_claim_log(), ElementsAre("INFO Responding to AC request from SA 51 with our address 16 "
                                              "(channel 7)",
                                              "INFO Responding to AC request from SA 51 with our address 32 "
                                              "(channel 7)"));

    // A contender makes us defend at once; while the defence waits, further contenders get nothing more.
    const auto defence = engine.claimed(address_claimed(0x10, 0x501), false);
    ASSERT_EQ(defence.size(), 1u);
    EXPECT_EQ(defence[0].send_at, clock->now());
    EXPECT_THAT(engine.claimed(address_claimed(0x10, 0x502), false), IsEmpty());
    EXPECT_THAT(engine.requested(request(0x33, 0x10)), IsEmpty());

    // Once taken to be written (or dropped), an answer makes room for the next; one still waiting covers on.
    handler.frame_taken(defence[0]);
    EXPECT_THAT(engine.requested(request(0x33, 0x10)), IsEmpty());  // the delayed one waits
    handler.frame_taken(first[0]);
    handler.frame_taken(first[1]);
    const auto again = engine.requested(request(0x33, kGlobalAddress));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].message, encode_address_claimed(0x10, 0x500));
    EXPECT_EQ(again[1].message, encode_cannot_claim(0x600));

    // A new opening of the channel starts without waiting answers: the old transmit thread dropped them.
    handler.initialize();
    EXPECT_EQ(engine.requested(request(0x33, kGlobalAddress)).size(), 2u);
}

// A peer that floods malformed or losing claims gets each line written once a second, then its count.
TEST_F(AcHandlerTest, LinesThatPeersCauseRepeatOnlyAsACount) {
    claim(kAddress, kName);
    for (int i = 0; i < 1000; ++i) {
        (void)engine.claimed(address_claimed(0x33, 0, 7), false);
        (void)engine.claimed(address_claimed(kAddress, kName + 1), false);
        clock->advance(500us);
    }
    EXPECT_THAT(take_claim_log(),
                ElementsAre("WARN Ignoring Address Claimed frame from SA 51 with 7 data bytes",
                            "INFO We have higher priority, defending address 128"));
    clock->advance(500ms);
    (void)engine.claimed(address_claimed(0x33, 0, 7), false);
    EXPECT_THAT(
        take_claim_log(),
        ElementsAre("WARN Ignoring Address Claimed frame from SA 51 with 7 data bytes ... repeated 999 times",
                    "INFO We have higher priority, defending address 128 ... repeated 999 times",
                    "WARN Ignoring Address Claimed frame from SA 51 with 7 data bytes"));
    // Closing the channel reports what was counted so far.
    (void)engine.claimed(address_claimed(0x33, 0, 7), false);
    handler.stop();
    EXPECT_THAT(
        take_claim_log(),
        ElementsAre("WARN Ignoring Address Claimed frame from SA 51 with 7 data bytes ... repeated 1 times"));
}

TEST_F(AcHandlerTest, ReleaseForgetsTheAddressQuietlyAndAllowsAClaimAgain) {
    claim(kAddress, kName);
    ASSERT_FALSE(engine.addresses->empty());
    const auto released = handler.remove_address_claim(kAddress);
    ASSERT_TRUE(released.ok());
    EXPECT_THAT(released.value(), IsEmpty());  // nothing goes on the bus
    // The transport protocol forgets the address at once; the application, which asked, hears nothing.
    EXPECT_TRUE(engine.addresses->empty());
    EXPECT_TRUE(engine.drain().empty());
    EXPECT_THAT(take_claim_log(), ElementsAre("INFO Address 80 on channel 7 changing state to Unclaimed",
                                              "INFO Address 128 on channel 7 released"));
    EXPECT_THAT(handler.get_channel_addresses(), IsEmpty());
    EXPECT_THAT(engine.requested(request(0x33, kGlobalAddress)), IsEmpty());

    auto again = handler.remove_address_claim(kAddress);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Address not claimed");
    EXPECT_TRUE(engine.drain().empty());

    ASSERT_TRUE(handler.start_address_claim(kAddress, kName).ok());
    const Produced claimed_again = engine.drain();
    EXPECT_EQ(claimed_again.states.size(), 1u);
    EXPECT_EQ(claimed_again.frames.size(), 1u);
    EXPECT_THAT(handler.get_channel_addresses(), ElementsAre(kAddress));
}

TEST_F(AcHandlerTest, DestructionReportsLeftoverRecords) {
    {
        Engine fresh(clock, 3, 9);
        AcHandler& ac = fresh.ac;
        ASSERT_TRUE(ac.start_address_claim(0x05, kName).ok());
        ASSERT_TRUE(ac.start_address_claim(0x06, kName + 1).ok());
        ASSERT_TRUE(ac.start_address_claim(0x07, kName + 2).ok());
        ASSERT_TRUE(ac.remove_address_claim(0x06).ok());
        take_claim_log();
    }
    EXPECT_THAT(take_claim_log(),
                ElementsAre("ERROR Found leftover address claim for address 5, channel 3, client 9",
                            "ERROR Found leftover address claim for address 7, channel 3, client 9"));
    {
        Engine fresh(clock, 3, 9);
        AcHandler& ac = fresh.ac;
        ASSERT_TRUE(ac.start_address_claim(0x05, kName).ok());
        ASSERT_TRUE(ac.remove_address_claim(0x05).ok());
        take_claim_log();
    }
    EXPECT_THAT(take_claim_log(), IsEmpty());
}

}  // namespace
}  // namespace nembra
