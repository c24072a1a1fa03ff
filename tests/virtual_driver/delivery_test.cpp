// Who receives a frame, in which order, with which flags and times; waiting, time-outs and overruns.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_layout.h"
#include "driver_fixture.h"

namespace vd_test {
namespace {

using Clock = std::chrono::steady_clock;

// Handles around a writer on channel 0: the writer itself, two more handles of channel 0 (one with local
// echo), a handle of channel 1, and one of channel 2 that stays off bus.
struct Scene {
    // writer_ack turns on tx ack for the writer only; echo gets local echo and silent gets
    // neither; off_bus is opened on channel 2 but is never put on bus.
    explicit Scene(bool writer_ack)
        : writer(open_on_bus(0, false, writer_ack)),
          echo(open_on_bus(0, true, false)),
          silent(open_on_bus(0, false, false)),
          other(open_on_bus(1)),
          off_bus(2) {}
    // open_on_bus returns a negative status on failure, so only non-negative numbers are closed;
    // off_bus closes itself as a Handle.
    ~Scene() {
        for (int32_t handle : {writer, echo, silent, other})
            if (handle >= 0) canClose(handle);
    }
    int32_t writer, echo, silent, other;
    Handle off_bus;
};

// Flags a handle is expected to receive a frame with; kNothing when it must not receive it.
constexpr uint32_t kNothing = 0xFFFFFFFFu;

// One row of the delivery table: the flags written and, for each receiver, the flags it must see,
// or kNothing.
struct DeliveryCase {
    const char* name;
    uint32_t flags;
    bool writer_ack;
    uint32_t at_writer, at_echo, at_silent, at_other;
};

TEST(Delivery, EachReceiverGetsTheFrameByTheRules) {
    constexpr uint32_t kEcho = TRELIX_MSG_LOCAL_TXECHO, kAck = TRELIX_MSG_TXACK,
                       kError = TRELIX_MSG_ERROR_FRAME;
    // Reading the "tx ack" row: the writer gets its own frame back as kExt | kAck, echo gets kExt
    // | kEcho, silent gets nothing and other gets plain kExt. Error frames reach all four with
    // their flags unchanged, even with tx ack on.
    const DeliveryCase cases[] = {
        {"plain", kExt, false, kNothing, kExt | kEcho, kNothing, kExt},
        {"standard id", 0, false, kNothing, kEcho, kNothing, 0},
        {"tx ack", kExt, true, kExt | kAck, kExt | kEcho, kNothing, kExt},
        {"error frame", kExt | kError, false, kExt | kError, kExt | kError, kExt | kError, kExt | kError},
        {"error frame, tx ack on", kError, true, kError, kError, kError, kError},
    };
    for (const DeliveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.writer_ack);
        ASSERT_GE(scene.writer, 0);
        ASSERT_GE(scene.other, 0);
        // The flags pick an id that is valid for the frame kind: the extended id fits in 29 bits,
        // and 0x123 is below the 11-bit limit of 0x800.
        const int32_t id = (c.flags & kExt) ? 0x18FEF100 : 0x123;
        ASSERT_EQ(write_frame(scene.writer, id, {9, 8, 7}, c.flags), TRELIX_OK);
        struct Expectation {
            const char* who;
            int32_t handle;
            uint32_t flags;
        } expectations[] = {{"writer", scene.writer, c.at_writer},
                            {"echo", scene.echo, c.at_echo},
                            {"silent", scene.silent, c.at_silent},
                            {"other", scene.other, c.at_other}};
        for (const Expectation& e : expectations) {
            SCOPED_TRACE(e.who);
            // Delivery happens within canWrite, so a frame that is not there now never comes.
            Received frame = read_frame(e.handle, e.flags == kNothing ? 0 : kArrives);
            if (e.flags == kNothing) {
                EXPECT_EQ(frame.status, TRELIX_ERR_NOMSG);
                continue;
            }
            ASSERT_EQ(frame.status, TRELIX_OK);
            EXPECT_EQ(frame.id, id);
            EXPECT_EQ(frame.flags, e.flags);
            EXPECT_EQ(frame.data, (std::vector<uint8_t>{9, 8, 7}));
            // A second zero-timeout read must come back empty, which shows each receiver got
            // exactly one copy.
            EXPECT_EQ(read_frame(e.handle, 0).status, TRELIX_ERR_NOMSG) << "delivered twice";
        }
        // The channel-2 handle that never went on bus reports off-bus rather than no message.
        EXPECT_EQ(read_frame(scene.off_bus, 0).status, TRELIX_ERR_OFFBUS);
    }
}

// Each refusal breaks one rule: an id past 0x7FF without kExt, an id past 0x1FFFFFFF with it, a
// negative id, 9 bytes on a classic handle, null data with a nonzero length, and kExt together
// with TRELIX_MSG_STD.
TEST(Delivery, RefusesMalformedFrames) {
    Handle writer(0);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    uint8_t data[64] = {};
    EXPECT_EQ(canWrite(writer, 0x800, data, 8, 0), TRELIX_ERR_PARAM) << "11-bit id too large";
    EXPECT_EQ(canWrite(writer, 0x20000000, data, 8, kExt), TRELIX_ERR_PARAM) << "29-bit id too large";
    EXPECT_EQ(canWrite(writer, -1, data, 8, kExt), TRELIX_ERR_PARAM);
    EXPECT_EQ(canWrite(writer, 1, data, 9, kExt), TRELIX_ERR_PARAM) << "classic frames carry 8 bytes";
    EXPECT_EQ(canWrite(writer, 1, nullptr, 1, kExt), TRELIX_ERR_PARAM);
    EXPECT_EQ(canWrite(writer, 1, data, 1, kExt | TRELIX_MSG_STD), TRELIX_ERR_PARAM);
    // The bounds themselves pass: standard id 0x7FF with zero length, and extended id 0x1FFFFFFF
    // with 8 bytes.
    EXPECT_EQ(canWrite(writer, 0x7FF, data, 0, 0), TRELIX_OK);
    EXPECT_EQ(canWrite(writer, 0x1FFFFFFF, data, 8, kExt), TRELIX_OK);

    // Setting 1 in the FD mode field of the open flags makes an FD handle, and its frames may
    // carry 64 bytes.
    Handle fd(1, kNoInit | (1 << TRELIX_OPEN_FD_MODE_SHIFT));
    ASSERT_EQ(canBusOn(fd), TRELIX_OK);
    EXPECT_EQ(canWrite(fd, 1, data, 64, kExt), TRELIX_OK) << "an FD handle carries 64 bytes";
}

// A handle that is open but never on bus refuses writes, reads and sync with off-bus; once closed,
// its number is invalid for every call, a second close included.
TEST(Delivery, OffBusAndClosedHandlesFail) {
    Handle handle(0);
    int32_t id = 0;
    uint8_t data[64];
    uint32_t length = 0, flags = 0, time = 0;
    EXPECT_EQ(write_frame(handle, 1), TRELIX_ERR_OFFBUS);
    EXPECT_EQ(canRead(handle, &id, data, &length, &flags, &time), TRELIX_ERR_OFFBUS);
    EXPECT_EQ(canWriteSync(handle, 0), TRELIX_ERR_OFFBUS);
    // The number is saved first because close sets the Handle to -1.
    int32_t number = handle.get();
    handle.close();
    EXPECT_EQ(canReadWait(number, &id, data, &length, &flags, &time, 0), TRELIX_ERR_INVHANDLE);
    EXPECT_EQ(canClose(number), TRELIX_ERR_INVHANDLE);
}

TEST(Delivery, ABlockedReaderReturnsWhenItsHandleGoesOffBus) {
    Handle reader(1);
    ASSERT_EQ(canBusOn(reader), TRELIX_OK);
    int32_t status = 0;
    // The 60 s timeout only bounds a failing run; the bus-off must end the read long before that.
    std::thread blocked([&] { status = read_frame(reader, 60000).status; });
    EXPECT_EQ(canBusOff(reader), TRELIX_OK);
    blocked.join();
    // Either it was already waiting and was woken, or it started after the bus-off.
    EXPECT_EQ(status, TRELIX_ERR_OFFBUS);
}

// Two writers on channels 0 and 1 race 3000 frames each to readers on channels 2 and 3; both
// readers must record the same interleaving, and within it each writer's frames keep their order.
TEST(Delivery, EveryReceiverSeesOneBusOrderAndEachWritersOrder) {
    constexpr int kPerWriter = 3000;
    int32_t writers[2] = {open_on_bus(0), open_on_bus(1)};
    int32_t readers[2] = {open_on_bus(2), open_on_bus(3)};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // The writer index goes into bits 16 and up and the sequence number into the low 16
            // bits; for example, writer 1 frame 5 is 0x10005.
            for (int n = 0; n < kPerWriter; ++n) ASSERT_EQ(write_frame(writers[w], (w << 16) | n), TRELIX_OK);
        });
    std::vector<int32_t> seen[2];
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            // Each reader stops at exactly 6000 frames, since any further read would only wait out
            // kArrives and fail.
            while (seen[r].size() < 2 * kPerWriter) {
                Received frame = read_frame(readers[r], kArrives);
                ASSERT_EQ(frame.status, TRELIX_OK);
                seen[r].push_back(frame.id);
            }
        });
    for (auto& thread : threads) thread.join();
    // Identical sequences show that every receiver sees one bus order.
    EXPECT_EQ(seen[0], seen[1]);
    int next[2] = {0, 0};
    for (int32_t id : seen[0]) {
        // Splits the id back into the writer and its sequence number, which must be that writer's
        // next expected one.
        int w = id >> 16;
        EXPECT_EQ(id & 0xFFFF, next[w]++) << "writer " << w << " out of order";
    }
    for (int32_t handle : {writers[0], writers[1], readers[0], readers[1]}) canClose(handle);
}

TEST(Delivery, SeparateBusesDoNotHearEachOther) {
    // A namespace of its own, so this bus layout does not meet the buses other tests use under the
    // process's namespace.
    ScopedEnv use(nembra::test::kBusNamespaceVariable, fresh_namespace("split"));
    // "0-3;4,5" puts channels 0 to 3 on one bus and channels 4 and 5 on another; the checks below
    // expect the unlisted 6 and 7 each to sit alone.
    ScopedEnv split("TRELIX_VIRTUAL_BUSES", "0-3;4,5");
    Handle a0(0), a1(1), b4(4), b5(5), c6(6), c7(7);
    for (int32_t handle : {a0.get(), a1.get(), b4.get(), b5.get(), c6.get(), c7.get()})
        ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    ASSERT_EQ(write_frame(a0, 0x100), TRELIX_OK);
    ASSERT_EQ(write_frame(b4, 0x200), TRELIX_OK);
    EXPECT_EQ(read_frame(a1, kArrives).id, 0x100);
    EXPECT_EQ(read_frame(b5, kArrives).id, 0x200);
    // Channels 6 and 7 each sit on a bus of their own.
    ASSERT_EQ(write_frame(c6, 0x300), TRELIX_OK);
    // No other channel shares c6's bus, so its frame is never acknowledged and the sync times out.
    EXPECT_EQ(canWriteSync(c6, 20), TRELIX_ERR_TIMEOUT);
    // No frame crossed buses: a1 and b5 already took their own frames, and c7 hears nothing of c6.
    for (int32_t handle : {a1.get(), b5.get(), c7.get()})
        EXPECT_EQ(read_frame(handle, 0).status, TRELIX_ERR_NOMSG);
}

TEST(Read, TimesOutWithNoFrame) {
    Handle reader(1);
    ASSERT_EQ(canBusOn(reader), TRELIX_OK);
    auto start = Clock::now();
    EXPECT_EQ(read_frame(reader, 50).status, TRELIX_ERR_NOMSG);
    // The 45 ms bound leaves 5 ms of slack for coarse clocks while still proving the read really
    // waited.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

TEST(Read, AWaitingReaderWakesWhenAFrameArrives) {
    Handle reader(1), writer(0);
    ASSERT_EQ(canBusOn(reader), TRELIX_OK);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    Received frame;
    auto start = Clock::now();
    // The reader may start waiting before or after the write; either way it must come back with
    // 0x42.
    std::thread waiting([&] { frame = read_frame(reader, 60000); });
    ASSERT_EQ(write_frame(writer, 0x42), TRELIX_OK);
    waiting.join();
    EXPECT_EQ(frame.status, TRELIX_OK);
    EXPECT_EQ(frame.id, 0x42);
    // Ending far below the 60 s timeout shows the frame, not the timeout, ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "woke by its timeout, not by the frame";
}

// Handles that answer each other at once learn to poll before they sleep; their reads must still time out,
// wake for a frame that comes late and return when the handle goes off bus.
TEST(Read, HandlesThatExchangeFramesQuicklyStillWaitAndWakeAsBefore) {
    Handle asking(0), answering(1);
    ASSERT_EQ(canBusOn(asking), TRELIX_OK);
    ASSERT_EQ(canBusOn(answering), TRELIX_OK);
    constexpr int kExchanges = 2000;
    // The answering thread sends each id straight back, so 2000 round trips give the handles the
    // quick exchange the test is about.
    std::thread echo([&] {
        for (int n = 0; n < kExchanges; ++n) {
            Received frame = read_frame(answering, kArrives);
            ASSERT_EQ(frame.status, TRELIX_OK);
            ASSERT_EQ(write_frame(answering, frame.id), TRELIX_OK);
        }
    });
    for (int n = 0; n < kExchanges; ++n) {
        ASSERT_EQ(write_frame(asking, n), TRELIX_OK);
        Received answer = read_frame(asking, kArrives);
        ASSERT_EQ(answer.status, TRELIX_OK);
        ASSERT_EQ(answer.id, n);
    }
    echo.join();

    auto start = Clock::now();
    // After the exchanges, a read with no frame must still take its full 50 ms.
    EXPECT_EQ(read_frame(asking, 50).status, TRELIX_ERR_NOMSG);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

    // A frame written well after the reader began to wait: it has given up polling and sleeps by then (the
    // outcome must be the same if it has not).
    Received late;
    std::thread waiting([&] { late = read_frame(asking, 60000); });
    // The 100 ms pause places the write well after the wait began.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write_frame(answering, 0x77), TRELIX_OK);
    waiting.join();
    EXPECT_EQ(late.status, TRELIX_OK);
    EXPECT_EQ(late.id, 0x77);

    Received off;
    std::thread blocked([&] { off = read_frame(asking, 60000); });
    // Bus-off must still release a reader blocked on a 60 s wait.
    ASSERT_EQ(canBusOff(asking), TRELIX_OK);
    blocked.join();
    EXPECT_EQ(off.status, TRELIX_ERR_OFFBUS);
}

TEST(Timer, FrameTimesAndTheTimerUseTheHandlesResolution) {
    int32_t micro = open_on_bus(1);
    int32_t milli = open_on_bus(2);
    Handle writer(0);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    // Only the channel-1 handle gets timer scale 1; the checks below treat that as 1 us ticks and
    // the untouched channel-2 handle as 1 ms ticks.
    ASSERT_EQ(set_ioctl(micro, TRELIX_IOCTL_SET_TIMER_SCALE, 1), TRELIX_OK);

    uint32_t micro_before = 0, milli_before = 0, micro_after = 0, milli_after = 0;
    ASSERT_EQ(vxReadTimer(micro, &micro_before), TRELIX_OK);
    ASSERT_EQ(vxReadTimer(milli, &milli_before), TRELIX_OK);
    ASSERT_EQ(write_frame(writer, 7), TRELIX_OK);
    Received at_micro = read_frame(micro, kArrives), at_milli = read_frame(milli, kArrives);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // lets the clocks advance measurably
    // The after readings come in reverse order to the before readings, so the micro interval
    // encloses the milli interval.
    ASSERT_EQ(vxReadTimer(milli, &milli_after), TRELIX_OK);
    ASSERT_EQ(vxReadTimer(micro, &micro_after), TRELIX_OK);

    // Frame times lie between the timer readings around them (unsigned differences survive the wrap).
    EXPECT_LE(at_micro.time - micro_before, micro_after - micro_before);
    EXPECT_LE(at_milli.time - milli_before, milli_after - milli_before);
    uint32_t micro_span = micro_after - micro_before, milli_span = milli_after - milli_before;
    // A 30 ms sleep must show at least 29 ms ticks, allowing a tick lost to truncation, and at
    // least 30000 us ticks.
    EXPECT_GE(milli_span, 29u);
    EXPECT_GE(micro_span, 30000u);
    // For example, a milli_span of 31 allows a micro_span from 30000 to 52000: the one-tick margin
    // covers millisecond truncation, and the extra 20000 covers the time between paired readings.
    EXPECT_GE(micro_span, (milli_span - 1) * 1000) << "ticks of 1 us against ticks of 1 ms";
    EXPECT_LE(micro_span, (milli_span + 1) * 1000 + 20000);
    canClose(micro);
    canClose(milli);
}

TEST(Overrun, ASlowReaderLosesTheOldestFramesAndIsTold) {
    // Writing 1000 frames more than a ring holds, with no reads, forces the reader's ring to
    // overflow while every write must still succeed.
    constexpr uint32_t kWritten = trelix_virtual::kRingFrames + 1000;
    Handle writer(0), reader(1);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    ASSERT_EQ(canBusOn(reader), TRELIX_OK);
    for (uint32_t n = 0; n < kWritten; ++n)
        ASSERT_EQ(write_frame(writer, static_cast<int32_t>(n)), TRELIX_OK)
            << "a slow reader blocked the writer";

    // The first read reports the overrun before any frame, and the overrun counter and status bit
    // both record it.
    EXPECT_EQ(read_frame(reader, 0).status, TRELIX_ERR_OVERRUN);
    uint32_t status = 0, tx = 0, rx = 0, overruns = 0;
    ASSERT_EQ(canReadErrorCounters(reader, &tx, &rx, &overruns), TRELIX_OK);
    EXPECT_EQ(overruns, 1u);
    ASSERT_EQ(canReadStatus(reader, &status), TRELIX_OK);
    EXPECT_NE(status & TRELIX_STAT_OVERRUN, 0u);

    // Then the newest frames follow, in order, up to the last one written.
    Received frame = read_frame(reader, 0);
    ASSERT_EQ(frame.status, TRELIX_OK);
    // The oldest 1000 ids at least are lost, so the first surviving id is 1000 or higher.
    EXPECT_GE(static_cast<uint32_t>(frame.id), 1000u);
    int32_t last = frame.id;
    uint32_t count = 1;
    while ((frame = read_frame(reader, 0)).status == TRELIX_OK) {
        EXPECT_EQ(frame.id, last + 1);
        last = frame.id;
        ++count;
    }
    EXPECT_EQ(frame.status, TRELIX_ERR_NOMSG);
    EXPECT_EQ(static_cast<uint32_t>(last), kWritten - 1);
    // The ring may drop more than the surplus, but at least half its capacity of newest frames
    // must remain.
    EXPECT_GE(count, trelix_virtual::kRingFrames / 2);
}

TEST(Concurrency, WriterAndReaderThreadsMoveManyFramesIntact) {
    // Each of the 100000 frames carries its index in the id and in its first three data bytes, so
    // the reader checks both content and order.
    constexpr int kFrames = 100000, kWindow = 2000;
    Handle writer(0), reader(1);
    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    ASSERT_EQ(canBusOn(reader), TRELIX_OK);
    std::mutex mutex;
    std::condition_variable progress;
    int received = 0;
    std::thread reading([&] {
        for (int n = 0; n < kFrames; ++n) {
            Received frame = read_frame(reader, kArrives);
            ASSERT_EQ(frame.status, TRELIX_OK);
            ASSERT_EQ(frame.id, n);
            ASSERT_EQ(frame.data,
                      (std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 4, 5, 6, 7, 8}));
            // Progress is published only every 256 frames and at the end, which keeps the lock off
            // the per-frame path.
            if (n % 256 == 255 || n == kFrames - 1) {
                std::lock_guard<std::mutex> lock(mutex);
                received = n + 1;
                progress.notify_one();
            }
        }
    });
    for (int n = 0; n < kFrames; ++n) {
        if (n % 256 == 0) {
            // Stays within a window of the reader so that a descheduled reader is never overrun.
            std::unique_lock<std::mutex> lock(mutex);
            // The check runs only on every 256th write, and received rises in steps of 256, so the
            // writer stays fewer than 2000 + 255 frames ahead.
            progress.wait(lock, [&] { return n - received < kWindow; });
        }
        ASSERT_EQ(write_frame(writer, n, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 4, 5, 6, 7, 8}),
                  TRELIX_OK);
    }
    reading.join();
}

}  // namespace
}  // namespace vd_test
