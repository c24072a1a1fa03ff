/*
 * GoogleTest cases for the channel queue built by channel_queue, unbounded or with a bound. Sender
 * copies share one queue. The cases cover waking a waiting receiver, receives timed by the steady
 * clock or by a fake clock, and the Disconnected end once every sender is gone and the queue is
 * drained. They also cover sends failing once the receiver is gone, send_within's limit, and a
 * bounded queue dropping its oldest items and counting them. Batches are covered both as vectors
 * and as ring buffers. Threads report progress through a mutex and condition variable, so a lost
 * wake-up shows up as a timeout rather than a hang.
 */
#include "base/sync/channel_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace nembra::sync {
namespace {

using namespace std::chrono_literals;

TEST(ChannelQueue, RecvWaitsForAnItemFromAnotherThread) {
    auto [sender, receiver] = channel_queue<int>();
    std::optional<int> got;
    // The waiter may block before the send or find the item already queued; either way it must get
    // 5.
    std::thread waiter([&receiver = receiver, &got] { got = receiver.recv(); });
    sender.send(5);
    waiter.join();
    EXPECT_EQ(got, 5);
}

// Items sent one at a time, each once the receiver has taken the one before (and mostly waits again), taken
// by each kind of waiting receive in turn: a wake-up that the sender leaves out leaves the receiver asleep
// with its item queued, a timeout here.
TEST(ChannelQueue, EveryItemWakesTheReceiverWaitingForIt) {
    constexpr int kItems = 600;
    auto [sender, receiver] = channel_queue<int>();
    // Dereferenced below as the clock object for recv_until's clock overload.
    const auto clock = steady_clock();
    std::mutex mutex;
    std::condition_variable progressed;
    // Starts at -1 so that the wait for item 0 holds until the waiter reports it.
    int taken = -1;
    bool failed = false;
    std::thread waiter([&, &receiver = receiver] {
        std::vector<int> batch;
        for (int expected = 0; expected < kItems; ++expected) {
            int value = -1;
            // A fresh ten-second deadline for each item turns a missed wake-up into a failed
            // receive instead of a hang.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // The kinds of receive rotate: item 0 uses a batch with a pointer deadline, item 1 a
            // steady-clock instant, item 2 the clock object, and item 3 a batch again.
            switch (expected % 3) {
                case 0:
                    batch.clear();
                    // A limit of 1 keeps the batch to the single item expected.
                    if (receiver.recv_batch_until(batch, 1, &deadline).status == RecvStatus::Value)
                        value = batch.front();
                    break;
                case 1:
                    value = receiver.recv_until(deadline).value.value_or(-1);
                    break;
                default:
                    value = receiver.recv_until(*clock, clock->now() + 10s).value.value_or(-1);
                    break;
            }
            std::lock_guard lock(mutex);
            // The flag stays set once raised; -1 from a timeout or disconnect never equals an
            // expected value, which is never negative.
            failed = failed || value != expected;
            taken = expected;
            progressed.notify_all();
            // Stopping here lets the main loop's predicate see the flag and stop too.
            if (failed) return;
        }
    });
    for (int item = 0; item < kItems; ++item) {
        // Odd items go by plain send, even ones through send_within with a limit of 10. Each item
        // is taken before the next is sent, so the limit is never reached and Sent is asserted.
        if (item % 2) {
            sender.send(item);
        } else {
            ASSERT_EQ(sender.send_within(item, 10), SendStatus::Sent);
        }
        std::unique_lock lock(mutex);
        // The predicate covers a notification that came before this wait began.
        if (!progressed.wait_for(lock, 10s, [&] { return failed || taken >= item; })) {
            ADD_FAILURE() << "item " << item << " not taken";
            break;
        }
    }
    { auto gone = std::move(sender); }  // ends a receiver still waiting
    waiter.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(taken, kItems - 1);
}

TEST(ChannelQueue, RecvEndsWithNothingOnceEverySenderIsGoneAndTheQueueIsDrained) {
    auto [sender, receiver] = channel_queue<int>();
    // An item queued before the senders go must still be delivered.
    sender.send(1);
    // The copy is a second sender, so the waiter's second recv ends only after both are destroyed.
    auto copy = sender;
    std::vector<std::optional<int>> got;
    std::thread waiter([&receiver = receiver, &got] {
        got.push_back(receiver.recv());
        got.push_back(receiver.recv());  // waits: a sender is still there
    });
    { auto gone = std::move(sender); }
    { auto gone = std::move(copy); }
    waiter.join();
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
    EXPECT_EQ(receiver.recv_for(1h).status, RecvStatus::Disconnected);  // at once, not after an hour
}

TEST(ChannelQueue, TimedReceive) {
    auto [sender, receiver] = channel_queue<int>();
    auto start = std::chrono::steady_clock::now();
    // Nothing is sent, so the full 30 ms pass before Timeout.
    EXPECT_EQ(receiver.recv_for(30ms).status, RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // An empty queue gives Timeout to try_recv too.
    EXPECT_EQ(receiver.try_recv().status, RecvStatus::Timeout);

    sender.send(3);
    auto got = receiver.recv_until(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(got.value, 3);
}

TEST(ChannelQueue, WaitForAnInstantOfAClockEndsWhenThatClockGetsThereOrAnItemComes) {
    test::FakeClock clock;
    auto [sender, receiver] = channel_queue<int>();
    const Instant deadline = clock.now() + 20s;
    // Starts as Value, so a Timeout can only come from the receive.
    Received<int> got{RecvStatus::Value, std::nullopt};
    std::thread waiter([&, &receiver = receiver] { got = receiver.recv_until(clock, deadline); });
    // Lets the waiter reach its wait on the fake clock before time moves.
    ASSERT_TRUE(clock.wait_idle());
    clock.advance(20s - 1ns);
    ASSERT_TRUE(clock.wait_idle());  // woken, and waiting again: the deadline is not reached
    // The last nanosecond brings the clock exactly to the deadline, and that alone ends the wait
    // with Timeout.
    clock.advance(1ns);
    waiter.join();
    EXPECT_EQ(got.status, RecvStatus::Timeout);

    // The fake clock never moves an hour, so only the sent item can end this wait.
    std::thread second([&, &receiver = receiver] { got = receiver.recv_until(clock, clock.now() + 1h); });
    ASSERT_TRUE(clock.wait_idle());
    sender.send(7);
    second.join();
    EXPECT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(got.value, 7);
}

TEST(ChannelQueue, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = channel_queue<int>();
    EXPECT_TRUE(sender.receiver_alive());
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.receiver_alive());
    // With the receiver destroyed, send reports failure by returning false.
    EXPECT_FALSE(sender.send(2));
}

TEST(ChannelQueue, SendWithinALimitRefusesTheNewItemWhenThatManyWait) {
    auto [sender, receiver] = channel_queue<int>();
    EXPECT_TRUE(sender.send(1));  // plain sends count towards the limit
    EXPECT_EQ(sender.send_within(2, 2), SendStatus::Sent);
    // Items 1 and 2 are queued, so a limit of 2 refuses item 3, and the later receives never see
    // it.
    EXPECT_EQ(sender.send_within(3, 2), SendStatus::Full);
    EXPECT_EQ(receiver.try_recv().value, 1);
    // One item is taken, so one waits and item 4 fits.
    EXPECT_EQ(sender.send_within(4, 2), SendStatus::Sent);
    EXPECT_EQ(receiver.try_recv().value, 2);
    EXPECT_EQ(receiver.try_recv().value, 4);
    { auto gone = std::move(receiver); }
    // With the receiver gone the result is Closed, not Full or Sent.
    EXPECT_EQ(sender.send_within(5, 2), SendStatus::Closed);
}

TEST(ChannelQueue, BoundedQueueDropsTheOldestAndCountsThem) {
    auto [sender, receiver] = channel_queue<int>(3);
    // A bounded send that drops older items still returns true.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send(i));
    // Five sent into a bound of three drops 0 and 1. Taking the count resets it, as the next line
    // shows.
    EXPECT_EQ(receiver.take_dropped(), 2u);
    EXPECT_EQ(receiver.take_dropped(), 0u);
    std::vector<int> got;
    while (auto item = receiver.try_recv().value) got.push_back(*item);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));

    sender.send(5);
    sender.send(6);
    sender.send(7);
    sender.send(8);
    // The queue is empty, so four sends into a bound of three drop one item. The count is shared:
    // the receiver's take reset it, so the sender reads just this drop.
    EXPECT_EQ(sender.take_dropped(), 1u);
}

TEST(ChannelQueue, BatchesKeepOrderAndTheBound) {
    auto [sender, receiver] = channel_queue<int>(4);
    std::vector<int> first{1, 2, 3};
    std::vector<int> second{4, 5, 6};
    EXPECT_TRUE(sender.send_batch(first));
    // Three queued plus three sent is six against a bound of four, so items 1 and 2 go.
    EXPECT_TRUE(sender.send_batch(second));  // the two oldest make room
    EXPECT_EQ(receiver.take_dropped(), 2u);
    std::vector<int> got;
    // recv_batch appends at most the limit: 3, 4 and 5 of the four held.
    EXPECT_TRUE(receiver.recv_batch(got, 3));
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
    // got is not cleared, so the remaining 6 is appended after 3, 4 and 5.
    EXPECT_TRUE(receiver.recv_batch(got, 3));
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6}));

    std::vector<int> last{7};
    auto copy = sender;
    EXPECT_TRUE(copy.send_batch(last));
    { auto gone = std::move(sender); }
    { auto gone = std::move(copy); }
    got.clear();
    EXPECT_TRUE(receiver.recv_batch(got, 3));  // what was queued before the senders went
    EXPECT_EQ(got, (std::vector<int>{7}));
    // Empty and with every sender gone, recv_batch returns false.
    EXPECT_FALSE(receiver.recv_batch(got, 3));
}

RingBuffer<int> ring_of(std::initializer_list<int> items) {
    RingBuffer<int> ring;
    for (int item : items) ring.push_back(item);
    return ring;
}

// Copies by index from 0 to size()-1, front first.
std::vector<int> contents(RingBuffer<int>& ring) {
    std::vector<int> items;
    for (std::size_t n = 0; n < ring.size(); ++n) items.push_back(ring[n]);
    return items;
}

// Ring-buffer batches go whole (changing storage) when the queue is empty and they fit, item by item
// otherwise; either way order, the bound and the count of dropped items are the same.
TEST(ChannelQueue, RingBatchesKeepOrderAndTheBoundHandedOverWholeOrItemByItem) {
    auto [sender, receiver] = channel_queue<int>(4);
    // Set beforehand, so the next check shows that send_batch clears it when nothing is dropped.
    bool dropped = true;
    auto first = ring_of({1, 2, 3});
    EXPECT_TRUE(sender.send_batch(first, dropped));  // whole, into the empty queue
    EXPECT_TRUE(first.empty());
    EXPECT_FALSE(dropped);
    auto second = ring_of({4, 5, 6});
    // Three held plus three sent against a bound of four drops 1 and 2, and the flag reports it.
    EXPECT_TRUE(sender.send_batch(second, dropped));  // item by item: the two oldest make room
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(dropped);
    EXPECT_EQ(receiver.take_dropped(), 2u);

    RingBuffer<int> got;
    EXPECT_TRUE(receiver.recv_batch(got, 3));  // more queued than taken: item by item
    EXPECT_EQ(contents(got), (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(receiver.recv_batch(got, 3));  // into a batch that holds items already
    EXPECT_EQ(contents(got), (std::vector<int>{3, 4, 5, 6}));

    // Six into an empty queue with a bound of four keeps 9 to 12 and drops 7 and 8.
    auto too_many = ring_of({7, 8, 9, 10, 11, 12});  // more than the bound, into the empty queue
    EXPECT_TRUE(sender.send_batch(too_many, dropped));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(receiver.take_dropped(), 2u);
    got.clear();
    EXPECT_TRUE(receiver.recv_batch(got, 64));  // whole
    EXPECT_EQ(contents(got), (std::vector<int>{9, 10, 11, 12}));

    auto last = ring_of({13});  // the queue goes on with the storage it was given
    EXPECT_TRUE(sender.send_batch(last, dropped));
    got.clear();
    EXPECT_TRUE(receiver.recv_batch(got, 64));
    EXPECT_EQ(contents(got), (std::vector<int>{13}));

    { auto gone = std::move(receiver); }
    auto refused = ring_of({14});
    // With the receiver gone the batch is refused, yet it is still emptied.
    EXPECT_FALSE(sender.send_batch(refused, dropped));
    EXPECT_TRUE(refused.empty());
}

TEST(ChannelQueue, TimedBatchReceiveTellsTimeoutFromClose) {
    auto [sender, receiver] = channel_queue<int>();
    std::vector<int> got;
    // The deadline is the moment of the call, so it has already passed when each receive runs.
    const auto now = std::chrono::steady_clock::now();
    auto result = receiver.recv_batch_until(got, 2, &now);
    EXPECT_EQ(result.status, RecvStatus::Timeout);
    EXPECT_TRUE(got.empty());

    for (int i : {1, 2, 3}) sender.send(i);
    { auto gone = std::move(sender); }
    result = receiver.recv_batch_until(got, 2, &now);  // what is queued is taken even past the deadline
    ASSERT_EQ(result.status, RecvStatus::Value);
    // The value is the count taken: 2 at a limit of 2, then the 1 left.
    EXPECT_EQ(*result.value, 2u);
    result = receiver.recv_batch_until(got, 2, &now);
    EXPECT_EQ(*result.value, 1u);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // Once the queue is drained and the sender is gone, the result is Disconnected instead of
    // Timeout.
    EXPECT_EQ(receiver.recv_batch_until(got, 2, &now).status, RecvStatus::Disconnected);
}

TEST(ChannelQueue, SendBatchFailsWithoutSendingOnceTheReceiverIsGone) {
    auto [sender, receiver] = channel_queue<int>();
    { auto gone = std::move(receiver); }
    std::vector<int> items{1, 2};
    // A receiver that is gone makes send_batch return false.
    EXPECT_FALSE(sender.send_batch(items));
}

TEST(ChannelQueue, OrderHoldsWhileTheStorageWrapsAndGrows) {
    auto [sender, receiver] = channel_queue<int>();
    int next_sent = 0, next_received = 0;
    // Rounds that leave items behind, so that the oldest sit at the end of the storage when it grows; one
    // drains a large queue, and the next starts over small.
    const std::vector<std::pair<int, int>> rounds{{10, 2}, {7, 2}, {30, 2}, {5000, 0}, {3, 1}, {100, 0}};
    for (const auto& [count, keep] : rounds) {
        for (int i = 0; i < count; ++i) sender.send(next_sent++);
        // Receives until only `keep` items remain queued for the next round.
        while (next_received < next_sent - keep) {
            auto item = receiver.try_recv();
            ASSERT_EQ(item.status, RecvStatus::Value);
            ASSERT_EQ(item.value, next_received++);
        }
    }
    while (auto item = receiver.try_recv().value) EXPECT_EQ(*item, next_received++);
    EXPECT_EQ(next_received, next_sent);
}

TEST(ChannelQueue, ManyProducersEachKeepTheirOrder) {
    constexpr int kProducers = 4;
    constexpr int kItems = 5000;
    auto [sender, receiver] = channel_queue<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer owns its own sender copy by value; mutable makes that copy non-const
        // inside the lambda.
        producers.emplace_back([p, copy = sender]() mutable {
            for (int i = 0; i < kItems; ++i) copy.send({p, i});
        });
    }
    { auto gone = std::move(sender); }
    std::map<int, int> next;
    int total = 0;
    while (auto item = receiver.recv()) {
        // Per producer, the map's default of 0 is the first index expected, and each item must be
        // the next one.
        EXPECT_EQ(item->second, next[item->first]++);
        ++total;
    }
    // Joining after the loop is enough, because the loop ends only once every producer's copy is
    // gone.
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(total, kProducers * kItems);
}

}  // namespace
}  // namespace nembra::sync
