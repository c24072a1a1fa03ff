// Address claiming and transmit marks of several clients in the table that the processes on one CAN
// channel share, with the clients in this one process: each has its own binding to the table, as each
// channel of each process has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address_claim/ac_frames.h"
#include "address_claim/ac_handler.h"
#include "address_claim/shared_ac_storage.h"
#include "address_claim/shared_transfer_gate.h"
#include "base/log.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_claim_table.h"
#include "shared_data_manager/shared_data_manager.h"
#include "table_names.h"
#include "tp/tp_handler.h"

namespace nembra {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kChannelKey = 0x5EED;
// 0x80 is 128, the number that appears in the log lines checked below.
constexpr std::uint8_t kAddress = 0x80;
// The lower of the two NAMEs wins, so the low client is the one that acts for a shared address.
constexpr std::uint64_t kLowName = 0x1000;
constexpr std::uint64_t kHighName = 0x2000;

// Drains all captured log lines and keeps only those of the address-claim target; the fixture
// calls it first to discard lines left over from earlier setup.
std::vector<std::string> take_claim_log() {
    std::vector<std::string> taken;
    for (const auto& line : test::LogCapture::instance().take()) {
        if (line.target == "nembra::address_claim") taken.push_back(line.message);
    }
    return taken;
}

// Unlike a received frame, this carries no timestamp, so it compares equal to frames the engine
// produces.
J1939Message address_claimed(std::uint8_t source, std::uint64_t name) {
    return encode_address_claimed(source, name);
}

J1939Message request_to(std::uint8_t destination) {
    J1939Message message;
    // Three data bytes naming the requested PGN; the destination set below selects global (255) or
    // a single address.
    message.data = std::vector<std::uint8_t>{0x00, 0xEE, 0x00};
    message.pgn = kPgnRequest;
    message.priority = 6;
    message.source_address = 0x33;
    message.destination_address = destination;
    return message;
}

// One client of the shared table: a channel's address-claim engine, called the way its loops call it.
struct Client {
    // Each client binds its own view of the one shared table; value() on a failed bind ends the
    // test. Members initialize in declaration order, so table and addresses exist before handler
    // uses them.
    Client(const std::shared_ptr<SharedDataManager>& manager, std::uint32_t client_key,
           const std::shared_ptr<test::FakeClock>& clock, std::uint32_t channel_key = kChannelKey)
        : table(SharedClaimTable::bind(manager, channel_key, client_key).value()),
          handler(std::make_unique<SharedAcStorage>(table), channel_key, client_key, clock, addresses) {
        handler.initialize();
    }

    // Everything produced since the last drain, also what the application's calls left in the engine.
    EngineOutbox drain() {
        // take_held moves what the application's calls left in the engine into out; taken then
        // takes everything, leaving out empty for the next round.
        handler.take_held(out);
        EngineOutbox taken;
        taken.take(out);
        return taken;
    }
    // The frames produced since the last drain.
    std::vector<J1939Message> frames() {
        std::vector<J1939Message> sent;
        for (auto& item : drain().frames) sent.push_back(item.message);
        return sent;
    }
    // The loops' calls; what they produce stays in `out`, apart from the frames they return.
    std::vector<J1939TxItem> claimed(const J1939Message& message, bool is_local_echo) {
        handler.handle_address_claim(message, is_local_echo, out);
        return std::exchange(out.frames, {});
    }
    std::vector<J1939TxItem> requested(const J1939Message& message) {
        handler.handle_request_for_ac(message, out);
        return std::exchange(out.frames, {});
    }
    // Returns when the engine next wants update to be called, if ever.
    std::optional<Instant> update() { return handler.update(out); }

    std::shared_ptr<SharedClaimTable> table;
    std::shared_ptr<LocalAddresses> addresses = std::make_shared<LocalAddresses>();
    AcHandler handler;
    EngineOutbox out;
};

class SharedClaims : public testing::Test {
  protected:
    // Discards log lines from before this test so later checks see only its own lines.
    SharedClaims() { take_claim_log(); }

    std::unique_ptr<Client> client(std::uint32_t key, std::uint32_t channel_key = kChannelKey) {
        return std::make_unique<Client>(manager, key, clock, channel_key);
    }

    // The in-use entries of the table.
    std::vector<AddressClaim> entries() {
        std::vector<AddressClaim> used;
        // The table stays locked for the whole scan, so the snapshot is consistent against other
        // bindings.
        auto table = manager->lock();
        for (std::size_t index = 0; index < table.value().size(); ++index) {
            const AddressClaim entry = table.value().read(index);
            if (in_use(entry)) used.push_back(entry);
        }
        return used;
    }
    std::optional<AddressClaim> entry_of(std::uint32_t client_key, std::uint8_t address) {
        for (const AddressClaim& entry : entries()) {
            if (entry.client_key == client_key && entry.address == address) return entry;
        }
        return std::nullopt;
    }

    // 250 ms is the wait after which an unchallenged claim holds.
    void pass_window() { clock->advance(250ms); }

    test::TableName name;
    // name is declared before manager, so the table name exists when the manager allocates under
    // it.
    std::shared_ptr<SharedDataManager> manager{SharedDataManager::allocate(name.str())};
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
};

TEST_F(SharedClaims, OnlyTheLowestNameClaimsOnTheBusAndBothHoldTheAddress) {
    // Either order of claiming: the bus hears the lower NAME only (a second claim of the lower NAME when it
    // comes second is its own, since it now acts).
    for (const bool low_first : {true, false}) {
        SCOPED_TRACE(low_first ? "low NAME first" : "high NAME first");
        // Fresh clients each round; the removals at the end empty the table (checked at the
        // bottom), so the second round starts clean.
        auto low = client(1), high = client(2);
        Client& first = low_first ? *low : *high;
        Client& second = low_first ? *high : *low;
        ASSERT_TRUE(first.handler.start_address_claim(kAddress, low_first ? kLowName : kHighName).ok());
        ASSERT_TRUE(second.handler.start_address_claim(kAddress, low_first ? kHighName : kLowName).ok());
        if (low_first) {
            EXPECT_THAT(first.frames(), testing::ElementsAre(address_claimed(kAddress, kLowName)));
            EXPECT_TRUE(second.frames().empty()) << "the higher NAME claimed on the bus";
        } else {
            // The first client, holding the high NAME, was alone in the group and sent its own
            // claim.
            EXPECT_EQ(first.frames().size(), 1u);  // alone at the time, it acted
            EXPECT_THAT(second.frames(), testing::ElementsAre(address_claimed(kAddress, kLowName)));
        }
        // respond marks the one entry that acts on the bus for the address; only the low NAME's
        // entry has it.
        EXPECT_EQ(entry_of(1, kAddress)->respond, 1);
        EXPECT_EQ(entry_of(2, kAddress)->respond, 0);

        // The high client learns that it no longer acts when it sees the low client's claim (its echo).
        EXPECT_TRUE(high->claimed(address_claimed(kAddress, kLowName), true).empty());
        pass_window();
        (void)low->update();
        (void)high->update();
        EXPECT_EQ(entry_of(1, kAddress)->state, AcState::Claimed);
        EXPECT_EQ(entry_of(2, kAddress)->state, AcState::Claimed);
        const auto high_states = high->drain().events;
        ASSERT_FALSE(high_states.empty());
        EXPECT_EQ(std::get<AddressClaimState>(high_states.back()).state, AcState::Claimed);
        // A respond of 0 in the local table keeps the high client's transport protocol from
        // answering at the address.
        EXPECT_EQ(high->addresses->respond_of(kAddress), std::uint8_t{0})
            << "the transport protocol of the high client would answer";
        EXPECT_EQ(low->addresses->respond_of(kAddress), std::uint8_t{1});

        // A request is answered by the acting client only.
        EXPECT_EQ(low->requested(request_to(255)).size(), 1u);
        EXPECT_TRUE(high->requested(request_to(255)).empty());
        EXPECT_TRUE(low->handler.remove_address_claim(kAddress).ok());
        EXPECT_TRUE(high->handler.remove_address_claim(kAddress).ok());
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(SharedClaims, AContenderIsMeasuredAgainstTheActingName) {
    auto low = client(1), high = client(2);
    ASSERT_TRUE(low->handler.start_address_claim(kAddress, kLowName).ok());
    ASSERT_TRUE(high->handler.start_address_claim(kAddress, kHighName).ok());
    pass_window();
    (void)low->update();
    (void)high->update();
    low->drain();
    high->drain();
    take_claim_log();

    // Between the two NAMEs: it beats the high client alone, but the group acts with the low NAME.
    const std::uint64_t between = (kLowName + kHighName) / 2;
    auto defence = low->claimed(address_claimed(kAddress, between), false);
    ASSERT_EQ(defence.size(), 1u);
    // The defending claim carries the acting NAME, not the rival's.
    EXPECT_EQ(defence[0].message, address_claimed(kAddress, kLowName));
    // The high client reads the same frame in its process but leaves the defence to the acting
    // client and keeps Claimed.
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, between), false).empty());
    EXPECT_EQ(entry_of(2, kAddress)->state, AcState::Claimed);

    // A winner takes the address from both; only the acting client sends Cannot Claim, whichever process
    // reads the frame first.
    const std::uint64_t winner = 0x10;
    // The high client reads the winner first and still sends nothing; the Cannot Claim goes out
    // once, from the low client.
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, winner), false).empty());
    auto cannot_claim = low->claimed(address_claimed(kAddress, winner), false);
    ASSERT_EQ(cannot_claim.size(), 1u);
    EXPECT_EQ(cannot_claim[0].message, encode_cannot_claim(kLowName));
    EXPECT_EQ(entry_of(1, kAddress)->state, AcState::CannotClaim);
    // Loss is recorded for every entry at the address, not only for the client that read the
    // frame.
    EXPECT_EQ(entry_of(2, kAddress)->state, AcState::CannotClaim);
    // Requests are answered once, with Cannot Claim (once the one on its way went out).
    low->handler.frame_taken(cannot_claim[0]);
    auto answers = low->requested(request_to(255));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].message, encode_cannot_claim(kLowName));
    EXPECT_TRUE(high->requested(request_to(255)).empty());
}

TEST_F(SharedClaims, ReleasingTheActingClaimHandsTheAddressToTheNextName) {
    auto low = client(1), high = client(2);
    // The high client starts first and acts alone until the lower NAME joins and takes over
    // acting.
    ASSERT_TRUE(high->handler.start_address_claim(kAddress, kHighName).ok());
    ASSERT_TRUE(low->handler.start_address_claim(kAddress, kLowName).ok());
    pass_window();
    (void)low->update();
    (void)high->update();
    low->drain();
    high->drain();
    take_claim_log();

    // Releasing the acting claim moves respond to the next NAME and returns a claim of that NAME,
    // so the bus sees the new holder.
    auto released = low->handler.remove_address_claim(kAddress);
    ASSERT_TRUE(released.ok());
    ASSERT_EQ(released.value().size(), 1u);
    EXPECT_EQ(released.value()[0].message, address_claimed(kAddress, kHighName))
        << "the bus must learn who holds the address now";
    EXPECT_THAT(take_claim_log(), testing::Contains("Address 128 on channel " + std::to_string(kChannelKey) +
                                                    " now claimed by another client"));
    EXPECT_EQ(entry_of(2, kAddress)->respond, 1);

    // The high client's transport protocol follows once it sees that claim.
    EXPECT_EQ(high->addresses->respond_of(kAddress), std::uint8_t{0});
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, kHighName), true).empty());
    EXPECT_EQ(high->addresses->respond_of(kAddress), std::uint8_t{1});
    // The high client was Claimed all along; only which client acts changed.
    EXPECT_TRUE(high->drain().events.empty()) << "the state did not change";
    EXPECT_EQ(high->requested(request_to(kAddress)).size(), 1u);

    // The last one out sends nothing.
    auto last = high->handler.remove_address_claim(kAddress);
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(last.value().empty());
    EXPECT_THAT(take_claim_log(),
                testing::Contains("Address 128 on channel " + std::to_string(kChannelKey) + " released"));
}

TEST_F(SharedClaims, SixteenEntriesAcrossClientsThenTheListIsFull) {
    auto a = client(1), b = client(2);
    // Even n go to a, odd n to b, both at 0x10 + n / 2, so the 16 claims fill eight addresses with
    // two clients each, each with its own NAME 0x100 + n.
    for (std::uint8_t n = 0; n < 16; ++n) {
        Client& c = n % 2 == 0 ? *a : *b;
        ASSERT_TRUE(c.handler.start_address_claim(static_cast<std::uint8_t>(0x10 + n / 2), 0x100 + n).ok());
    }
    take_claim_log();
    // A 17th entry is refused for either client, since the limit spans the whole table.
    const auto refused = a->handler.start_address_claim(0x40, 0x999);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Address list is full");
    EXPECT_THAT(take_claim_log(), testing::Contains("Maximum number of address claims reached"));

    // b already holds 0x10 (n = 1); this duplicate is reported as such although the table is also
    // full.
    const auto twice = b->handler.start_address_claim(0x10, 0x777);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message, "Address already claimed");

    // 0x13 was b's entry for n = 7; freeing it leaves one slot.
    ASSERT_TRUE(b->handler.remove_address_claim(0x13).ok());
    EXPECT_TRUE(a->handler.start_address_claim(0x40, 0x999).ok()) << "a freed entry makes room";
}

TEST_F(SharedClaims, ClaimsOnAnotherCanChannelAreAnotherGroup) {
    // Same table, but a different channel key puts there in its own group.
    auto here = client(1), there = client(2, kChannelKey + 1);
    ASSERT_TRUE(there->handler.start_address_claim(kAddress, kLowName).ok());
    ASSERT_TRUE(here->handler.start_address_claim(kAddress, kHighName).ok());
    // Although its NAME is higher, here is alone in its group and claims on the bus.
    EXPECT_EQ(here->frames().size(), 1u);
    EXPECT_EQ(entry_of(2, kAddress)->respond, 1);
    EXPECT_EQ(entry_of(1, kAddress)->respond, 1);
}

TEST_F(SharedClaims, EntriesOfAClientThatEndedAreFreedAndTheNextNameTakesOver) {
    auto survivor = client(2);
    ASSERT_TRUE(survivor->handler.start_address_claim(kAddress, kHighName).ok());
    {
        // A client that ended without releasing acted for the address: its entry stays, its token is gone.
        auto locked = manager->lock();
        // Index 0 holds the survivor's only entry; it loses respond, and a copy for client 77 with
        // the lower NAME, acting and with a transfer mark, is written to index 1.
        AddressClaim stale = locked.value().read(0);
        stale.respond = 0;
        locked.value().write(0, stale);
        stale.client_key = 77;
        stale.name = kLowName;
        stale.respond = 1;
        stale.rts_active = true;
        locked.value().write(1, stale);
    }
    survivor->drain();
    take_claim_log();

    pass_window();
    (void)survivor->update();
    EXPECT_THAT(take_claim_log(), testing::Contains("Found leftover address claim for address 128, channel " +
                                                    std::to_string(kChannelKey) + ", client 77"));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].client_key, 2u);
    EXPECT_EQ(entries()[0].respond, 1);
    EXPECT_THAT(survivor->frames(), testing::Contains(address_claimed(kAddress, kHighName)));
}

TEST_F(SharedClaims, AfterTwoEndedHoldersOnlyTheLiveClientClaimsOnce) {
    auto survivor = client(2);
    ASSERT_TRUE(survivor->handler.start_address_claim(kAddress, kHighName).ok());
    pass_window();
    (void)survivor->update();
    survivor->drain();
    {
        // Two clients that ended without releasing held the address before the survivor; the lower acted.
        auto locked = manager->lock();
        // The survivor's entry at index 0 loses respond; index 1 gets client 77 acting with the
        // lowest NAME, index 2 client 78 with the next one, not acting.
        AddressClaim entry = locked.value().read(0);
        entry.respond = 0;
        locked.value().write(0, entry);
        entry.client_key = 77;
        entry.name = kLowName;
        entry.respond = 1;
        locked.value().write(1, entry);
        entry.client_key = 78;
        entry.name = kLowName + 1;
        entry.respond = 0;
        locked.value().write(2, entry);
    }
    take_claim_log();

    (void)survivor->update();
    EXPECT_THAT(survivor->frames(), testing::ElementsAre(address_claimed(kAddress, kHighName)))
        << "a NAME of an ended client went on the bus";
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].respond, 1);
    // claim_owed is cleared once the takeover claim has been produced.
    EXPECT_FALSE(entries()[0].claim_owed);
    // Its own claim comes back: no rival.
    EXPECT_TRUE(survivor->claimed(address_claimed(kAddress, kHighName), true).empty());
    EXPECT_EQ(entry_of(2, kAddress)->state, AcState::Claimed);
}

TEST_F(SharedClaims, ATakeoverFoundByAnotherLookHappensAtTheSuccessorsNextLook) {
    auto survivor = client(2);
    auto elsewhere = client(3, kChannelKey + 1);
    ASSERT_TRUE(survivor->handler.start_address_claim(kAddress, kHighName).ok());
    pass_window();
    (void)survivor->update();
    survivor->drain();
    // Nothing of the survivor is pending, yet it looks at the table again soon: others change it.
    const auto next = survivor->update();
    EXPECT_TRUE(next);
    if (next) {
        EXPECT_LE(*next, clock->now() + SharedAcStorage::kLookInterval);
    }

    for (const bool by_gate : {false, true}) {
        SCOPED_TRACE(by_gate ? "found by the survivor's transfer gate"
                             : "found by a client on another CAN channel");
        {
            // A client that ended without releasing acted for the address.
            auto locked = manager->lock();
            // Moves acting from the survivor's entry to a stale client 77 written to index 15, the
            // table's last slot.
            for (std::size_t index = 0; index < locked.value().size(); ++index) {
                AddressClaim entry = locked.value().read(index);
                if (entry.client_key != 2 || entry.address != kAddress) continue;
                entry.respond = 0;
                locked.value().write(index, entry);
                entry.client_key = 77;
                entry.name = kLowName;
                entry.respond = 1;
                locked.value().write(15, entry);
            }
        }
        // Either way, a look by another path (the survivor's own transfer gate, or a client on
        // another channel starting a claim) finds and frees the stale entry.
        if (by_gate) {
            SharedTransferGate gate(survivor->table);
            EXPECT_TRUE(gate.acquire(kAddress, TransferKind::Broadcast));
            gate.release(kAddress, TransferKind::Broadcast);
        } else {
            ASSERT_TRUE(elsewhere->handler.start_address_claim(0x90, kLowName).ok());
        }
        EXPECT_FALSE(entry_of(77, kAddress)) << "the ended client's entry stays";
        // The other look frees the entry and marks the successor as owing a claim, since only the
        // successor's update sends its frames.
        EXPECT_TRUE(entry_of(2, kAddress)->claim_owed);
        (void)survivor->update();
        // The survivor's next update sends the owed claim and clears the mark.
        EXPECT_THAT(survivor->frames(), testing::ElementsAre(address_claimed(kAddress, kHighName)));
        EXPECT_FALSE(entry_of(2, kAddress)->claim_owed);
        EXPECT_EQ(entry_of(2, kAddress)->respond, 1);
    }
}

TEST_F(SharedClaims, WhenTheActingClientLosesTheAddressTheWholeGroupLosesIt) {
    auto low = client(1), high = client(2);
    ASSERT_TRUE(low->handler.start_address_claim(kAddress, kLowName).ok());
    pass_window();
    (void)low->update();
    low->drain();
    // The high client's process read the winner's claim before the high client joined; the low one reads it
    // after.
    const std::uint64_t winner = 0x10;
    // The high client reads the winner while not yet in the group, so nothing is recorded for it.
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, winner), false).empty());
    ASSERT_TRUE(high->handler.start_address_claim(kAddress, kHighName).ok());
    // Joining an address where the low client acts sends nothing.
    EXPECT_TRUE(high->frames().empty()) << "the low client acts";
    const auto cannot_claim = low->claimed(address_claimed(kAddress, winner), false);
    ASSERT_EQ(cannot_claim.size(), 1u);
    EXPECT_EQ(cannot_claim[0].message, encode_cannot_claim(kLowName));

    // After the window the high client does not reach Claimed: the group has lost the address, so
    // it reports CannotClaim and drops the address from its local table.
    pass_window();
    (void)high->update();
    EXPECT_EQ(entry_of(2, kAddress)->state, AcState::CannotClaim) << "held on without anyone acting";
    const auto high_states = high->drain().events;
    ASSERT_FALSE(high_states.empty());
    EXPECT_EQ(std::get<AddressClaimState>(high_states.back()).state, AcState::CannotClaim);
    EXPECT_TRUE(high->addresses->empty());
    // Summing respond over the entries shows exactly one entry still marked as acting.
    int acting = 0;
    for (const AddressClaim& entry : entries()) acting += entry.respond;
    EXPECT_EQ(acting, 1);
    // The high client's process reads the winner again: nothing more goes out.
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, winner), false).empty());
}

TEST_F(SharedClaims, AnEchoOfAClaimOfAClientThatLeftIsNoRival) {
    auto low = client(1), high = client(2);
    ASSERT_TRUE(low->handler.start_address_claim(kAddress, kLowName).ok());
    ASSERT_TRUE(high->handler.start_address_claim(kAddress, kHighName).ok());
    pass_window();
    (void)low->update();
    (void)high->update();
    low->drain();
    high->drain();
    // The low client leaves, so the high entry now acts alone.
    ASSERT_TRUE(low->handler.remove_address_claim(kAddress).ok());

    // The low client's claim, written before it let go, reaches the high client's process only now.
    EXPECT_TRUE(high->claimed(address_claimed(kAddress, kLowName), true).empty());
    EXPECT_EQ(entry_of(2, kAddress)->state, AcState::Claimed);
    EXPECT_TRUE(high->drain().events.empty());
}

TEST_F(SharedClaims, DestroyingAHandlerFreesItsEntries) {
    auto stays = client(2);
    ASSERT_TRUE(stays->handler.start_address_claim(0x22, kHighName).ok());
    {
        // goes has entries at 0x21 and at 0x22, where its lower NAME makes it act; destroying it
        // at the end of this scope frees both.
        auto goes = client(1);
        ASSERT_TRUE(goes->handler.start_address_claim(0x21, kLowName).ok());
        ASSERT_TRUE(goes->handler.start_address_claim(0x22, kLowName).ok());
        take_claim_log();
    }
    // Two log lines, one for each freed entry.
    EXPECT_EQ(take_claim_log().size(), 2u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].client_key, 2u);
    EXPECT_EQ(entries()[0].respond, 1) << "the remaining client acts for the address";
}

// ---- transmit marks

TEST_F(SharedClaims, TransmitMarksKeepOtherClientsFromOverlappingTransfers) {
    // A mark in the shared table stops another client from starting a transfer of the same kind
    // from the same address.
    auto a = client(1), b = client(2);
    ASSERT_TRUE(a->handler.start_address_claim(kAddress, kLowName).ok());
    ASSERT_TRUE(b->handler.start_address_claim(kAddress, kHighName).ok());
    SharedTransferGate gate_a(a->table), gate_b(b->table);
    constexpr auto kRts = TransferKind::ConnectionMode;
    constexpr auto kBam = TransferKind::Broadcast;

    EXPECT_TRUE(gate_a.acquire(kAddress, kRts));
    EXPECT_TRUE(entry_of(1, kAddress)->rts_active);
    // At most one connection-mode transfer runs per address across the group, and a broadcast may
    // run beside it.
    EXPECT_FALSE(gate_b.acquire(kAddress, kRts)) << "two connection-mode transfers";
    EXPECT_TRUE(gate_b.acquire(kAddress, kBam)) << "a broadcast may run beside it";
    // b already holds the broadcast mark for the address.
    EXPECT_FALSE(gate_a.acquire(kAddress, kBam));
    // A client can mark only an address it has an entry for.
    EXPECT_FALSE(gate_b.acquire(0x81, kBam)) << "no entry for the address";

    gate_a.release(kAddress, kRts);
    EXPECT_FALSE(entry_of(1, kAddress)->rts_active);
    // Once a's mark is released, b may take it.
    EXPECT_TRUE(gate_b.acquire(kAddress, kRts));
    gate_b.release(kAddress, kRts);
    gate_b.release(kAddress, kBam);
    EXPECT_FALSE(entry_of(2, kAddress)->rts_active);
    EXPECT_FALSE(entry_of(2, kAddress)->bam_active);

    // A channel with its CAN channel to itself lets everything start.
    LocalTransferGate alone;
    EXPECT_TRUE(alone.acquire(kAddress, kRts));
    // Only the shared gate refuses a transfer whose key is already busy instead of letting it
    // wait.
    EXPECT_FALSE(alone.refuses_busy_key());
    EXPECT_TRUE(gate_a.refuses_busy_key());
}

TEST_F(SharedClaims, AMarkStaysWhileAnotherTransferOfTheKindFromTheAddressRuns) {
    auto a = client(1), b = client(2);
    ASSERT_TRUE(a->handler.start_address_claim(kAddress, kLowName).ok());
    ASSERT_TRUE(b->handler.start_address_claim(kAddress, kHighName).ok());
    SharedTransferGate gate_b(b->table);
    TpHandler tp_a(clock, std::make_unique<SharedTransferGate>(a->table), a->addresses);
    tp_a.initialize();
    pass_window();
    (void)a->update();
    // Only after the window does a's local table let its transport protocol send from the address.
    ASSERT_TRUE(a->addresses->respond_of(kAddress));
    EngineOutbox out;

    const auto message_to = [](std::uint8_t destination) {
        J1939Message message;
        // 20 bytes exceed one frame, so each send starts a connection-mode transfer from kAddress.
        message.pgn = 0xEF00;
        message.priority = 6;
        message.source_address = kAddress;
        message.destination_address = destination;
        message.data = std::vector<std::uint8_t>(20, 0xAB);
        return message;
    };
    ASSERT_TRUE(tp_a.send_tp_message(message_to(0x10), std::nullopt, out).ok());
    // A second destination under a's own mark is allowed; the mark covers every connection-mode
    // transfer a runs from the address.
    ASSERT_TRUE(tp_a.send_tp_message(message_to(0x20), std::nullopt, out).ok());
    const auto again = tp_a.send_tp_message(message_to(0x10), std::nullopt, out);
    // A repeated key is refused with kErrBusy instead of queued.
    ASSERT_FALSE(again.ok()) << "a second transfer with the same key waits for nobody in a shared table";
    EXPECT_EQ(again.error().code, kErrBusy);

    // The transfer to 0x10 ends (its frame could not be written); the one to 0x20 still runs.
    J1939Message failed_frame;
    failed_frame.pgn = kPgnTpDt;
    failed_frame.source_address = kAddress;
    failed_frame.destination_address = 0x10;
    // A failed data-transfer frame ends the transfer to 0x10, but the mark stays while the one to
    // 0x20 runs.
    tp_a.handle_tx_failed(failed_frame, out);
    EXPECT_TRUE(entry_of(1, kAddress)->rts_active);
    EXPECT_FALSE(gate_b.acquire(kAddress, TransferKind::ConnectionMode));

    // Stopping the transport protocol ends the remaining transfer and releases the mark, so b may
    // then take it.
    tp_a.stop();
    EXPECT_FALSE(entry_of(1, kAddress)->rts_active) << "stopping releases the marks of what ran";
    EXPECT_TRUE(gate_b.acquire(kAddress, TransferKind::ConnectionMode));
}

}  // namespace
}  // namespace nembra
