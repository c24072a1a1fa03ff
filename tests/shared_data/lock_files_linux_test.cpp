// Where the locks of a shared table live on Linux, and what is refused there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/platform/liveness_token.h"
#include "base/platform/lock_file_linux.h"
#include "log_capture.h"
#include "process_env.h"
#include "shared_data/shared_record.h"
#include "shared_data_manager/shared_claim_table.h"
#include "shared_data_manager/shared_data_manager.h"
#include "table_names.h"

namespace nembra {
namespace {

using test::TableName;

// True when an error line containing `text` was logged.
bool logged_error(const std::string& text) {
    for (const auto& line : test::LogCapture::instance().containing(text)) {
        if (line.level == log::Level::Error) return true;
    }
    return false;
}

TEST(SharedTableLockFiles, LiveInTheLockFolderWhateverTmpdirSays) {
    TableName table;
    const std::string folder = test::lock_folder();
    // /run/lock where the system keeps it for everyone (Debian does), else /tmp.
    EXPECT_EQ(folder, platform::lock_file::shared_folder("/run/lock") ? "/run/lock/" : "/tmp/");
    const std::string saved = test::get_env("TMPDIR");
    test::set_env("TMPDIR", testing::TempDir());
    auto manager = SharedDataManager::allocate(table.str());
    test::set_env("TMPDIR", saved);
    ASSERT_TRUE(manager);
    EXPECT_TRUE(std::filesystem::exists(folder + table.str() + "_LOCK"));
    EXPECT_TRUE(std::filesystem::exists(folder + table.str() + "_ALLOCK"));
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + table.str()));
    EXPECT_EQ(manager->location(), "segment /dev/shm/" + table.str() + ", lock files " + table.str() +
                                       "_LOCK, " + table.str() + "_ALLOCK and " + table.str() +
                                       "_CLIENT_<handle> in " + folder);
    manager.reset();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + table.str()))
        << "the last user out removes the segment";
    EXPECT_TRUE(std::filesystem::exists(folder + table.str() + "_LOCK")) << "lock files are never removed";
}

// An age cleaner may remove a lock file while processes hold it open: the next to open the name creates
// another file. Two managers (as two processes have) still exclude each other once one of them took the
// lock on the old file.
TEST(SharedTableLockFiles, ALockFileRemovedWhileInUseStillExcludes) {
    TableName table;
    auto first = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::filesystem::remove(test::lock_folder() + table.str() + "_LOCK"));
    auto second = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(second);

    std::atomic<int> inside{0}, overlaps{0};
    const auto enter = [&](SharedDataManager& manager) {
        for (int round = 0; round < 300; ++round) {
            auto locked = manager.lock();
            if (!locked) {
                ++overlaps;
                return;
            }
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::thread other([&] { enter(*second); });
    enter(*first);
    other.join();
    EXPECT_EQ(overlaps.load(), 0);
}

// A liveness mark removed under its holder reads as an ended client; the holder takes it anew at its next
// look at the table, before anyone else frees its entries.
TEST(SharedTableLockFiles, ALivenessMarkRemovedUnderItsHolderIsRenewed) {
    TableName table;
    std::shared_ptr<SharedDataManager> manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    auto holder = SharedClaimTable::bind(manager, 1, 7);
    ASSERT_TRUE(holder);
    auto other = SharedClaimTable::bind(manager, 1, 8);
    ASSERT_TRUE(other);
    {
        auto locked = holder.value()->lock();
        ASSERT_TRUE(locked);
        AddressClaim entry;
        entry.channel_key = 1;
        entry.client_key = 7;
        entry.name = 0x1234;
        entry.state = AcState::Claimed;
        entry.address = 0x80;
        locked.value().write(0, entry);
    }
    const std::string mark = table.str() + "_CLIENT_7";
    ASSERT_TRUE(std::filesystem::remove(test::lock_folder() + mark));
    EXPECT_FALSE(platform::LivenessToken::is_held(mark));

    ASSERT_TRUE(holder.value()->lock());
    EXPECT_TRUE(platform::LivenessToken::is_held(mark));
    auto locked = other.value()->lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked.value().read(0).client_key, 7u) << "the live client's entry was freed";
}

// A process killed after creating the segment and before sizing it leaves an empty object behind.
TEST(SharedTableLockFiles, AnEmptySegmentLeftByAKilledCreatorIsRepaired) {
    TableName table;
    const int fd = ::shm_open(("/" + table.str()).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->created()) << "the repaired segment is set up as new";
    EXPECT_EQ(manager->get_next_handle().value(), 1u);
    auto locked = manager->lock();
    ASSERT_TRUE(locked);
    for (std::size_t index = 0; index < SharedDataGuard::size(); ++index)
        EXPECT_EQ(locked.value().read(index), empty_record()) << "record " << index;
}

TEST(SharedTableLockFiles, ASymbolicLinkInPlaceOfALockFileIsNotFollowed) {
    TableName table;
    const std::string target = test::lock_folder() + table.str() + "_target";
    const std::string link = test::lock_folder() + table.str() + "_LOCK";
    std::ofstream(target) << "not a lock\n";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto& log = test::LogCapture::instance();
    log.clear();
    EXPECT_FALSE(SharedDataManager::allocate(table.str()));
    EXPECT_TRUE(logged_error("Failed to open lock file " + link));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + table.str()));
    std::filesystem::remove(target);
}

TEST(SharedTableLockFiles, LivenessFilesThatEndedClientsLeftGoWhenTheNextClientBinds) {
    TableName table;
    const std::string clients = test::lock_folder() + table.str() + "_CLIENT_";
    // What a process that ended without destroying its channel leaves: a file that nobody locks.
    std::ofstream(clients + "3") << "";
    std::ofstream(clients + "4") << "";
    std::shared_ptr<SharedDataManager> manager = SharedDataManager::allocate(table.str());
    ASSERT_TRUE(manager);

    auto bound = SharedClaimTable::bind(manager, 1, 7);
    ASSERT_TRUE(bound);
    std::shared_ptr<SharedClaimTable> first = std::move(bound).value();
    EXPECT_FALSE(std::filesystem::exists(clients + "3"));
    EXPECT_FALSE(std::filesystem::exists(clients + "4"));
    EXPECT_TRUE(std::filesystem::exists(clients + "7"));

    auto second = SharedClaimTable::bind(manager, 1, 8);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::filesystem::exists(clients + "7")) << "a live client's file stays";
    EXPECT_TRUE(platform::LivenessToken::is_held(table.str() + "_CLIENT_7"));
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(clients + "7"));
}

TEST(SharedTableLockFiles, ANameThatIsNotATableNameIsRefused) {
    auto& log = test::LogCapture::instance();
    for (const char* bad : {"../etc/evil", "a/b", ".hidden", "with space"}) {
        test::set_env("NEMBRA_SHARED_TABLE", bad);
        log.clear();
        EXPECT_FALSE(SharedDataManager::allocate()) << bad;
        EXPECT_TRUE(logged_error("NEMBRA_SHARED_TABLE does not name a shared table")) << bad;
    }
    test::set_env("NEMBRA_SHARED_TABLE", "");
    EXPECT_EQ(SharedDataManager::table_name(), std::string("NEMBRA_SHARED_AC_TABLE"));
}

}  // namespace
}  // namespace nembra
