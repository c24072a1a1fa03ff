// The liveness token of a client of the shared table: held while its holder lives, free once the holder
// dropped it or its process ended, whatever thread took it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/liveness_token.h"
#include "child_process.h"
#include "process_env.h"
#include "table_names.h"

namespace nembra {
namespace {

using platform::LivenessToken;

// Environment variables that pass the token's name and the report file's path to the child role.
constexpr const char* kTokenVariable = "NEMBRA_TEST_TOKEN";
// How long the parent waits for the child to report that it holds the token.
constexpr auto kChildStarts = std::chrono::seconds(120);
constexpr const char* kReportVariable = "NEMBRA_TEST_REPORT";

TEST(LivenessToken, IsHeldUntilDroppedWhateverThreadTookIt) {
    test::TableName table;
    // The table's name followed by _CLIENT_ and a number, so this token cannot collide with the
    // tokens of other tests.
    const std::string name = table.str() + "_CLIENT_1";
    EXPECT_FALSE(LivenessToken::is_held(name));

    std::unique_ptr<LivenessToken> token;
    // The token is taken on a thread that is joined before any check, so the checks show that the
    // hold outlives that thread.
    std::thread([&] {
        auto held = LivenessToken::hold(name);
        // Moved into a unique_ptr so the main thread can drop the token later with reset().
        if (held) token = std::make_unique<LivenessToken>(std::move(held).value());
    }).join();
    ASSERT_TRUE(token);
    EXPECT_TRUE(LivenessToken::is_held(name)) << "the token went with the thread that took it";
    EXPECT_FALSE(LivenessToken::hold(name)) << "a token has one holder";
    EXPECT_TRUE(LivenessToken::is_held(name)) << "a refused second holder let the first one go";

    token.reset();
    EXPECT_FALSE(LivenessToken::is_held(name));
    EXPECT_TRUE(LivenessToken::hold(name)) << "a dropped token can be taken again";
}

// Clients that bind to the table look at the tokens of all clients while others take theirs: a look never
// makes a holder fail, and never reads a held token as free.
TEST(LivenessToken, LooksAtTheSameTimeNeverRefuseAHolder) {
    test::TableName table;
    const std::string prefix = table.str() + "_CLIENT_";
    constexpr int kTokens = 3000;
    std::atomic<int> current{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> lookers;
    // Looker 0 calls remove_free on the whole prefix over and over, while looker 1 checks the name
    // the main thread is taking right now.
    for (int n = 0; n < 2; ++n) {
        lookers.emplace_back([&, n] {
            while (!done.load()) {
                if (n == 0) {
                    LivenessToken::remove_free(prefix);
                } else {
                    (void)LivenessToken::is_held(prefix + std::to_string(current.load()));
                }
            }
        });
    }
    int refused = 0, read_free = 0;
    for (int n = 0; n < kTokens; ++n) {
        // Published before hold, so looker 1 looks at the very name that is being taken.
        current.store(n);
        // The token is dropped at the end of each round, so its name is free again for remove_free
        // to act on.
        auto token = LivenessToken::hold(prefix + std::to_string(n));
        // A refusal is counted instead of asserted, so all 3000 rounds run and the totals are
        // checked once at the end.
        if (!token) {
            ++refused;
            continue;
        }
        if (!LivenessToken::is_held(prefix + std::to_string(n))) ++read_free;
    }
    // Set only after the last round, so both lookers keep working for the whole run.
    done.store(true);
    for (auto& looker : lookers) looker.join();
    EXPECT_EQ(refused, 0) << "of " << kTokens << " tokens";
    EXPECT_EQ(read_free, 0);
}

TEST(LivenessToken, IsFreeOnceItsProcessWasKilled) {
    test::TableName table;
    const std::string name = table.str() + "_CLIENT_9";
    // The child writes to this file only after it holds the token, so the presence of the file
    // means the token is held.
    test::ReportFile holding(table.str() + "_token");
    auto holder = test::ChildProcess::start_test("LivenessRole.DISABLED_HoldsTheTokenForever",
                                                 {{kTokenVariable, name}, {kReportVariable, holding.path()}});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holding.wait_until_present(kChildStarts)) << "the child never took the token";
    EXPECT_TRUE(LivenessToken::is_held(name));
    // The child never drops its token; the check right after kill shows the hold ended together
    // with the process.
    holder->kill();
    EXPECT_FALSE(LivenessToken::is_held(name));
}

TEST(LivenessRole, DISABLED_HoldsTheTokenForever) {
    auto token = LivenessToken::hold(test::get_env(kTokenVariable));
    ASSERT_TRUE(token);
    std::ofstream(test::get_env(kReportVariable)) << "holding\n";
    // Only kill() ends this role.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace nembra
