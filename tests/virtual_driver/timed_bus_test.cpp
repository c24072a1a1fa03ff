// The timed bus: frames take their wire time, arbitration by identifier, bus load, error frames, bus-off
// and the settings that switch it on. Times are checked on the bus clock, in microseconds; the real clock
// only ever gives lower bounds and generous upper ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_layout.h"
#include "child_process.h"
#include "driver_abi/can_wire_time.h"
#include "driver_fixture.h"

namespace vd_test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Stuffing { exact, worst_case };

constexpr uint32_t kUsPerBit = 4;  // 250 kbit/s, the bit rate of a scene unless it says otherwise
constexpr int32_t kLow = 0x0CF00400, kHigh = 0x18FEF100;
const std::vector<uint8_t> kZeros(8, 0x00), kOnes(8, 0xFF);

// Microseconds that a frame takes on the wire.
uint32_t wire_us(int32_t id, uint32_t flags, const std::vector<uint8_t>& data,
                 Stuffing stuffing = Stuffing::exact, uint32_t us_per_bit = kUsPerBit) {
    const bool extended = (flags & kExt) != 0;
    return us_per_bit * (stuffing == Stuffing::exact
                             ? nembra::can_wire::frame_bits(static_cast<uint32_t>(id), extended, data)
                             : nembra::can_wire::worst_case_frame_bits(data.size(), extended));
}

// A namespace of its own whose buses keep time, and the handles a test opens in it.
class TimedScene {
  public:
    explicit TimedScene(const std::string& suffix, const std::string& timing = "exact",
                        int32_t bit_rate_code = -3)
        : namespace_(nembra::test::kBusNamespaceVariable, fresh_namespace(suffix)),
          timing_("TRELIX_VIRTUAL_TIMING", timing),
          bit_rate_code_(bit_rate_code) {}
    ~TimedScene() {
        for (int32_t handle : handles_) canClose(handle);
    }

    // A handle on `channel` at the scene's bit rate with times in microseconds, on bus unless told otherwise.
    int32_t node(int32_t channel, bool tx_ack = false, bool on_bus = true) {
        int32_t handle = canOpenChannel(channel, kVirtual);
        EXPECT_GE(handle, 0) << "channel " << channel;
        if (handle < 0) return handle;
        handles_.push_back(handle);
        int32_t params = canSetBusParams(handle, bit_rate_code_, 0, 0, 0, 0, 0);
        EXPECT_TRUE(params == TRELIX_OK || params == TRELIX_ERR_NOACCESS) << params;
        EXPECT_EQ(set_ioctl(handle, TRELIX_IOCTL_SET_TIMER_SCALE, 1), TRELIX_OK);
        if (tx_ack) {
            EXPECT_EQ(set_ioctl(handle, TRELIX_IOCTL_SET_TXACK, 1), TRELIX_OK);
        }
        if (on_bus) {
            EXPECT_EQ(canBusOn(handle), TRELIX_OK);
        }
        return handle;
    }

  private:
    ScopedEnv namespace_, timing_;
    int32_t bit_rate_code_;
    std::vector<int32_t> handles_;
};

uint32_t timer(int32_t handle) {
    uint32_t now = 0;
    EXPECT_EQ(vxReadTimer(handle, &now), TRELIX_OK);
    return now;
}

// Writes `count` frames on `handle`, whose transmit acknowledgement is on, keeping `depth` of them queued:
// one more for every acknowledgement. The data carry the frame's number. With `written_at`, records the
// timer just after each write (so the frame was written by then); with `queued`, sets it once the first
// `depth` frames are written.
void flood(int32_t handle, int32_t id, int count, int depth = 100,
           std::vector<uint32_t>* written_at = nullptr, std::atomic<bool>* queued = nullptr) {
    int written = 0, acknowledged = 0;
    auto write_next = [&] {
        std::vector<uint8_t> data = {uint8_t(written), uint8_t(written >> 8), 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(write_frame(handle, id, data), TRELIX_OK);
        if (written_at) written_at->push_back(timer(handle));
        ++written;
    };
    while (written < std::min(depth, count)) write_next();
    if (queued) {
        *queued = true;
        queued->notify_all();
    }
    while (acknowledged < count) {
        Received frame = read_frame(handle, kArrives);
        ASSERT_EQ(frame.status, TRELIX_OK) << "acknowledgement " << acknowledged << " of " << std::hex << id;
        if ((frame.flags & TRELIX_MSG_TXACK) == 0) continue;
        ++acknowledged;
        if (written < count) write_next();
    }
}

// The next `count` frames of `handle` (error frames included).
std::vector<Received> collect(int32_t handle, std::size_t count) {
    std::vector<Received> frames;
    while (frames.size() < count) {
        Received frame = read_frame(handle, kArrives);
        EXPECT_EQ(frame.status, TRELIX_OK) << "after " << frames.size() << " of " << count << " frames";
        if (frame.status != TRELIX_OK) break;
        frames.push_back(frame);
    }
    return frames;
}

uint32_t wire_us(const Received& frame, uint32_t us_per_bit = kUsPerBit) {
    return wire_us(frame.id, frame.flags, frame.data, Stuffing::exact, us_per_bit);
}

// The number a flood put into the frame's data.
int number_of(const Received& frame) {
    return frame.data[0] | frame.data[1] << 8;
}

// Whether a frame written by `written` (timer ticks) waited for the bus at the start of the frame that ended
// at `end` with `wire` microseconds: the tick after the write is no later than that start.
bool waiting_at_start_of(uint32_t written, uint32_t end, uint32_t wire) {
    return static_cast<int32_t>(end - wire - (written + 1)) >= 0;
}

struct Timed {
    int32_t id;
    uint32_t flags;
    std::vector<uint8_t> data;
};

TEST(TimedBus, FramesEndTheirWireTimeAfterEachOther) {
    // The frames of the hand-counted table: 53, 50, 146 and 75 bits exactly, 55, 55, 160 and 85 at worst.
    const Timed frames[] = {{0x000, 0, {}}, {0x7FF, 0, {}}, {kHigh, kExt, kOnes}, {0x123, 0, {1, 2, 3}}};
    for (Stuffing stuffing : {Stuffing::exact, Stuffing::worst_case}) {
        const bool exact = stuffing == Stuffing::exact;
        SCOPED_TRACE(exact ? "exact" : "worst");
        TimedScene scene(exact ? "exact" : "worst", exact ? "on" : "worst");
        // The frames wait until the reader's channel comes to acknowledge them, and then go back to back.
        int32_t writer = scene.node(0, true), reader = scene.node(1, false, false);
        for (const Timed& frame : frames)
            ASSERT_EQ(write_frame(writer, frame.id, frame.data, frame.flags), TRELIX_OK);
        const uint32_t before = timer(writer);
        ASSERT_EQ(canBusOn(reader), TRELIX_OK);
        uint32_t previous_end = before;
        for (const Timed& frame : frames) {
            Received received = read_frame(reader, kArrives);
            ASSERT_EQ(received.status, TRELIX_OK);
            ASSERT_EQ(received.id, frame.id);
            EXPECT_LE(received.time, timer(reader)) << "delivered before its end";
            const uint32_t wire = wire_us(frame.id, frame.flags, frame.data, stuffing);
            if (&frame == &frames[0]) {
                EXPECT_GE(received.time - before + 1, wire) << "the first frame started before it was heard";
            } else {
                // Back to back: each ends its own wire time after the one before (timer ticks cut off the
                // nanoseconds, hence one microsecond either way).
                EXPECT_NEAR(double(received.time - previous_end), double(wire), 1.0) << std::hex << frame.id;
            }
            Received ack = read_frame(writer, kArrives);
            ASSERT_EQ(ack.status, TRELIX_OK);
            EXPECT_EQ(ack.id, frame.id);
            EXPECT_EQ(ack.flags, frame.flags | TRELIX_MSG_TXACK);
            EXPECT_EQ(ack.time, received.time) << "the acknowledgement comes when the frame ends";
            previous_end = received.time;
        }
    }
}

TEST(TimedBus, TheLowerIdentifierWinsArbitration) {
    constexpr int kFrames = 300;
    TimedScene scene("arbitration");
    int32_t low = scene.node(0, true), high = scene.node(1, true), watcher = scene.node(2);
    // The higher identifier starts first; the lower one once the higher one has 100 frames queued.
    std::vector<uint32_t> low_at, high_at;
    std::atomic<bool> high_queued{false};
    std::thread high_flood([&] { flood(high, kHigh, kFrames, 100, &high_at, &high_queued); });
    high_queued.wait(false);
    std::thread low_flood([&] { flood(low, kLow, kFrames, 100, &low_at); });
    std::vector<Received> seen = collect(watcher, 2 * kFrames);
    high_flood.join();
    low_flood.join();
    ASSERT_EQ(seen.size(), 2u * kFrames);

    std::vector<Received> lows, highs;
    for (const Received& frame : seen) {
        std::vector<Received>& mine = frame.id == kLow ? lows : highs;
        EXPECT_EQ(number_of(frame), int(mine.size())) << "each writer's frames leave in order";
        mine.push_back(frame);
    }
    ASSERT_EQ(lows.size(), std::size_t{kFrames});
    EXPECT_NE(seen.front().id, kLow)
        << "the frame on the wire when the lower identifier came was interrupted";
    // Whenever both had a frame waiting, the lower identifier went: it had the whole bus against the
    // higher one, which got only what the lower one left.
    int contested = 0;
    for (const Received& l : lows) {
        bool high_waited = false;
        for (const Received& h : highs) {
            const bool h_waited = waiting_at_start_of(high_at[number_of(h)], l.time, wire_us(l)) &&
                                  static_cast<int32_t>(h.time - l.time) > 0;
            const bool l_waited = waiting_at_start_of(low_at[number_of(l)], h.time, wire_us(h)) &&
                                  static_cast<int32_t>(l.time - h.time) > 0;
            ASSERT_FALSE(l_waited) << "0x18FEF100 #" << number_of(h) << " went while 0x0CF00400 #"
                                   << number_of(l) << " waited";
            high_waited = high_waited || h_waited;
        }
        contested += high_waited ? 1 : 0;
    }
    // How often both had a frame waiting depends on how the two writers were scheduled; on a loaded
    // machine (or under a sanitizer) about a third of the frames were contested. A tenth still shows the
    // rule at work many times over; fewer would leave the checks above with little to check.
    EXPECT_GE(contested, kFrames / 10) << "the two hardly competed";
}

TEST(TimedBus, AHighPriorityFloodDelaysALowPriorityFrameUntilItPauses) {
    constexpr uint32_t kUsPerBitHere = 8;  // 125 kbit/s: the flood lasts 150 ms
    TimedScene scene("flood", "exact", -4);
    int32_t flooder = scene.node(0), late = scene.node(1, false, false),
            watcher = scene.node(2, false, false);
    // 128 high-priority frames wait for a node to acknowledge them: they then keep the bus 100 % busy.
    for (int n = 0; n < 128; ++n) ASSERT_EQ(write_frame(flooder, kLow, kZeros), TRELIX_OK);
    ASSERT_EQ(canBusOn(watcher), TRELIX_OK);
    ASSERT_EQ(canBusOn(late), TRELIX_OK);
    ASSERT_EQ(write_frame(late, kHigh, kZeros), TRELIX_OK);
    const uint32_t late_written = timer(late);
    EXPECT_EQ(canWriteSync(late, 30000), TRELIX_OK);

    std::vector<Received> seen = collect(watcher, 129);
    ASSERT_EQ(seen.size(), 129u);
    for (std::size_t n = 0; n < 128; ++n) {
        ASSERT_EQ(seen[n].id, kLow) << "the low-priority frame came before the flood paused";
        if (n > 0) {
            ASSERT_NEAR(double(seen[n].time - seen[n - 1].time), double(wire_us(seen[n], kUsPerBitHere)), 1.0)
                << "frame " << n;
        }
    }
    const Received& last = seen[127];
    const uint32_t late_wire = wire_us(seen[128], kUsPerBitHere);
    EXPECT_EQ(seen[128].id, kHigh);
    EXPECT_GE(seen[128].time - late_wire + 1, last.time);
    // Written while the flood went on, it went the moment the flood paused.
    EXPECT_TRUE(waiting_at_start_of(late_written, last.time, wire_us(last, kUsPerBitHere)));
    if (waiting_at_start_of(late_written, last.time, wire_us(last, kUsPerBitHere))) {
        EXPECT_NEAR(double(seen[128].time - last.time), double(late_wire), 1.0);
    }
}

TEST(TimedBus, ReportsTheLoadOfTheLastSecond) {
    TimedScene scene("load");
    int32_t writer = scene.node(0), watcher = scene.node(1);
    // Every 2 ms a 146-bit and a 53-bit frame: 796 of 2000 us, about 40 %.
    std::atomic<bool> stop{false};
    std::thread writing([&] {
        auto next = Clock::now();
        while (!stop) {
            ASSERT_EQ(write_frame(writer, kHigh, kOnes), TRELIX_OK);
            ASSERT_EQ(write_frame(writer, 0x000, {}, 0), TRELIX_OK);
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const uint32_t asked = timer(watcher);
    uint32_t load = 0;
    ASSERT_EQ(trelixVirtualBusLoad(0, &load), TRELIX_OK);
    const uint32_t answered = timer(watcher);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    writing.join();
    ASSERT_EQ(canWriteSync(writer, kArrives), TRELIX_OK);

    // The busy time of the second before the call, from the frames the watcher saw and their wire times,
    // in microseconds before `answered`.
    const double at = -static_cast<double>(answered - asked) / 2.0;
    double busy = 0;
    for (Received frame; (frame = read_frame(watcher, 0)).status == TRELIX_OK;) {
        const double end = -static_cast<double>(static_cast<int32_t>(answered - frame.time));
        const double start = end - wire_us(frame);
        busy += std::max(0.0, std::min(end, at) - std::max(start, at - 1e6));
    }
    const double expected = busy / 1e6 * 10000;
    EXPECT_GT(expected, 2000) << "the writer hardly wrote";
    EXPECT_NEAR(double(load), expected, 200.0) << "load in hundredths of a percent";
}

TEST(TimedBus, ErrorFramesDestroyTheFrameOnTheBusWhichIsSentAgain) {
    constexpr int kFrames = 128;
    TimedScene scene("errors");
    int32_t writer = scene.node(0), watcher = scene.node(1, false, false);
    // The frames wait for the watcher's channel; then they keep the bus busy for 75 ms, and an error frame
    // every 2 ms falls into one of them.
    for (int n = 0; n < kFrames; ++n)
        ASSERT_EQ(write_frame(writer, kHigh, {uint8_t(n), 0, 0, 0, 0, 0, 0, 0}), TRELIX_OK);
    ASSERT_EQ(trelixVirtualErrorFrames(0, 500), TRELIX_OK);
    ASSERT_EQ(canBusOn(watcher), TRELIX_OK);
    std::vector<Received> seen;
    int data_frames = 0;
    while (data_frames < kFrames) {
        Received frame = read_frame(watcher, kArrives);
        ASSERT_EQ(frame.status, TRELIX_OK);
        seen.push_back(frame);
        if ((frame.flags & TRELIX_MSG_ERROR_FRAME) == 0) ++data_frames;
    }
    ASSERT_EQ(trelixVirtualErrorFrames(0, 0), TRELIX_OK);

    const uint32_t error_us = trelix_virtual::kErrorFrameBits * kUsPerBit;
    std::vector<uint32_t> error_ends;
    int next = 0;
    for (std::size_t n = 0; n < seen.size(); ++n) {
        const Received& frame = seen[n];
        const bool error = (frame.flags & TRELIX_MSG_ERROR_FRAME) != 0;
        if (error) {
            EXPECT_EQ(frame.flags, TRELIX_MSG_ERROR_FRAME);
            EXPECT_EQ(frame.id, 0);
            EXPECT_TRUE(frame.data.empty());
            error_ends.push_back(frame.time);
        } else {
            EXPECT_EQ(frame.data[0], next++) << "lost, repeated or out of order";
        }
        if (n == 0) continue;
        // The bus never rests: each frame, a destroyed one sent again included, ends its wire time after
        // what came before it; an error frame starts inside the frame it destroys, the next one.
        if (!error) {
            EXPECT_NEAR(double(frame.time - seen[n - 1].time), double(wire_us(frame)), 1.0) << "frame " << n;
        } else if (n + 1 < seen.size()) {
            EXPECT_LT(frame.time - error_us - seen[n - 1].time, wire_us(seen[n + 1])) << "error frame " << n;
        }
    }
    // One every 2 ms, exactly on the bus clock.
    ASSERT_GE(error_ends.size(), 20u);
    for (std::size_t n = 1; n < error_ends.size(); ++n)
        EXPECT_NEAR(double(error_ends[n] - error_ends[n - 1]), 2000.0, 1.0);
}

TEST(TimedBus, ABusOffChannelNeitherSendsNorHearsUntilItRecovers) {
    TimedScene scene("bus_off");
    int32_t victim = scene.node(1, true), writer = scene.node(0, false, false),
            watcher = scene.node(2, false, false);
    // Nobody else is on the bus yet, so the victim's frames wait.
    for (int n = 0; n < 20; ++n) ASSERT_EQ(write_frame(victim, 0x700 + n), TRELIX_OK);
    const uint32_t off_at = timer(victim);
    ASSERT_EQ(trelixVirtualBusOff(1, 300), TRELIX_OK);

    uint32_t status = 0, tx = 0, rx = 0, overruns = 0;
    ASSERT_EQ(canReadStatus(victim, &status), TRELIX_OK);
    EXPECT_EQ(status & (TRELIX_STAT_BUS_OFF | TRELIX_STAT_ERROR_ACTIVE | TRELIX_STAT_TX_PENDING),
              TRELIX_STAT_BUS_OFF)
        << "bus-off, with its waiting frames dropped";
    ASSERT_EQ(canReadErrorCounters(victim, &tx, &rx, &overruns), TRELIX_OK);
    EXPECT_GT(tx, 255u);
    EXPECT_EQ(write_frame(victim, 0x710), TRELIX_ERR_OFFBUS);
    EXPECT_EQ(canWriteSync(victim, 0), TRELIX_ERR_OFFBUS);

    ASSERT_EQ(canBusOn(writer), TRELIX_OK);
    ASSERT_EQ(canBusOn(watcher), TRELIX_OK);
    ASSERT_EQ(write_frame(writer, 0x100), TRELIX_OK);
    EXPECT_EQ(read_frame(watcher, kArrives).id, 0x100) << "the other channels go on";

    // Recovery, by itself, when the time is up.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    uint32_t recovered_at = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(canReadStatus(victim, &status), TRELIX_OK);
        recovered_at = timer(victim);
    } while ((status & TRELIX_STAT_BUS_OFF) != 0 && Clock::now() < give_up);
    EXPECT_EQ(status & (TRELIX_STAT_BUS_OFF | TRELIX_STAT_ERROR_ACTIVE), TRELIX_STAT_ERROR_ACTIVE);
    EXPECT_GE(recovered_at - off_at, 300000u);
    ASSERT_EQ(write_frame(writer, 0x200), TRELIX_OK);
    Received heard = read_frame(victim, kArrives);
    EXPECT_EQ(heard.id, 0x200) << "heard a frame sent while it was bus-off";
    ASSERT_EQ(write_frame(victim, 0x720), TRELIX_OK);
    EXPECT_EQ(canWriteSync(victim, kArrives), TRELIX_OK);
    EXPECT_EQ(read_frame(watcher, kArrives).id, 0x200);
    EXPECT_EQ(read_frame(watcher, kArrives).id, 0x720) << "a dropped frame went out";
}

TEST(TimedBus, ABusOffFromTheEnvironmentStartsWithTheNamespace) {
    ScopedEnv off("TRELIX_VIRTUAL_BUS_OFF", "1:0:400");
    TimedScene scene("bus_off_env");
    int32_t first = scene.node(0);
    const uint32_t opened = timer(first);
    int32_t victim = scene.node(1);
    uint32_t status = 0;
    ASSERT_EQ(canReadStatus(victim, &status), TRELIX_OK);
    EXPECT_NE(status & TRELIX_STAT_BUS_OFF, 0u);
    EXPECT_EQ(write_frame(victim, 1), TRELIX_ERR_OFFBUS);
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while ((status & TRELIX_STAT_BUS_OFF) != 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(canReadStatus(victim, &status), TRELIX_OK);
    }
    EXPECT_EQ(status & TRELIX_STAT_BUS_OFF, 0u);
    // The namespace was made just before `opened`.
    const uint32_t recovered = timer(victim) - opened;
    EXPECT_GE(recovered, 350000u);
    EXPECT_LE(recovered, 400000u + 5000000u);
    EXPECT_EQ(write_frame(victim, 1), TRELIX_OK);
    EXPECT_EQ(read_frame(first, kArrives).id, 1);
}

TEST(TimedBus, ChannelsWithDifferentBitRatesAreRefused) {
    TimedScene scene("bit_rates");
    Handle first(0, kInit), second(1, kInit), third(2, kInit);
    ASSERT_EQ(canSetBusParams(first, -3, 0, 0, 0, 0, 0), TRELIX_OK);
    EXPECT_EQ(canSetBusParams(second, -2, 0, 0, 0, 0, 0), TRELIX_VIRTUAL_ERR_BITRATE);
    EXPECT_EQ(canSetBusParams(second, 500000, 0, 0, 0, 0, 0), TRELIX_VIRTUAL_ERR_BITRATE);
    trelix_bus_params_tq at_500k{16, 6, 4, 1, 5, 10};
    EXPECT_EQ(canSetBusParamsTq(second, at_500k), TRELIX_VIRTUAL_ERR_BITRATE);
    char text[200] = {};
    ASSERT_EQ(canGetErrorText(TRELIX_VIRTUAL_ERR_BITRATE, text, sizeof text), TRELIX_OK);
    EXPECT_NE(std::string(text).find("Bit rate"), std::string::npos) << text;
    EXPECT_EQ(canSetBusParams(second, 250000, 0, 0, 0, 0, 0), TRELIX_OK) << "the same rate written otherwise";
    EXPECT_EQ(canSetBusParams(first, -2, 0, 0, 0, 0, 0), TRELIX_VIRTUAL_ERR_BITRATE)
        << "nor may the first change it while another channel has it";
    // With the other channels closed, their rates are forgotten.
    first.close();
    second.close();
    EXPECT_EQ(canSetBusParams(third, -2, 0, 0, 0, 0, 0), TRELIX_OK);
}

TEST(TimedBus, TheTransmitQueueIsBounded) {
    TimedScene scene("queue");
    int32_t writer = scene.node(0), watcher = scene.node(1);
    int accepted = 0, status = TRELIX_OK;
    while (accepted < 1000 && (status = write_frame(writer, kHigh, kOnes)) == TRELIX_OK) ++accepted;
    EXPECT_EQ(status, TRELIX_ERR_TXBUFOFL);
    EXPECT_GE(accepted, 128);
    EXPECT_EQ(canWriteSync(writer, 30000), TRELIX_OK);
    EXPECT_EQ(collect(watcher, accepted).size(), std::size_t(accepted));
    EXPECT_EQ(read_frame(watcher, 0).status, TRELIX_ERR_NOMSG);
}

TEST(TimedBus, SettingsAreCheckedAndTheCreatorsHold) {
    struct Setting {
        const char* timing;
        const char* errors;
        const char* bus_off;
    };
    for (const Setting& bad : {Setting{"sometimes", "", ""}, Setting{"", "5", ""}, Setting{"", "", "1:0:10"},
                               Setting{"on", "x", ""}, Setting{"on", "100001", ""}, Setting{"on", "", "1:0"},
                               Setting{"on", "", "8:0:1"}, Setting{"on", "", "1:0:5,1:9:9"}}) {
        ScopedEnv use(nembra::test::kBusNamespaceVariable, fresh_namespace("bad"));
        ScopedEnv timing("TRELIX_VIRTUAL_TIMING", bad.timing),
            errors("TRELIX_VIRTUAL_ERROR_FRAMES", bad.errors), off("TRELIX_VIRTUAL_BUS_OFF", bad.bus_off);
        EXPECT_EQ(Handle(0).get(), TRELIX_ERR_CONFIG)
            << bad.timing << " / " << bad.errors << " / " << bad.bus_off;
    }
    {
        TimedScene scene("joined", "exact");
        Handle creator(0);
        ASSERT_GE(creator.get(), 0);
        {
            ScopedEnv unset("TRELIX_VIRTUAL_TIMING", "");
            EXPECT_GE(Handle(1).get(), 0) << "an opener without a setting joins";
        }
        for (const char* other : {"off", "worst"}) {
            ScopedEnv differs("TRELIX_VIRTUAL_TIMING", other);
            EXPECT_EQ(Handle(1).get(), TRELIX_ERR_CONFIG) << other;
        }
        uint32_t load = 0;
        EXPECT_EQ(trelixVirtualBusLoad(0, nullptr), TRELIX_ERR_PARAM);
        EXPECT_EQ(trelixVirtualBusLoad(8, &load), TRELIX_ERR_PARAM);
        EXPECT_EQ(trelixVirtualBusOff(-1, 10), TRELIX_ERR_PARAM);
        EXPECT_EQ(trelixVirtualErrorFrames(0, 100001), TRELIX_ERR_PARAM);
    }
    {
        ScopedEnv use(nembra::test::kBusNamespaceVariable, fresh_namespace("untimed"));
        ScopedEnv unset("TRELIX_VIRTUAL_TIMING", "");
        uint32_t load = 0;
        EXPECT_EQ(trelixVirtualBusLoad(0, &load), TRELIX_ERR_NOTFOUND);
        Handle untimed(0);
        ASSERT_GE(untimed.get(), 0);
        EXPECT_EQ(trelixVirtualBusLoad(0, &load), TRELIX_ERR_UNSUPPORTED);
        EXPECT_EQ(trelixVirtualBusOff(0, 10), TRELIX_ERR_UNSUPPORTED);
        ScopedEnv timed("TRELIX_VIRTUAL_TIMING", "on");
        EXPECT_EQ(Handle(1).get(), TRELIX_ERR_CONFIG);
    }
}

constexpr int32_t kReady = 0x7F0;

TEST(TimedBus, AKilledProcessDoesNotStopTheBus) {
    constexpr int kFrames = 100;
    TimedScene scene("killed");
    int32_t writer = scene.node(0), listener = scene.node(2);
    // The child reads and so is the one that wakes to move the bus on while this process does not wait.
    auto child = nembra::test::ChildProcess::start_test("TimedChildRole.DISABLED_ReadsForEver");
    ASSERT_TRUE(child);
    ASSERT_EQ(read_frame(listener, 30000).id, kReady);
    const uint32_t before = timer(writer);
    for (int n = 0; n < kFrames; ++n) ASSERT_EQ(write_frame(writer, kHigh, kOnes), TRELIX_OK);
    child->kill();
    EXPECT_EQ(canWriteSync(writer, 30000), TRELIX_OK);
    std::vector<Received> seen = collect(listener, kFrames);
    ASSERT_EQ(seen.size(), std::size_t{kFrames});
    EXPECT_GE(seen.back().time - before, kFrames * wire_us(kHigh, kExt, kOnes));
}

TEST(TimedChildRole, DISABLED_ReadsForEver) {
    Handle handle(1);
    ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    ASSERT_EQ(write_frame(handle, kReady, {}, 0), TRELIX_OK);
    for (;;) read_frame(handle, TRELIX_INFINITE_TIMEOUT);
}

}  // namespace
}  // namespace vd_test
