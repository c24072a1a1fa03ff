#include "can/echo_backlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace nembra::trelix {
namespace {

using namespace std::chrono_literals;

TEST(EchoBacklog, CountsExpectedEchoesUntilReadAndNeverGoesBelowNone) {
    EchoBacklog echoes;
    echoes.expect_one();
    echoes.expect_one();
    echoes.expect_one();
    EXPECT_EQ(echoes.outstanding(), 3u);
    echoes.withdraw_one();  // refused by the driver: no echo comes
    echoes.read(1);
    EXPECT_EQ(echoes.outstanding(), 1u);
    // Echoes of other handles' frames: more read than expected.
    echoes.read(5);
    EXPECT_EQ(echoes.outstanding(), 0u);
    // Counting starts again from there instead of hiding the next echoes behind the surplus.
    echoes.expect_one();
    echoes.expect_one();
    EXPECT_EQ(echoes.outstanding(), 2u);
}

// The channels that share a read handle count their echoes in one backlog, each from its own writer's
// thread: no expected echo may be lost between them.
TEST(EchoBacklog, WritersOfSeveralChannelsCountTogether) {
    EchoBacklog echoes;
    constexpr int kPerWriter = 100000;
    auto writer = [&] {
        for (int i = 0; i < kPerWriter; ++i) {
            echoes.expect_one();
            if (i % 10 == 0) echoes.withdraw_one();
        }
    };
    std::thread first(writer), second(writer);
    first.join();
    second.join();
    EXPECT_EQ(echoes.outstanding(), 2u * (kPerWriter - kPerWriter / 10));
}

TEST(EchoBacklog, WaitEndsWhenEnoughEchoesAreReadOrForgottenOrAtTheDeadline) {
    EchoBacklog echoes;
    for (int i = 0; i < 10; ++i) echoes.expect_one();
    const auto soon = std::chrono::steady_clock::now() + 30ms;
    EXPECT_FALSE(echoes.wait_for_at_most(2, soon));
    EXPECT_GE(std::chrono::steady_clock::now(), soon);

    auto waited = std::async(std::launch::async, [&] {
        return echoes.wait_for_at_most(2, std::chrono::steady_clock::now() + 20s);
    });
    for (int i = 0; i < 8; ++i) echoes.read(1);
    EXPECT_TRUE(waited.get());

    // After a bus off the echoes still due never come: a waiter returns, and counting starts afresh.
    for (int i = 0; i < 10; ++i) echoes.expect_one();
    auto released = std::async(std::launch::async, [&] {
        return echoes.wait_for_at_most(0, std::chrono::steady_clock::now() + 20s);
    });
    echoes.forget_outstanding();
    EXPECT_TRUE(released.get());
    echoes.expect_one();
    EXPECT_EQ(echoes.outstanding(), 1u);
}

}  // namespace
}  // namespace nembra::trelix
