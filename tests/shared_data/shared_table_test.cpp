// The shared segment, its locks and the shared data manager, with real processes: each test starts this
// executable again as children running one of the disabled TableRole tests, on a table of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_env.h"
#include "shared_data/shared_data_impl.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_data_manager.h"
#include "table_names.h"

namespace nembra {
namespace {

using test::ChildProcess;
using test::get_env;
using test::ReportFile;
using test::TableName;

constexpr auto kChildEnds = std::chrono::seconds(120);
constexpr const char* kReportVariable = "NEMBRA_TEST_REPORT";

// Fills the fields with distinct values, including a deadline 7 nanoseconds past a whole second,
// so a record that loses a field or any precision on its way through the table compares unequal.
AddressClaim sample_claim(std::uint8_t address, std::uint64_t name) {
    AddressClaim claim;
    claim.claim_deadline = Instant(std::chrono::seconds(1000) + std::chrono::nanoseconds(7));
    claim.channel_key = channel_key(73301, 1234, 1);
    claim.client_key = 42;
    claim.name = name;
    claim.state = AcState::Claimed;
    claim.address = address;
    return claim;
}

// Copies `more` and adds the table's name, then runs TableRole.DISABLED_<role> in a child.
std::unique_ptr<ChildProcess> start_role(const std::string& role, const TableName& table,
                                         const std::vector<test::EnvVar>& more = {}) {
    std::vector<test::EnvVar> env = more;
    env.push_back({test::kTableVariable, table.str()});
    return ChildProcess::start_test("TableRole.DISABLED_" + role, env);
}

// ---- one process

TEST(SharedTable, TheFirstToAllocateFindsCounterOneAndEmptyRecords) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->created());
    auto locked = manager->lock();
    ASSERT_TRUE(locked);
    // A freshly created table hands out 1 as its first handle.
    EXPECT_EQ(locked.value().next_handle(), 1u);
    for (std::size_t index = 0; index < SharedDataGuard::size(); ++index) {
        EXPECT_EQ(locked.value().read(index), empty_record()) << "record " << index;
        // An empty record holds address 254.
        EXPECT_EQ(locked.value().read(index).address, 254);
    }
}

TEST(SharedTable, TheSegmentLastsUntilItsLastUserLeaves) {
    TableName table;
    constexpr std::size_t kSize = 100;
    auto first = SharedDataImpl::create(table.str(), kSize);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created());
    auto second = SharedDataImpl::create(table.str(), kSize);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created());
    // The byte is written through `first`, which is then dropped while `second` stays attached.
    first->data()[7] = std::byte{0x5A};
    first.reset();

    auto third = SharedDataImpl::create(table.str(), kSize);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->created()) << "the segment went with its creator, while another user was attached";
    EXPECT_EQ(third->data()[7], std::byte{0x5A});

    // A segment of another size is not attached to, and the one there stays as it was.
    EXPECT_FALSE(SharedDataImpl::create(table.str(), kSize + 4));
    // SharedDataManager is refused too, because this segment is 100 bytes and not the table's
    // size.
    EXPECT_FALSE(SharedDataManager::allocate(table.str())) << "the table has another size";
    EXPECT_EQ(third->data()[7], std::byte{0x5A});

    second.reset();
    third.reset();
    auto fresh = SharedDataImpl::create(table.str(), kSize);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->created()) << "the last user out did not remove the segment";
    // Byte 7 is back to 0, so a freshly created segment starts zeroed.
    EXPECT_EQ(fresh->data()[7], std::byte{0});
    // A size of 0 is refused.
    EXPECT_FALSE(SharedDataImpl::create(table.str(), 0));
}

TEST(SharedTable, HandlesCountOnAndSkipZero) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->get_next_handle().value(), 1u);
    EXPECT_EQ(manager->get_next_handle().value(), 2u);
    // With the counter at its largest value, the next handle is 0xFFFFFFFF, and the one after that
    // wraps past 0 to 1.
    manager->lock().value().set_next_handle(0xFFFFFFFF);
    EXPECT_EQ(manager->get_next_handle().value(), 0xFFFFFFFFu);
    EXPECT_EQ(manager->get_next_handle().value(), 1u) << "0 is never a handle";
}

// Threads that enter the table's critical section check that nobody else is inside. With one manager
// the in-process mutex keeps them apart; with a manager each only the system's named lock does.
class TableLockThreads : public testing::TestWithParam<bool> {};

TEST_P(TableLockThreads, NeverHoldTheLockTogether) {
    const bool manager_each = GetParam();
    TableName table;
    constexpr int kThreads = 2, kRounds = 2000;
    std::vector<std::unique_ptr<SharedDataManager>> managers;
    // Either a single manager shared by both threads, or one manager per thread.
    for (int n = 0; n < (manager_each ? kThreads : 1); ++n) {
        managers.push_back(SharedDataManager::allocate(table.str()));
        ASSERT_TRUE(managers.back());
    }
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        SharedDataManager& manager = *managers[manager_each ? n : 0];
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto locked = manager.lock();
                // A failed lock counts as an overlap, which fails the test and ends this thread.
                if (!locked) {
                    ++overlaps;
                    return;
                }
                // fetch_add returns the count before this thread entered, so any value other than
                // 0 means another thread is inside.
                if (inside.fetch_add(1) != 0) ++overlaps;
                // Yielding while inside widens the window in which an overlap could occur.
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SharedTable, TableLockThreads, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             // Names the two instances OneManager and ManagerEach.
                             return param_info.param ? std::string("ManagerEach") : std::string("OneManager");
                         });

// ---- several processes

TEST(SharedTableProcesses, LaterProcessesSeeWhatTheFirstLeft) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->created());
    // The parent takes handle 1 and the child takes 2, so the parent's next handle is 3.
    EXPECT_EQ(manager->get_next_handle().value(), 1u);
    manager->lock().value().write(5, sample_claim(0x80, 0xA000));

    auto child = start_role("AttachesAndAddsAClaim", table);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_for(kChildEnds), 0);

    {
        auto locked = manager->lock();
        ASSERT_TRUE(locked);
        // Record 6 is the one the child wrote. Record 5, written before the child ran, must be
        // unchanged.
        EXPECT_EQ(locked.value().read(6), sample_claim(0x81, 0xB000));
        EXPECT_EQ(locked.value().read(5), sample_claim(0x80, 0xA000));
    }
    EXPECT_EQ(manager->get_next_handle().value(), 3u);

    // The creator is the last one out: the segment goes with it.
    manager.reset();
    // Once the creator was dropped, allocating again builds the table anew, and its counter is
    // back at 1.
    auto again = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->created());
    EXPECT_EQ(again->get_next_handle().value(), 1u);
}

TEST(TableRole, DISABLED_AttachesAndAddsAClaim) {
    // With no argument, allocate() finds the table the parent named through test::kTableVariable,
    // as the name check below confirms.
    auto manager = SharedDataManager::allocate();
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->created());
    EXPECT_EQ(manager->name(), get_env(test::kTableVariable));
    {
        auto locked = manager->lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked.value().read(5), sample_claim(0x80, 0xA000));
        // Only record 5 was written, so its neighbour is still empty.
        EXPECT_EQ(locked.value().read(4), empty_record());
        locked.value().write(6, sample_claim(0x81, 0xB000));
    }
    EXPECT_EQ(manager->get_next_handle().value(), 2u);
}

TEST(SharedTableProcesses, HandlesOfConcurrentProcessesNeverRepeat) {
    // Each child runs two threads of 500 handles each, which makes 1000 per child and 4000 in all.
    constexpr int kProcesses = 4, kHandlesEach = 1000;
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);

    std::vector<std::unique_ptr<ReportFile>> reports;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int n = 0; n < kProcesses; ++n) {
        // Each child gets a report file of its own for the handles it took.
        reports.push_back(std::make_unique<ReportFile>(table.str() + "_" + std::to_string(n)));
        children.push_back(start_role("TakesHandles", table, {{kReportVariable, reports.back()->path()}}));
        ASSERT_TRUE(children.back());
    }
    // All children are started before any is waited for, so they take handles at the same time.
    for (auto& child : children) EXPECT_EQ(child->wait_for(kChildEnds), 0);

    std::set<std::uint32_t> seen;
    for (const auto& report : reports) {
        std::ifstream in(report->path());
        std::uint32_t handle;
        int count = 0;
        while (in >> handle) {
            // insert() yields false when the handle was already in the set, meaning two takers got
            // the same handle.
            EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " was handed out twice";
            ++count;
        }
        EXPECT_EQ(count, kHandlesEach);
    }
    EXPECT_EQ(seen.size(), std::size_t{kProcesses * kHandlesEach});
    // The parent took no handle itself, so after handles 1 to 4000 were handed out, it gets 4001.
    EXPECT_EQ(manager->get_next_handle().value(), std::uint32_t{kProcesses * kHandlesEach + 1});
}

// Two threads take handles, and in between enter the table and check in record 0 that nobody else is inside,
// from this process or another.
TEST(TableRole, DISABLED_TakesHandles) {
    constexpr int kThreads = 2, kHandlesEach = 500;
    auto manager = SharedDataManager::allocate();
    ASSERT_TRUE(manager);
    std::vector<std::vector<std::uint32_t>> handles(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            // The process id shifted left 8 bits, with the thread's number 1 or 2 in the low byte.
            // It is never 0 and differs for each thread in each process; for example, pid 1234
            // with thread 0 gives 315905.
            const std::uint64_t me = (std::uint64_t{test::process_id()} << 8) | std::uint64_t(n + 1);
            for (int round = 0; round < kHandlesEach; ++round) {
                auto handle = manager->get_next_handle();
                auto locked = manager->lock();
                if (!handle || !locked) {
                    ++failures;
                    return;
                }
                handles[n].push_back(handle.value());
                SharedDataGuard& table = locked.value();
                AddressClaim marker = table.read(0);
                // A non-zero name means another thread, in this process or another, left its mark
                // and has not yet cleared it.
                if (marker.name != 0) ++failures;  // somebody else is inside
                marker.name = me;
                table.write(0, marker);
                // Yielding between the write and the read-back gives any other holder time to
                // overwrite the mark, if the lock let one in.
                std::this_thread::yield();
                if (table.read(0).name != me) ++failures;
                marker.name = 0;
                table.write(0, marker);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::ofstream out(get_env(kReportVariable));
    for (const auto& list : handles) {
        // The counter only grows while 4000 handles are handed out, so each thread's handles come
        // out in ascending order.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (std::uint32_t handle : list) out << handle << '\n';
    }
}

TEST(SharedTableProcesses, AProcessKilledHoldingTheLockDoesNotBlockTheOthers) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    // The holder writes to this file only after it took the lock.
    ReportFile holding(table.str() + "_holding");
    auto holder = start_role("HoldsTheLockForever", table, {{kReportVariable, holding.path()}});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holding.wait_until_present(kChildEnds)) << "the holder never took the lock";
    // Killed while it still holds the lock.
    holder->kill();

    // A new process must get the lock within a second, even though the killed holder never
    // released it.
    auto next = start_role("TakesTheLockWithinASecond", table);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->wait_for(kChildEnds), 0);
    // The parent's own manager gets the lock afterwards as well.
    EXPECT_TRUE(manager->lock());
}

TEST(TableRole, DISABLED_HoldsTheLockForever) {
    auto manager = SharedDataManager::allocate();
    ASSERT_TRUE(manager);
    auto locked = manager->lock();
    ASSERT_TRUE(locked);
    std::ofstream(get_env(kReportVariable)) << "holding\n";
    // Only kill() ends this role.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(TableRole, DISABLED_TakesTheLockWithinASecond) {
    auto manager = SharedDataManager::allocate();
    ASSERT_TRUE(manager);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->lock());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A 32-bit and a 64-bit process share one table on Linux: the build for the other word size runs the child.
TEST(SharedTableProcesses, ProcessesOfTheOtherWordSizeShareTheTable) {
    // The build supplies this path; it is empty when there is no program of the other word size
    // for this system.
    const std::string peer = NEMBRA_PEER_TEST_PROGRAM;
    if (peer.empty() || !std::filesystem::exists(peer)) {
        GTEST_SKIP() << "no test program of the other word size (build it to run this test): "
                     << (peer.empty() ? std::string("none for this system") : peer);
    }
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->get_next_handle().value(), 1u);
    manager->lock().value().write(5, sample_claim(0x80, 0xA000));

    // The peer program runs only the attaching role, and the extra flag lets a disabled test run.
    auto child = ChildProcess::start(
        peer, {"--gtest_filter=TableRole.DISABLED_AttachesAndAddsAClaim", "--gtest_also_run_disabled_tests"},
        {{test::kTableVariable, table.str()}});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_for(kChildEnds), 0);
    // The peer wrote record 6 and took handle 2, exactly as a child of this word size does.
    EXPECT_EQ(manager->lock().value().read(6), sample_claim(0x81, 0xB000));
    EXPECT_EQ(manager->get_next_handle().value(), 3u);
}

}  // namespace
}  // namespace nembra
