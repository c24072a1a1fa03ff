#include "base/sync/broadcast_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nembra::sync {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCapacity = 5000;

// The values a receiver gets until nothing more is there, without waiting.
std::vector<int> drain(BroadcastReceiver<int>& receiver) {
    std::vector<int> values;
    for (auto item = receiver.try_recv(); item.status == BroadcastStatus::Value; item = receiver.try_recv()) {
        values.push_back(*item.value);
    }
    return values;
}

TEST(BroadcastQueue, EveryReceiverSeesEveryEventSentAfterItSubscribed) {
    auto [sender, first] = broadcast_queue<int>(kCapacity);
    sender.send(1);
    sender.send(2);
    auto second = sender.subscribe();
    EXPECT_EQ(sender.send(3), 2u);

    EXPECT_EQ(drain(first), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(second), (std::vector<int>{3}));
    EXPECT_EQ(first.try_recv().status, BroadcastStatus::Timeout);
}

TEST(BroadcastQueue, ReceiversOnOtherThreadsGetTheWholeStreamInOrder) {
    constexpr int kEvents = 20000;
    auto [sender, first] = broadcast_queue<int>(kEvents);
    auto second = sender.subscribe();
    auto consume = [](BroadcastReceiver<int>& receiver, std::vector<int>& out) {
        for (;;) {
            auto item = receiver.recv();
            if (item.status != BroadcastStatus::Value) return;
            out.push_back(*item.value);
        }
    };
    std::vector<int> got_first, got_second;
    std::thread a(consume, std::ref(first), std::ref(got_first));
    std::thread b(consume, std::ref(second), std::ref(got_second));
    {
        auto last_sender = std::move(sender);
        for (int i = 0; i < kEvents; ++i) last_sender.send(i);
    }  // the last sender goes: both receivers end with Closed after draining
    a.join();
    b.join();

    std::vector<int> expected(kEvents);
    for (int i = 0; i < kEvents; ++i) expected[i] = i;
    EXPECT_EQ(got_first, expected);
    EXPECT_EQ(got_second, expected);
}

struct LagCase {
    int sent;
    std::uint64_t missed;
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReceiverTooFarBehindIsToldHowManyItLostAndGoesOnWithTheOldestHeld) {
    auto [sender, slow] = broadcast_queue<int>(kCapacity);
    auto fast = sender.subscribe();
    std::vector<int> fast_values;
    for (int i = 0; i < GetParam().sent; ++i) {
        sender.send(i);
        auto item = fast.try_recv();  // keeps up: never loses anything
        ASSERT_EQ(item.status, BroadcastStatus::Value);
        fast_values.push_back(*item.value);
    }
    EXPECT_EQ(fast_values.size(), static_cast<std::size_t>(GetParam().sent));

    int first_value = 0;
    if (GetParam().missed > 0) {
        auto lagged = slow.recv();
        ASSERT_EQ(lagged.status, BroadcastStatus::Lagged);
        EXPECT_EQ(lagged.missed, GetParam().missed);
        EXPECT_FALSE(lagged.value.has_value());
        first_value = static_cast<int>(GetParam().missed);
    }
    std::vector<int> rest = drain(slow);
    ASSERT_EQ(rest.size(), static_cast<std::size_t>(GetParam().sent - first_value));
    EXPECT_EQ(rest.front(), first_value);
    EXPECT_EQ(rest.back(), GetParam().sent - 1);
    EXPECT_EQ(slow.try_recv().status, BroadcastStatus::Timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         testing::Values(LagCase{5000, 0}, LagCase{5001, 1}, LagCase{5002, 2},
                                         LagCase{12345, 7345}));

TEST(BroadcastQueue, LaggedReceiverOnlyLosesWhatWasOverwrittenAfterItsReport) {
    auto [sender, receiver] = broadcast_queue<int>(4);
    for (int i = 0; i < 6; ++i) sender.send(i);
    auto lagged = receiver.recv();
    ASSERT_EQ(lagged.status, BroadcastStatus::Lagged);
    EXPECT_EQ(lagged.missed, 2u);
    EXPECT_EQ(*receiver.recv().value, 2);
    // Falling behind again is reported again, counted from where the receiver stood.
    for (int i = 6; i < 12; ++i) sender.send(i);
    lagged = receiver.recv();
    ASSERT_EQ(lagged.status, BroadcastStatus::Lagged);
    EXPECT_EQ(lagged.missed, 5u);  // 3..7 lost, 8..11 held
    EXPECT_EQ(drain(receiver), (std::vector<int>{8, 9, 10, 11}));
}

TEST(BroadcastQueue, BatchReceiveTakesWhatIsHeldUpToItsLimitAndReportsLagBeforeAnyLaterEvent) {
    auto [sender, receiver] = broadcast_queue<int>(4);
    std::vector<int> first{0, 1, 2};
    EXPECT_EQ(sender.send_batch(first), 1u);
    std::vector<int> got;
    EXPECT_EQ(receiver.recv_batch(got, 2).status, BroadcastStatus::Value);
    EXPECT_EQ(got, (std::vector<int>{0, 1}));

    // A batch that straddles the limit: with event 2 still held, six more put the receiver seven behind a
    // queue of four.
    std::vector<int> second{3, 4, 5, 6, 7, 8};
    sender.send_batch(second);
    got.clear();
    const BroadcastBatch lag = receiver.recv_batch(got, 100);
    EXPECT_EQ(lag.status, BroadcastStatus::Lagged);
    EXPECT_EQ(lag.missed, 3u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(receiver.recv_batch(got, 100).status, BroadcastStatus::Value);
    EXPECT_EQ(got, (std::vector<int>{5, 6, 7, 8}));

    // A receiver that waits wakes for a whole batch.
    std::vector<int> third{9, 10, 11};
    got.clear();
    std::thread waiter([&receiver = receiver, &got] { receiver.recv_batch(got, 100); });
    sender.send_batch(third);
    waiter.join();
    EXPECT_EQ(got, third);

    { auto gone = std::move(sender); }
    got.clear();
    EXPECT_EQ(receiver.recv_batch(got, 100).status, BroadcastStatus::Closed);
    EXPECT_TRUE(got.empty());
}

TEST(BroadcastQueue, ClosedOnlyAfterTheLastSenderIsGoneAndEverythingIsReceived) {
    auto [sender, receiver] = broadcast_queue<int>(kCapacity);
    {
        auto copy = sender;
        copy.send(1);
    }  // one copy gone, the other still open
    EXPECT_EQ(*receiver.recv().value, 1);
    EXPECT_EQ(receiver.try_recv().status, BroadcastStatus::Timeout);

    sender.send(2);
    { auto gone = std::move(sender); }
    EXPECT_EQ(*receiver.recv().value, 2);
    EXPECT_EQ(receiver.recv().status, BroadcastStatus::Closed);
    EXPECT_EQ(receiver.recv_for(1h).status, BroadcastStatus::Closed);
}

TEST(BroadcastQueue, BlockedReceiverWakesForAnEventAndForTheClose) {
    auto [sender, receiver] = broadcast_queue<int>(kCapacity);
    std::vector<BroadcastStatus> seen;
    std::thread waiter([&receiver = receiver, &seen] {
        seen.push_back(receiver.recv().status);
        seen.push_back(receiver.recv_for(1h).status);
    });
    sender.send(7);
    { auto gone = std::move(sender); }
    waiter.join();
    EXPECT_EQ(seen, (std::vector<BroadcastStatus>{BroadcastStatus::Value, BroadcastStatus::Closed}));
}

// Events sent one at a time, each once every receiver has taken the one before (and mostly waits again): a
// wake-up that a sender leaves out leaves a receiver asleep with its event held, a timeout here. A receiver
// that subscribes midway begins to wait while the others may have been woken and not yet run.
TEST(BroadcastQueue, EveryEventWakesEveryReceiverThatWaitsForIt) {
    constexpr int kEvents = 400;
    constexpr int kLateFrom = kEvents / 2;
    auto [sender, early] = broadcast_queue<int>(kCapacity);
    std::optional<BroadcastReceiver<int>> late;
    std::mutex mutex;
    std::condition_variable progressed;
    int taken[2] = {-1, kLateFrom - 1};
    bool failed = false;
    auto consume = [&](BroadcastReceiver<int>& receiver, int index, int from, bool batches) {
        std::vector<int> batch;
        for (int expected = from; expected < kEvents;) {
            batch.clear();
            if (batches) {
                if (receiver.recv_batch(batch, 1).status != BroadcastStatus::Value) batch.push_back(-1);
            } else {
                auto item = receiver.recv_for(10s);
                batch.push_back(item.status == BroadcastStatus::Value ? *item.value : -1);
            }
            std::lock_guard lock(mutex);
            for (int value : batch) {
                if (value != expected) failed = true;
                taken[index] = expected++;
            }
            progressed.notify_all();
            if (failed) return;
        }
    };
    std::thread first(consume, std::ref(early), 0, 0, false);
    std::thread second;
    auto wait_for_both = [&](int event) {
        std::unique_lock lock(mutex);
        return progressed.wait_for(lock, 10s,
                                   [&] { return failed || (taken[0] >= event && taken[1] >= event); });
    };
    for (int event = 0; event < kEvents; ++event) {
        if (event == kLateFrom) {
            late.emplace(sender.subscribe());
            second = std::thread(consume, std::ref(*late), 1, kLateFrom, true);
        }
        sender.send(event);
        if (!wait_for_both(event)) {
            ADD_FAILURE() << "event " << event << " not taken by every receiver";
            break;
        }
    }
    { auto gone = std::move(sender); }  // ends a receiver still waiting
    first.join();
    if (second.joinable()) second.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(taken[0], kEvents - 1);
    EXPECT_EQ(taken[1], kEvents - 1);
}

TEST(BroadcastQueue, TimedReceiveGivesTimeoutWhenNothingComes) {
    auto [sender, receiver] = broadcast_queue<int>(kCapacity);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_for(30ms).status, BroadcastStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(BroadcastQueue, SendWithoutReceiversDropsTheEventAndNeverBlocks) {
    auto [sender, receiver] = broadcast_queue<int>(8);
    { auto gone = std::move(receiver); }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(sender.send(i), 0u);
    auto late = sender.subscribe();
    sender.send(100);
    EXPECT_EQ(drain(late), (std::vector<int>{100}));
}

TEST(BroadcastQueue, EventsAreReleasedOnceEveryReceiverHasThemOrIsGone) {
    auto [sender, reader] = broadcast_queue<std::shared_ptr<int>>(kCapacity);
    auto dropped = sender.subscribe();
    auto payload = std::make_shared<int>(1);
    sender.send(payload);
    EXPECT_EQ(payload.use_count(), 2);
    { auto item = reader.recv(); }
    EXPECT_EQ(payload.use_count(), 2);  // still held for the other receiver
    { auto gone = std::move(dropped); }
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(BroadcastQueue, BacklogCountsWhatEachReceiverHasStillToTake) {
    auto [sender, first] = broadcast_queue<int>(4);
    auto second = sender.subscribe();
    for (int i = 0; i < 3; ++i) sender.send(i);
    EXPECT_EQ(sender.backlog(), 6u);
    first.recv();
    first.recv();
    EXPECT_EQ(sender.backlog(), 4u);
    // Overwritten events no longer count for whoever had not taken them: `second` is 4 behind at most.
    for (int i = 3; i < 6; ++i) sender.send(i);
    EXPECT_EQ(sender.backlog(), 4u + 4u);
    EXPECT_EQ(second.recv().status, BroadcastStatus::Lagged);
    EXPECT_EQ(sender.backlog(), 8u);
    { auto gone = std::move(second); }
    EXPECT_EQ(sender.backlog(), 4u);
    EXPECT_EQ(drain(first).size(), 4u);
    EXPECT_EQ(sender.backlog(), 0u);
}

TEST(BroadcastQueue, SenderWaitingForTheBacklogWakesWhenReceiversCatchUpOrAtItsDeadline) {
    auto [sender, receiver] = broadcast_queue<int>(kCapacity);
    for (int i = 0; i < 100; ++i) sender.send(i);
    const auto soon = std::chrono::steady_clock::now() + 30ms;
    EXPECT_FALSE(sender.wait_for_backlog(10, soon));  // nobody takes anything
    EXPECT_GE(std::chrono::steady_clock::now(), soon);
    EXPECT_TRUE(sender.wait_for_backlog(100, soon));  // down already

    std::promise<bool> woke;
    std::thread waiter([&sender = sender, &woke] {
        woke.set_value(sender.wait_for_backlog(10, std::chrono::steady_clock::now() + 20s));
    });
    std::vector<int> batch;
    while (sender.backlog() > 0) {
        batch.clear();
        receiver.recv_batch(batch, 7);
    }
    auto woken = woke.get_future();
    EXPECT_TRUE(woken.get());
    waiter.join();
}

// A backlog watch is no sender: the queue closes for its receivers when the last sender goes, and a wait on
// the watch ends then instead of at its deadline.
TEST(BroadcastQueue, BacklogWatchDoesNotKeepTheQueueOpen) {
    auto [sender, receiver] = broadcast_queue<int>(kCapacity);
    for (int i = 0; i < 100; ++i) sender.send(i);
    const auto watch = sender.backlog_watch();
    EXPECT_EQ(watch.value(), 100u);

    std::promise<bool> woke;
    std::thread waiter(
        [&watch, &woke] { woke.set_value(watch.wait_for(10, std::chrono::steady_clock::now() + 20s)); });
    auto woken = woke.get_future();
    EXPECT_EQ(woken.wait_for(30ms), std::future_status::timeout);  // nobody takes anything: it waits
    { auto last = std::move(sender); }
    EXPECT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
    waiter.join();
    std::vector<int> batch;
    while (receiver.recv_batch(batch, 1000).status != BroadcastStatus::Closed) batch.clear();
}

// Receivers that keep up make the queue start again at its first slot; lag is still counted from where each
// receiver stands, wherever in the ring that is.
TEST(BroadcastQueue, LagIsExactWhereverTheReceiverStandsInTheRing) {
    for (int kept_up : {0, 1, 3, 4, 5, 9}) {
        SCOPED_TRACE(kept_up);
        auto [sender, receiver] = broadcast_queue<int>(4);
        int next = 0;
        for (; next < kept_up; ++next) {
            sender.send(next);
            ASSERT_EQ(*receiver.recv().value, next);
        }
        // Two sent, one read: the ring moves on from here without starting again.
        for (int i = 0; i < 2 + kept_up % 3; ++i) sender.send(next++);
        for (int i = 0; i < 1 + kept_up % 3; ++i) (void)receiver.recv();
        const int first = next - 1;  // the one unread event
        for (int i = 0; i < 6; ++i) sender.send(next++);
        auto lagged = receiver.recv();
        ASSERT_EQ(lagged.status, BroadcastStatus::Lagged);
        EXPECT_EQ(lagged.missed, 3u);
        EXPECT_EQ(drain(receiver), (std::vector<int>{first + 3, first + 4, first + 5, first + 6}));
    }
}

}  // namespace
}  // namespace nembra::sync
