// Four processes with two channels each claim and release a few addresses at random, and after every step
// check the shared table: one acting entry per address of a CAN channel (the lowest NAME while none of them
// lost the address), no client holding an address twice, no entry of a client that is gone, and each
// channel's own entries exactly the claims it made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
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

constexpr const char* kSecondsVariable = "NEMBRA_STRESS_SECONDS";
constexpr const char* kIndexVariable = "NEMBRA_STRESS_INDEX";
constexpr int kProcesses = 4;
constexpr int kChannelsEach = 2;
constexpr int kMaxClaimsEach = 3;  // 8 clients x 3 > 16 entries: the table fills now and then
constexpr std::uint8_t kFirstAddress = 0x80;
constexpr int kAddresses = 4;

int stress_seconds() {
    const std::string value = get_env(kSecondsVariable);
    return value.empty() ? NEMBRA_STRESS_DEFAULT_SECONDS : std::atoi(value.c_str());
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

// The in-use entries, read under the table lock; empty when it cannot be taken. With `table_name`, every
// entry's client is checked to be alive while the lock is still held (a client frees its entries before it
// lets go of its token, and only under the lock).
std::vector<AddressClaim> in_use_entries(SharedDataManager& manager, const std::string& table_name = {}) {
    std::vector<AddressClaim> entries;
    auto locked = manager.lock();
    if (!locked) {
        ADD_FAILURE() << "cannot lock the table";
        return entries;
    }
    for (std::size_t index = 0; index < locked.value().size(); ++index) {
        const AddressClaim entry = locked.value().read(index);
        if (in_use(entry)) entries.push_back(entry);
    }
    if (table_name.empty()) return entries;
    for (const AddressClaim& entry : entries) {
        EXPECT_TRUE(platform::LivenessToken::is_held(liveness_token_name(table_name, entry.client_key)))
            << "an entry of client " << entry.client_key << ", which is gone:" << describe(entries);
    }
    return entries;
}

TEST(SharedClaimsStress, ProcessesClaimingAndReleasingKeepTheTableConsistent) {
    TableName table;
    auto manager = std::shared_ptr<SharedDataManager>(SharedDataManager::allocate(table.str()));
    ASSERT_TRUE(manager);
    BatonFolder baton_folder(table.str());
    const Baton baton(baton_folder.path());
    const int seconds = stress_seconds();
    // Each channel on a bus of its own, with a silent node of another channel that lets its frames go out:
    // claims on one channel never contend with those on the other.
    set_env("TRELIX_VIRTUAL_BUSES", "0,2;1,3");
    RawNode first_bus(2), second_bus(3);
    ASSERT_EQ(first_bus.status(), TRELIX_OK);
    ASSERT_EQ(second_bus.status(), TRELIX_OK);

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int index = 0; index < kProcesses; ++index) {
        children.push_back(ChildProcess::start_test("StressRole.DISABLED_ClaimsAndReleasesAtRandom",
                                                    {{kTableVariable, table.str()},
                                                     {kBatonVariable, baton_folder.path()},
                                                     {kSecondsVariable, std::to_string(seconds)},
                                                     {kIndexVariable, std::to_string(index)}}));
        ASSERT_TRUE(children.back());
    }
    long steps = 0, refused = 0;
    for (int index = 0; index < kProcesses; ++index) {
        EXPECT_EQ(children[index]->wait_for(std::chrono::seconds(seconds + 120)), 0) << "process " << index;
        std::istringstream report(baton.wait("report" + std::to_string(index)).value_or(""));
        long done = 0, full = 0;
        report >> done >> full;
        steps += done;
        refused += full;
    }
    std::cout << "[ stress   ] " << kProcesses << " processes x " << kChannelsEach << " channels, " << seconds
              << " s: " << steps << " steps checked, " << refused << " claims refused as the table was full"
              << std::endl;
    RecordProperty("steps", std::to_string(steps));
    EXPECT_GT(steps, 0);
    const auto left = in_use_entries(*manager);
    EXPECT_TRUE(left.empty()) << "entries left after every process closed its channels:" << describe(left);
}

TEST(StressRole, DISABLED_ClaimsAndReleasesAtRandom) {
    const int index = std::atoi(get_env(kIndexVariable).c_str());
    const Baton baton(get_env(kBatonVariable));
    const std::string table_name = get_env(kTableVariable);
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    auto checker = SharedDataManager::allocate(table_name);
    ASSERT_TRUE(checker);

    struct Client {
        std::unique_ptr<SharingNode> node;
        std::map<std::uint8_t, std::uint64_t> claims;  // address -> NAME
    };
    std::vector<Client> clients;
    for (int channel = 0; channel < kChannelsEach; ++channel)
        clients.push_back(Client{std::make_unique<SharingNode>(channel, 0), {}});

    std::mt19937_64 random(0x5EED0000u + static_cast<unsigned>(index));
    long steps = 0, full = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stress_seconds());
    while (std::chrono::steady_clock::now() < until) {
        const int which = static_cast<int>(random() % kChannelsEach);
        Client& client = clients[which];
        const auto address = static_cast<std::uint8_t>(kFirstAddress + random() % kAddresses);
        if (client.claims.contains(address)) {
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

        const auto entries = in_use_entries(*checker, table_name);
        ASSERT_FALSE(testing::Test::HasFailure());
        std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<AddressClaim>> groups;
        std::set<std::pair<std::uint32_t, std::uint8_t>> held;
        for (const AddressClaim& entry : entries) {
            groups[{entry.channel_key, entry.address}].push_back(entry);
            ASSERT_TRUE(held.insert({entry.client_key, entry.address}).second)
                << "a client holds an address twice:" << describe(entries);
        }
        for (const auto& [key, group] : groups) {
            int acting = 0;
            bool all_standing = true;
            const AddressClaim* lowest = &group.front();
            for (const AddressClaim& entry : group) {
                acting += entry.respond;
                all_standing = all_standing && entry.state != AcState::CannotClaim;
                if (entry.name < lowest->name) lowest = &entry;
            }
            ASSERT_EQ(acting, 1) << "acting entries of one address:" << describe(entries);
            // A group that lost the address to a claim on the bus keeps the entry that acted when it lost;
            // every join or release since chose it again.
            if (all_standing) {
                ASSERT_EQ(lowest->respond, 1) << "the lowest NAME does not act:" << describe(entries);
            }
        }
        for (const Client& mine : clients) {
            std::map<std::uint8_t, std::uint64_t> found;
            for (const AddressClaim& entry : entries) {
                if (entry.client_key == mine.node->handle) found[entry.address] = entry.name;
            }
            ASSERT_EQ(found, mine.claims) << "client " << mine.node->handle << ":" << describe(entries);
        }
    }
    baton.signal("report" + std::to_string(index), std::to_string(steps) + " " + std::to_string(full));
}

}  // namespace
}  // namespace nembra::test
