// Event delivery through callbacks on the notifier thread, and calls into the library from other threads
// while a channel is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "process_env.h"

namespace nembra::test {
namespace {

constexpr std::uint64_t kName = 0x00A0000000000080ull;

TEST(Callbacks, ReceivedMessagesAndErrorFramesReachTheRxCallback) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);

    node.send(0x18FECA33, {1, 2, 3});
    node.send(0x0CF00400, {}, TRELIX_MSG_EXT | TRELIX_MSG_ERROR_FRAME);
    const auto calls = recorder.wait_rx(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handle, handle);
    EXPECT_EQ(calls[0].id.pgn, 0xFECAu);
    EXPECT_EQ(calls[0].id.source, 0x33);
    EXPECT_EQ(calls[0].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(calls[0].error, 0u);
    EXPECT_EQ(calls[1].id.pgn, 0xF004u);
    EXPECT_EQ(calls[1].id.priority, 3);
    EXPECT_TRUE(calls[1].data_null);
    EXPECT_EQ(calls[1].error, 1u);

    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(Callbacks, TaggedWritesAreConfirmedWithTheirTag) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);

    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1}, 42)), J1939_OK);
    ASSERT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {2})), J1939_OK);  // no tag, no report
    ASSERT_EQ(j1939_write(handle, message(0xEA00, 5, 0x81, 0x21, {3}, 43)), J1939_OK);
    const auto calls = recorder.wait_tx(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handle, handle);
    EXPECT_EQ(calls[0].tx_tag, 42u);
    EXPECT_EQ(calls[0].id.pgn, 0xFECAu);
    EXPECT_EQ(calls[0].id.source, 0x80);
    EXPECT_EQ(calls[0].error, 0u);
    EXPECT_EQ(calls[1].tx_tag, 43u);
    EXPECT_EQ(calls[1].id.pgn, 0xEA00u);
    EXPECT_EQ(calls[1].id.destination, 0x21);
    EXPECT_EQ(calls[1].id.priority, 5);
    EXPECT_EQ(calls[1].error, 0u);

    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(Callbacks, AWriterAsFastAsItCanGetsEveryConfirmation) {
    // Far more than the driver's receive buffer holds: a writer that outruns the read thread waits for it
    // instead of overrunning the buffer with its own echoes, and every confirmation reaches the callback.
    constexpr std::uint32_t kFrames = 60000;
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    ASSERT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 0), J1939_OK);
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);

    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    for (std::uint32_t tag = 1; tag <= kFrames; ++tag)
        ASSERT_EQ(j1939_write(handle, message(0xFF20, 6, 0x80, 0xFF, data, tag)), J1939_OK);
    const auto calls = recorder.wait_tx(kFrames);
    ASSERT_EQ(calls.size(), kFrames);
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        ASSERT_EQ(calls[n].tx_tag, n + 1) << "confirmation " << n;
        ASSERT_EQ(calls[n].error, 0u) << "confirmation " << n;
    }
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(Callbacks, FailedTransmissionsReachTheTxCallbackAsErrors) {
    struct Case {
        const char* faults;
        std::int32_t write_status;  // a failed confirmation does not fail the write; a refused frame does
    };
    TestNode node{kRawChannel};
    for (const Case& c : {Case{"canWriteSync:1:-7", J1939_OK}, Case{"canWrite:1:-7", J1939_ERR_FAILED}}) {
        Recorder recorder;
        const std::uint32_t handle = create(kChannel);
        ASSERT_EQ(recorder.open_on(handle), J1939_OK);
        {
            Faults faults(c.faults);
            EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1}, 7)), c.write_status)
                << c.faults;
        }
        const auto calls = recorder.wait_tx(1);
        ASSERT_EQ(calls.size(), 1u) << c.faults;
        EXPECT_EQ(calls[0].tx_tag, 7u);
        EXPECT_EQ(calls[0].error, 1u) << c.faults;
        EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }
}

TEST(Callbacks, RegisteringOnAnOpenChannelIsRefusedAndTheFirstOnesStay) {
    TestNode node{kRawChannel};
    Recorder first;
    Recorder second;
    const std::uint32_t handle = create(kChannel);
    ASSERT_EQ(first.register_on(handle), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    EXPECT_EQ(second.register_on(handle), J1939_ERR_HANDLE);
    EXPECT_EQ(j1939_register_callbacks(handle, nullptr, nullptr, nullptr, nullptr), J1939_ERR_HANDLE);

    node.send(0x18FECA33, {1});
    EXPECT_EQ(first.wait_rx(1).size(), 1u);

    // They also stay across close and open.
    ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    node.send(0x18FECA33, {2});
    EXPECT_EQ(first.wait_rx(2).size(), 2u);
    EXPECT_TRUE(second.rx().empty());

    // Registering nothing on a closed channel switches back to reading.
    ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
    ASSERT_EQ(j1939_register_callbacks(handle, nullptr, nullptr, nullptr, nullptr), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    node.send(0x18FECA33, {3});
    Bytes buffer(8);
    EXPECT_EQ(read(handle, buffer).status, J1939_OK);
    EXPECT_EQ(first.rx().size(), 2u);

    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(Callbacks, AnAddressCallbackAloneTakesTheEvents) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    ASSERT_EQ(recorder.register_on(handle, false, false, true), J1939_OK);
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);

    Bytes buffer(8);
    EXPECT_EQ(j1939_read(handle, buffer.data(), 8, 0).status, J1939_ERR_HANDLE);
    node.send(0x18FECA33, {1});  // dropped: no rx callback
    ASSERT_EQ(j1939_claim_address(handle, 0x80, kName), J1939_OK);
    const auto claims = recorder.wait_addresses(1);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].address, 0x80);
    EXPECT_EQ(claims[0].claimed, 1);

    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

TEST(Callbacks, CallbackWritingWhileAnotherThreadClosesDoesNotDeadlock) {
    TestNode node{kRawChannel};
    for (int round = 0; round < 20; ++round) {
        Recorder recorder;
        const std::uint32_t handle = create(kChannel);
        std::promise<void> in_callback;
        std::promise<void> closing;
        std::shared_future<void> close_started = closing.get_future().share();
        std::atomic<int> bad_status{0};
        recorder.on_rx = [&](const Recorder::Rx& call) {
            if (call.id.source != 0x33) return;  // our own echoes
            if (call.data == Bytes{1}) in_callback.set_value();
            close_started.wait();
            const std::int32_t status = j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1}));
            if (status != J1939_OK && status != J1939_ERR_HANDLE) bad_status = status;
        };
        ASSERT_EQ(recorder.open_on(handle), J1939_OK);
        node.send(0x18FECA33, {1});
        node.send(0x18FECA33, {2});
        ASSERT_EQ(in_callback.get_future().wait_for(kPatience), std::future_status::ready);

        // The callback writes as soon as the close begins, racing it for the registry lock.
        std::thread closer([&] {
            closing.set_value();
            EXPECT_EQ(j1939_close_channel(handle), J1939_OK);
        });
        closer.join();
        EXPECT_EQ(bad_status.load(), 0);
        EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    }
}

TEST(Callbacks, CloseAndDestroyFromInsideACallbackReturn) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    std::promise<std::int32_t> closed;
    recorder.on_rx = [&](const Recorder::Rx& call) {
        if (call.data == Bytes{1}) closed.set_value(j1939_close_channel(handle));
    };
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);
    node.send(0x18FECA33, {1});
    auto close_status = closed.get_future();
    ASSERT_EQ(close_status.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(close_status.get(), J1939_OK);

    // The channel is closed, and opens and works again.
    EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {1})), J1939_ERR_HANDLE);
    std::promise<std::int32_t> destroyed;
    recorder.on_rx = [&](const Recorder::Rx& call) {
        if (call.data == Bytes{2}) destroyed.set_value(j1939_destroy_channel(handle));
    };
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    node.send(0x18FECA33, {2});
    auto destroy_status = destroyed.get_future();
    ASSERT_EQ(destroy_status.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(destroy_status.get(), J1939_OK);
    EXPECT_EQ(j1939_close_channel(handle), J1939_ERR_HANDLE);

    // The library stays usable: a new channel on the same CAN channel works.
    const std::uint32_t again = create_open(kChannel);
    node.send(0x18FECA33, {3});
    Bytes buffer(8);
    EXPECT_EQ(read(again, buffer).status, J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(again), J1939_OK);
}

TEST(Callbacks, NeverOverlapWhenACallbackReopensItsChannel) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::promise<void> reopened;
    std::promise<void> last_seen;
    recorder.on_rx = [&](const Recorder::Rx& call) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (call.data == Bytes{0}) {
            // The next opening's notifier thread starts while this callback still runs.
            EXPECT_EQ(j1939_close_channel(handle), J1939_OK);
            EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
            reopened.set_value();
        }
        if (call.data == Bytes{200}) last_seen.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a callback that takes its time
        --inside;
    };
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);
    for (std::uint8_t i = 0; i < 100; ++i) node.send(0x18FECA33, {i});
    ASSERT_EQ(reopened.get_future().wait_for(kPatience), std::future_status::ready);
    for (int i = 101; i <= 200; ++i) node.send(0x18FECA33, {static_cast<std::uint8_t>(i)});
    ASSERT_EQ(last_seen.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

// A callback closes its channel, opens it and closes it again while the second opening's notifier has an
// event to deliver and waits for this callback to return. Nothing of either opening is delivered after it.
TEST(Callbacks, CallbackMayCloseAChannelItReopened) {
    TestNode node{kRawChannel};
    Recorder recorder;
    const std::uint32_t handle = create(kChannel);
    std::promise<void> done;
    recorder.on_rx = [&](const Recorder::Rx& call) {
        if (call.data != Bytes{1}) return;
        EXPECT_EQ(j1939_close_channel(handle), J1939_OK);
        EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
        // Its confirmation is queued for the second opening before the close below completes.
        EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {9}, 2)), J1939_OK);
        EXPECT_EQ(j1939_close_channel(handle), J1939_OK);
        done.set_value();
    };
    ASSERT_EQ(recorder.open_on(handle), J1939_OK);
    node.send(0x18FECA33, {1});
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);

    // A third opening delivers the next frame; the confirmation of the second was dropped with it.
    ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
    node.send(0x18FECA33, {3});
    const auto received = recorder.wait_rx(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].data, Bytes{3});
    EXPECT_TRUE(recorder.tx().empty());
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
}

// A callback closes its channel (or closes and reopens it) and keeps working with its context. A close or
// destroy from another thread returns only once that callback has returned, so the application may release
// the context then: the recorder, which is the context here, goes at the end of each round.
TEST(Callbacks, CloseAndDestroyWaitForACallbackThatClosedItsChannel) {
    struct Case {
        const char* name;
        bool reopen;
        bool destroy;
    };
    RawNode node(kRawChannel);
    for (const Case& c : {Case{"close, destroy", false, true}, Case{"close and reopen, destroy", true, true},
                          Case{"close, close", false, false}, Case{"close and reopen, close", true, false}}) {
        Recorder recorder;
        const std::uint32_t handle = create(kChannel);
        std::promise<void> closed_inside;
        std::atomic<bool> returned{false};
        recorder.on_rx = [&](const Recorder::Rx& call) {
            if (call.data != Bytes{1}) return;
            EXPECT_EQ(j1939_close_channel(handle), J1939_OK);
            if (c.reopen) {
                EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
            }
            closed_inside.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still working with the context
            returned = true;
        };
        ASSERT_EQ(recorder.open_on(handle), J1939_OK);
        node.send(0x18FECA33, {1});
        ASSERT_EQ(closed_inside.get_future().wait_for(kPatience), std::future_status::ready) << c.name;
        if (c.destroy) {
            EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK) << c.name;
            EXPECT_TRUE(returned.load()) << c.name;
        } else {
            EXPECT_EQ(j1939_close_channel(handle), J1939_OK) << c.name;
            EXPECT_TRUE(returned.load()) << c.name;
            EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK) << c.name;
        }
    }
}

// A channel alone on its bus waits in every tagged write for an acknowledgement that never comes; calls on
// a channel of another bus meanwhile return as fast as without it.
TEST(Waits, ADriverWaitOnOneChannelDoesNotDelayCallsOnAnother) {
    const std::string bus_namespace = get_env(kBusNamespaceVariable);
    set_env(kBusNamespaceVariable, bus_namespace + ".split");
    set_env("TRELIX_VIRTUAL_BUSES", "0;1");
    const std::uint32_t silent = create_open(kChannel);
    const std::uint32_t other = create_open(kOtherChannel);
    // The driver reads both only when a channel opens; the channels keep their namespace.
    set_env(kBusNamespaceVariable, bus_namespace);
    set_env("TRELIX_VIRTUAL_BUSES", "");

    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        const Bytes data{1};
        while (!stop.load()) {
            (void)j1939_write(silent, message(0xFECA, 6, 0x80, 0xFF, data, 1));
            ++writes;
        }
    });
    while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    constexpr int kCalls = 40;
    std::vector<std::chrono::steady_clock::duration> durations;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(j1939_get_channel_option(other, J1939_OPTION_TP_T1_MS).status, J1939_OK);
        durations.push_back(std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // spread over the writer's waits
    }
    stop = true;
    writer.join();
    // Waiting for the writer's 50 ms acknowledgement waits would put the median call near 25 ms; scheduling
    // on a busy machine delays single calls, not most of them.
    std::nth_element(durations.begin(), durations.begin() + kCalls / 2, durations.end());
    EXPECT_LT(durations[kCalls / 2], std::chrono::milliseconds(10)) << writes.load() << " tagged writes";
    EXPECT_EQ(j1939_destroy_channel(silent), J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(other), J1939_OK);
}

// Runs a reader that takes the events of `handle`, each time waiting without limit. Once it has taken a
// first message, runs `meanwhile`; when `last_source` is given, waits until the reader has also taken a
// message from that source (what `meanwhile` made arrive), so that the end finds it waiting rather than
// busy with a message; then runs `end_channel`, and returns the status the reader ended with:
// J1939_ERR_FAILED when the end came while it waited, J1939_ERR_HANDLE when it came between two reads.
std::int32_t end_blocked_reader(TestNode& node, std::uint32_t handle, const std::function<void()>& meanwhile,
                                const std::function<void()>& end_channel,
                                std::optional<std::uint8_t> last_source = std::nullopt) {
    std::promise<void> first;
    std::promise<void> last;
    auto reader = std::async(std::launch::async, [&] {
        Bytes buffer(8);
        bool told_first = false;
        bool told_last = false;
        for (;;) {
            const j1939_read_result result = j1939_read(handle, buffer.data(), 8, -1);
            if (!told_first) first.set_value();
            told_first = true;
            if (result.status != J1939_OK) return result.status;
            if (!told_last && last_source && result.id.source == *last_source) {
                last.set_value();
                told_last = true;
            }
        }
    });
    node.send(0x18FECA33, {1});
    EXPECT_EQ(first.get_future().wait_for(kPatience), std::future_status::ready);
    meanwhile();
    if (last_source) {
        EXPECT_EQ(last.get_future().wait_for(kPatience), std::future_status::ready);
    }
    end_channel();
    EXPECT_EQ(reader.wait_for(kPatience), std::future_status::ready);
    return reader.get();
}

TEST(BlockedRead, DoesNotStopOtherCallsAndACloseEndsIt) {
    TestNode node{kRawChannel};
    const std::uint32_t other = create_open(kOtherChannel);
    const std::uint32_t handle = create(kChannel);
    bool ended_while_waiting = false;
    for (int round = 0; round < 20 && !ended_while_waiting; ++round) {
        ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
        const std::int32_t status = end_blocked_reader(
            node, handle,
            [&] {
                // A second reader with a time limit gives up in time instead of queueing behind the first.
                std::uint8_t buffer[8];
                EXPECT_EQ(j1939_read(handle, buffer, sizeof buffer, 0).status, J1939_ERR_TIMEOUT);
                EXPECT_EQ(j1939_write(handle, message(0xFECA, 6, 0x80, 0xFF, {2})), J1939_OK);
                EXPECT_EQ(j1939_write(other, message(0xFECA, 6, 0x81, 0xFF, {3})), J1939_OK);
                EXPECT_EQ(j1939_get_channel_option(other, J1939_OPTION_TP_T1_MS).status, J1939_OK);
                EXPECT_TRUE(node.receive(0x18FECA81));
            },
            [&] { EXPECT_EQ(j1939_close_channel(handle), J1939_OK); }, 0x81);
        ASSERT_TRUE(status == J1939_ERR_FAILED || status == J1939_ERR_HANDLE) << status;
        ended_while_waiting = status == J1939_ERR_FAILED;
    }
    EXPECT_TRUE(ended_while_waiting);
    EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK);
    EXPECT_EQ(j1939_destroy_channel(other), J1939_OK);
}

TEST(BlockedRead, ADestroyEndsIt) {
    TestNode node{kRawChannel};
    bool ended_while_waiting = false;
    for (int round = 0; round < 20 && !ended_while_waiting; ++round) {
        const std::uint32_t handle = create_open(kChannel);
        const std::int32_t status = end_blocked_reader(
            node, handle, [] {}, [&] { EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK); });
        ASSERT_TRUE(status == J1939_ERR_FAILED || status == J1939_ERR_HANDLE) << status;
        ended_while_waiting = status == J1939_ERR_FAILED;
    }
    EXPECT_TRUE(ended_while_waiting);
}

}  // namespace
}  // namespace nembra::test
