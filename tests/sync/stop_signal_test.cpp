/*
 * Checks the stop signal that stop_signal() returns as a sender and receiver pair. The receiver
 * counts as stopped once send() is called or the sender is destroyed. wait_for returns true at
 * once after an earlier send, and true when a send comes during the wait. It returns false only
 * after the whole timeout passes with no signal.
 */
#include "base/sync/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nembra::sync {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, SendingStops) {
    auto [sender, receiver] = stop_signal();
    EXPECT_FALSE(receiver.stopped());
    sender.send();
    EXPECT_TRUE(receiver.stopped());
}

TEST(StopSignal, DroppingTheSenderStops) {
    auto [sender, receiver] = stop_signal();
    { auto gone = std::move(sender); }
    EXPECT_TRUE(receiver.stopped());
}

TEST(StopSignal, WaitReturnsAtOnceWhenTheSignalCameBefore) {
    auto [sender, receiver] = stop_signal();
    sender.send();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(receiver.wait_for(1h));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

TEST(StopSignal, WaitEndsWhenTheSignalArrives) {
    auto [sender, receiver] = stop_signal();
    bool stopped = false;
    // The init-capture names the structured binding, which a lambda cannot capture directly before
    // C++20; send() may run before or after the thread starts waiting, and both orders must give
    // true.
    std::thread waiter([&receiver = receiver, &stopped] { stopped = receiver.wait_for(1h); });
    sender.send();
    waiter.join();
    EXPECT_TRUE(stopped);
}

TEST(StopSignal, WaitTimesOutWithoutTheSignal) {
    auto [sender, receiver] = stop_signal();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiver.wait_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(receiver.stopped());
}

}  // namespace
}  // namespace nembra::sync
