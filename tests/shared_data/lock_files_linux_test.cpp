// Where the locks of a shared table live on Linux, and what is refused there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform/liveness_token.h"
#include "log_capture.h"
#include "process_env.h"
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

TEST(SharedTableLockFiles, LiveInTmpWhateverTmpdirSays) {
    TableName table;
    const std::string saved = test::get_env("TMPDIR");
    test::set_env("TMPDIR", testing::TempDir());
    auto manager = SharedDataManager::allocate(table.str());
    test::set_env("TMPDIR", saved);
    ASSERT_TRUE(manager);
    EXPECT_TRUE(std::filesystem::exists("/tmp/" + table.str() + "_LOCK"));
    EXPECT_TRUE(std::filesystem::exists("/tmp/" + table.str() + "_ALLOCK"));
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + table.str()));
    manager.reset();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + table.str()))
        << "the last user out removes the segment";
    EXPECT_TRUE(std::filesystem::exists("/tmp/" + table.str() + "_LOCK")) << "lock files are never removed";
}

TEST(SharedTableLockFiles, ASymbolicLinkInPlaceOfALockFileIsNotFollowed) {
    TableName table;
    const std::string target = "/tmp/" + table.str() + "_target";
    const std::string link = "/tmp/" + table.str() + "_LOCK";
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
    const std::string clients = "/tmp/" + table.str() + "_CLIENT_";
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
