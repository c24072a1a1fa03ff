// Switching a process to the shared table through the C interface. A process switches at most once, so
// every switch happens in a child process that runs one of the disabled ConfigureRole tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "nembra.h"
#include "shared_data/shared_data_impl.h"
#include "shared_data_manager/shared_data_manager.h"
#include "table_names.h"

namespace nembra {
namespace {

using test::ChildProcess;
using test::TableName;

// How long a parent waits for a child role to finish; every test here expects wait_for to give 0,
// the exit status of a child whose role passed.
constexpr auto kChildEnds = std::chrono::seconds(120);
constexpr std::int32_t kBitRate = 250000;

// Runs ConfigureRole.DISABLED_<role> in a child and passes the table's name through
// test::kTableVariable, so each test's child works on a table of that test's own;
// "ConfigureIsRefused", for example, runs ConfigureRole.DISABLED_ConfigureIsRefused.
std::unique_ptr<ChildProcess> start_role(const std::string& role, const TableName& table) {
    return ChildProcess::start_test("ConfigureRole.DISABLED_" + role, {{test::kTableVariable, table.str()}});
}

// Creates a channel on CAN channel `can_channel` of the virtual driver; its handle.
std::uint32_t create_channel(std::int32_t can_channel = 0) {
    const j1939_create_result created = j1939_create_channel(can_channel, 1, kBitRate);
    // EXPECT rather than ASSERT: a failed create is reported, and the handle from the failed
    // result is still returned, so the caller's handle check fails as well.
    EXPECT_EQ(created.status, J1939_OK);
    return created.handle;
}

TEST(ConfigureSharedTable, NewChannelsTakeHandlesFromTheSharedCounter) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    // The child's own counter starts at 1, as the other roles show, so handles 6 and 7 in the
    // child can only have come from this shared counter.
    manager->lock().value().set_next_handle(6);

    auto child = start_role("ConfiguresThenCreatesChannels", table);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kChildEnds), 0);
    // The child took 6 and 7, which leaves the shared counter at 8.
    EXPECT_EQ(manager->get_next_handle().value(), 8u);
}

TEST(ConfigureRole, DISABLED_ConfiguresThenCreatesChannels) {
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    EXPECT_EQ(j1939_configure_shared_address_table(), J1939_ERR_FAILED) << "a second switch";
    const std::uint32_t first = create_channel();
    EXPECT_EQ(first, 6u);
    EXPECT_EQ(j1939_destroy_channel(first), J1939_OK);
    // Destroying handle 6 does not give it back: the next channel still takes 7 from the counter.
    EXPECT_EQ(create_channel(), 7u);
}

TEST(ConfigureSharedTable, AfterTheFirstChannelIsRefusedAndChangesNothing) {
    TableName table;
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    // Had the refused child taken even one handle from the shared counter, it would read 101
    // afterwards.
    manager->lock().value().set_next_handle(100);

    auto child = start_role("CreatesAChannelThenConfigures", table);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kChildEnds), 0);
    EXPECT_EQ(manager->get_next_handle().value(), 100u);
}

TEST(ConfigureRole, DISABLED_CreatesAChannelThenConfigures) {
    // This first channel comes from the process's own counter, and because it already exists, the
    // switch below is refused.
    EXPECT_EQ(create_channel(), 1u);
    EXPECT_EQ(j1939_configure_shared_address_table(), J1939_ERR_FAILED);
    EXPECT_EQ(create_channel(1), 2u) << "handles still come from the process's own counter";
}

TEST(ConfigureSharedTable, ATableOfAnotherSizeIsRefusedAndLeftAsItWas) {
    TableName table;
    constexpr std::size_t kOtherSize = 100;
    // A 100-byte segment under the table's name, a size other than the table's, so the child's
    // switch must be refused.
    auto other = SharedDataImpl::create(table.str(), kOtherSize);
    ASSERT_TRUE(other);
    // Each byte holds its own index (byte 7 holds 7), so any write the child made is caught by the
    // check below.
    for (std::size_t n = 0; n < kOtherSize; ++n) other->data()[n] = std::byte(n);

    auto child = start_role("ConfigureIsRefused", table);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(kChildEnds), 0);

    for (std::size_t n = 0; n < kOtherSize; ++n) ASSERT_EQ(other->data()[n], std::byte(n)) << "byte " << n;
    // This drops the test's own attachment. If the refused child had still counted as a user, the
    // segment would survive, and the create below would report created() false.
    other.reset();
    auto after = SharedDataImpl::create(table.str(), kOtherSize);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->created()) << "the refused process was counted as a user of the segment";
}

TEST(ConfigureRole, DISABLED_ConfigureIsRefused) {
    EXPECT_EQ(j1939_configure_shared_address_table(), J1939_ERR_FAILED);
    // Handle 1 is the first value of the process's own counter.
    EXPECT_EQ(create_channel(), 1u) << "the process goes on with its own handles";
}

}  // namespace
}  // namespace nembra
