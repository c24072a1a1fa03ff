// Processes that share the address table create channels, claim and release addresses at random, and are
// killed now and then; after every step each checks the table. On Linux, 32-bit and 64-bit processes share
// one table: when the test program of the other word size has been built, half of the processes are of that
// build (their virtual buses are their own, the table is common).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/liveness_token.h"
#include "child_process.h"
#include "nembra.h"
#include "process_env.h"
#include "shared_data_manager/shared_claim_table.h"
#include "shared_data_manager/shared_data_manager.h"
#include "shared_process.h"
#include "table_names.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecondsVariable = "NEMBRA_STRESS_SECONDS";
constexpr const char* kIndexVariable = "NEMBRA_STRESS_INDEX";
constexpr const char* kCreationsVariable = "NEMBRA_STRESS_CREATIONS";
constexpr int kProcesses = 4;
constexpr int kChannelsEach = 2;
constexpr int kMaxClaimsEach = 3;  // 8 clients x 3 > 16 entries: the table fills now and then
constexpr std::uint8_t kFirstAddress = 0x80;
constexpr int kAddresses = 4;
constexpr auto kChildEnds = 120s;
constexpr int kKilledExitCode = 128 + 9;

int stress_seconds() {
    const std::string value = get_env(kSecondsVariable);
    return value.empty() ? NEMBRA_STRESS_DEFAULT_SECONDS : std::atoi(value.c_str());
}

// The same test program built for the other word size, when there is one: its processes share the table.
std::string peer_program() {
    const std::string peer = NEMBRA_PEER_TEST_PROGRAM;
    if (peer.empty() || !std::filesystem::exists(peer)) {
        std::cout
            << "[ stress   ] the mixed 32/64-bit part is skipped: no test program of the other word size ("
            << (peer.empty() ? std::string("none for this system") : peer + " is not built") << ")"
            << std::endl;
        return {};
    }
    return peer;
}

// Starts the role `role` in this program, or in `program` when one is named.
std::unique_ptr<ChildProcess> start_role(const std::string& program, const std::string& role,
                                         const std::vector<EnvVar>& env) {
    if (program.empty()) return ChildProcess::start_test(role, env);
    std::vector<EnvVar> inherited = env;
    inherited.push_back({"NEMBRA_TEST_INHERIT_NAMESPACE", "1"});
    return ChildProcess::start(program, {"--gtest_filter=" + role, "--gtest_also_run_disabled_tests"},
                               inherited);
}

std::string describe(const std::vector<AddressClaim>& entries) {
    std::ostringstream text;
    for (const AddressClaim& entry : entries) {
        text << "\n  channel " << entry.channel_key << " client " << entry.client_key << " address "
             << int(entry.address) << " name " << std::hex << entry.name << std::dec << " state "
             << int(entry.state) << " respond " << int(entry.respond);
    }
    return text.str();
}

bool standing(const AddressClaim& entry) {
    return entry.state == AcState::ClaimSent || entry.state == AcState::Claimed;
}

// What a look at the table found.
struct TableCheck {
    std::vector<AddressClaim> entries;
    // Groups with an entry of a client that is gone; the next client to take the table frees it.
    int groups_awaiting_cleanup = 0;
};

// Reads the table under its lock, as it is (nothing freed or chosen by the look), and checks every group of
// live entries: exactly one of them acts, and the lowest NAME that still stands when any does. Failures are
// added to the running test.
TableCheck check_table(SharedDataManager& manager) {
    TableCheck check;
    auto locked = manager.lock();
    if (!locked) {
        ADD_FAILURE() << "cannot lock the table";
        return check;
    }
    for (std::size_t index = 0; index < locked.value().size(); ++index) {
        const AddressClaim entry = locked.value().read(index);
        if (in_use(entry)) check.entries.push_back(entry);
    }
    std::map<std::uint32_t, bool> alive;
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<AddressClaim>> groups;
    for (const AddressClaim& entry : check.entries) {
        if (!alive.contains(entry.client_key))
            alive[entry.client_key] =
                platform::LivenessToken::is_held(liveness_token_name(manager.name(), entry.client_key));
        groups[{entry.channel_key, entry.address}].push_back(entry);
    }
    std::set<std::pair<std::uint32_t, std::uint8_t>> held;
    for (const AddressClaim& entry : check.entries) {
        EXPECT_TRUE(held.insert({entry.client_key, entry.address}).second)
            << "a client holds an address twice:" << describe(check.entries);
    }
    for (const auto& [key, group] : groups) {
        bool awaiting = false;
        for (const AddressClaim& entry : group) awaiting = awaiting || !alive[entry.client_key];
        if (awaiting) {
            ++check.groups_awaiting_cleanup;
            continue;
        }
        int acting = 0;
        const AddressClaim* actor = nullptr;
        const AddressClaim* lowest_standing = nullptr;
        for (const AddressClaim& entry : group) {
            if (entry.respond == 1) {
                ++acting;
                actor = &entry;
            }
            if (standing(entry) && (!lowest_standing || entry.name < lowest_standing->name))
                lowest_standing = &entry;
        }
        EXPECT_EQ(acting, 1) << "acting entries of one address:" << describe(check.entries);
        if (acting == 1 && lowest_standing) {
            EXPECT_EQ(actor->name, lowest_standing->name)
                << "the address is held, but not the lowest NAME that holds it acts:"
                << describe(check.entries);
        }
    }
    return check;
}

// ---- creating channels at once

TEST(SharedClaimsStress, ProcessesCreatingChannelsAtOnceAllSucceed) {
    TableName table;
    auto manager = std::shared_ptr<SharedDataManager>(SharedDataManager::allocate(table.str()));
    ASSERT_TRUE(manager);
    const std::string peer = peer_program();
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int index = 0; index < kProcesses; ++index) {
        children.push_back(start_role(index % 2 == 1 ? peer : std::string(),
                                      "StressRole.DISABLED_CreatesAndDestroysChannels",
                                      {{kTableVariable, table.str()}, {kCreationsVariable, "300"}}));
        ASSERT_TRUE(children.back());
    }
    for (int index = 0; index < kProcesses; ++index)
        EXPECT_EQ(children[index]->wait_for(kChildEnds), 0) << "process " << index << " (a create failed)";
    EXPECT_TRUE(check_table(*manager).entries.empty());
}

TEST(StressRole, DISABLED_CreatesAndDestroysChannels) {
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    const int creations = std::atoi(get_env(kCreationsVariable).c_str());
    int failed = 0;
    for (int n = 0; n < creations; ++n) {
        const j1939_create_result created = j1939_create_channel(n % 2, 1, 0);
        if (created.status != J1939_OK) {
            ++failed;
            continue;
        }
        EXPECT_EQ(j1939_destroy_channel(created.handle), J1939_OK);
    }
    EXPECT_EQ(failed, 0) << "of " << creations << " creations";
}

// ---- claims, releases, new channels and killed processes

TEST(SharedClaimsStress, ProcessesClaimingReleasingAndDyingKeepTheTableConsistent) {
    TableName table;
    auto manager = std::shared_ptr<SharedDataManager>(SharedDataManager::allocate(table.str()));
    ASSERT_TRUE(manager);
    BatonFolder baton_folder(table.str());
    const Baton baton(baton_folder.path());
    const int seconds = stress_seconds();
    const std::string peer = peer_program();
    // Each channel on a bus of its own, with a silent node of another channel that lets its frames go out:
    // claims on one channel never contend with those on the other. Processes of the other word size meet on
    // buses of their own, laid out alike.
    set_env("TRELIX_VIRTUAL_BUSES", "0,2;1,3");

    struct Member {
        std::unique_ptr<ChildProcess> process;
        int index;
    };
    int started = 0;
    const auto start_member = [&](bool other_build) {
        const int index = started++;
        return Member{
            start_role(other_build ? peer : std::string(), "StressRole.DISABLED_ClaimsAndReleasesAtRandom",
                       {{kTableVariable, table.str()},
                        {kBatonVariable, baton_folder.path()},
                        {kSecondsVariable, std::to_string(seconds)},
                        {kIndexVariable, std::to_string(index)}}),
            index};
    };
    std::vector<Member> members;
    for (int n = 0; n < kProcesses; ++n) {
        members.push_back(start_member(!peer.empty() && n % 2 == 1));
        ASSERT_TRUE(members.back().process);
    }

    // Every few hundred milliseconds a random member is killed and another started in its place, until a
    // little before the members end by themselves.
    std::mt19937 random(static_cast<unsigned>(process_id()));
    int killed = 0;
    const auto stop_killing = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) - 1500ms;
    while (std::chrono::steady_clock::now() < stop_killing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 300));
        const std::size_t victim = random() % members.size();
        Member& member = members[victim];
        member.process->kill();
        const int code = member.process->wait_for(0ms).value_or(-1);
        EXPECT_TRUE(code == kKilledExitCode || code == 0)
            << "member " << member.index << " ended with " << code;
        ++killed;
        member = start_member(!peer.empty() && victim % 2 == 1);
        ASSERT_TRUE(member.process);
    }

    long steps = 0, refused = 0, creations = 0, finished = 0;
    for (Member& member : members) {
        EXPECT_EQ(member.process->wait_for(std::chrono::seconds(seconds) + kChildEnds), 0)
            << "member " << member.index;
        std::istringstream report(baton.wait("report" + std::to_string(member.index)).value_or(""));
        long done = 0, full = 0, created = 0;
        report >> done >> full >> created;
        steps += done;
        refused += full;
        creations += created;
        ++finished;
    }
    std::cout << "[ stress   ] " << kProcesses << " processes"
              << (peer.empty() ? "" : " (two of each word size)") << " x " << kChannelsEach << " channels, "
              << seconds << " s, " << killed << " killed: " << steps << " steps checked by the " << finished
              << " that ended, " << creations << " channels created, " << refused
              << " claims refused as the table was full" << std::endl;
    RecordProperty("steps", std::to_string(steps));
    EXPECT_GT(steps, 0);

    // The last killed members' entries wait for the next client: it frees them all.
    (void)check_table(*manager);
    auto next = SharedClaimTable::bind(manager, 0, manager->get_next_handle().value());
    ASSERT_TRUE(next);
    ASSERT_TRUE(next.value()->lock());
    const auto left = check_table(*manager).entries;
    EXPECT_TRUE(left.empty()) << "entries left after every process ended:" << describe(left);
}

TEST(StressRole, DISABLED_ClaimsAndReleasesAtRandom) {
    const int index = std::atoi(get_env(kIndexVariable).c_str());
    const Baton baton(get_env(kBatonVariable));
    const std::string table_name = get_env(kTableVariable);
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    auto checker = SharedDataManager::allocate(table_name);
    ASSERT_TRUE(checker);
    RawNode first_bus(2), second_bus(3);
    ASSERT_EQ(first_bus.status(), TRELIX_OK);
    ASSERT_EQ(second_bus.status(), TRELIX_OK);

    struct Client {
        std::unique_ptr<SharingNode> node;
        std::map<std::uint8_t, std::uint64_t> claims;  // address -> NAME
    };
    std::vector<Client> clients;
    for (int channel = 0; channel < kChannelsEach; ++channel)
        clients.push_back(Client{std::make_unique<SharingNode>(channel, 0), {}});
    ASSERT_FALSE(testing::Test::HasFailure()) << "a channel could not be created";

    std::mt19937_64 random(0x5EED0000u + static_cast<unsigned>(index));
    long steps = 0, full = 0, creations = kChannelsEach;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stress_seconds());
    while (std::chrono::steady_clock::now() < until) {
        const int which = static_cast<int>(random() % kChannelsEach);
        Client& client = clients[which];
        const auto address = static_cast<std::uint8_t>(kFirstAddress + random() % kAddresses);
        if (random() % 16 == 0) {
            // A channel goes with its claims, and a new one comes, while the others create theirs.
            client.node.reset();
            client.claims.clear();
            client.node = std::make_unique<SharingNode>(which, 0);
            ASSERT_FALSE(testing::Test::HasFailure()) << "a channel could not be created";
            ++creations;
        } else if (client.claims.contains(address)) {
            ASSERT_EQ(j1939_remove_address_claim(client.node->handle, address), J1939_OK);
            client.claims.erase(address);
        } else if (static_cast<int>(client.claims.size()) < kMaxClaimsEach) {
            // Distinct for every client: the low bits name the process and the channel.
            const std::uint64_t name = (random() & 0xFFFFFFFFFF000000ull) | std::uint64_t(index) << 4 | which;
            if (j1939_claim_address(client.node->handle, address, name) == J1939_OK) {
                client.claims[address] = name;
            } else {
                ++full;
            }
        }
        ++steps;

        const TableCheck check = check_table(*checker);
        ASSERT_FALSE(testing::Test::HasFailure());
        for (const Client& mine : clients) {
            std::map<std::uint8_t, std::uint64_t> found;
            for (const AddressClaim& entry : check.entries) {
                if (entry.client_key == mine.node->handle) found[entry.address] = entry.name;
            }
            ASSERT_EQ(found, mine.claims) << "client " << mine.node->handle << ":" << describe(check.entries);
        }
    }
    baton.signal("report" + std::to_string(index),
                 std::to_string(steps) + " " + std::to_string(full) + " " + std::to_string(creations));
}

}  // namespace
}  // namespace nembra::test
