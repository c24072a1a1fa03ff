// CAN channels on the virtual driver's bus: what the wrapper does, seen from the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/thread_priority.h"
#include "can/can_channel.h"
#include "can/trelix_dll.h"
#include "can_event_queue.h"
#include "driver_controls.h"
#include "log_capture.h"
#include "process_probe.h"

namespace nembra::trelix {
namespace {

using namespace std::chrono_literals;
using nembra::test::bus_on_with_queue;
using nembra::test::CanEventReceiver;
using nembra::test::LogCapture;
using Kind = CanChannelEvent::Kind;
using sync::RecvStatus;

constexpr auto kWait = 10s;  // for what must happen; generous for a slow machine
constexpr std::uint32_t kExt = TRELIX_MSG_EXT;
constexpr std::uint32_t kStd = TRELIX_MSG_STD;
constexpr std::uint32_t kLocalEcho = TRELIX_MSG_LOCAL_TXECHO;
constexpr int kInitAccessDenied = -12;
const char* const kReadThreadShownName = "trelix_read_thr";  // what every platform shows at least

using SetFaults = std::int32_t (*)(const char*);

struct Options {
    bool no_init_access = false;
    bool reject_standard = false;
    bool reject_extended = false;
    std::uint32_t timer_setting = 1;
    bool accept_virtual = true;
};

Result<std::unique_ptr<CanChannel>, TrelixError> open(int channel, Options options = {}) {
    return CanChannel::open(channel, 0, options.accept_virtual, options.no_init_access,
                            options.reject_standard, options.reject_extended, options.timer_setting);
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> values) {
    return values;
}

class VirtualBus : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(initialize_library());
        set_faults_ = test::driver_control<SetFaults>("trelixVirtualSetFaults");
        ASSERT_NE(set_faults_, nullptr) << "the virtual driver is not the driver found";
        set_faults_("");
        LogCapture::instance().clear();
    }
    void TearDown() override {
        if (set_faults_) set_faults_("");
    }

    void faults(const char* rules) { ASSERT_EQ(set_faults_(rules), 0) << rules; }

    // An opened channel; the test fails when it cannot be opened.
    static std::unique_ptr<CanChannel> channel(int number, Options options = {}) {
        auto opened = open(number, options);
        EXPECT_TRUE(opened) << opened.error().display();
        return opened ? std::move(opened).value() : nullptr;
    }
    // A copy of the loaded driver's functions, for handles of the test's own beside the wrapper's.
    static TrelixDll driver() {
        std::lock_guard lock(loaded_driver().mutex);
        return loaded_driver().dll->copy();
    }
    // A raw driver handle on CAN channel `number` (negative when it cannot be opened).
    static std::int32_t open_raw(TrelixDll& dll, int number) {
        return dll.canOpenChannel(number, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    }
    static CanEventReceiver on_bus(CanChannel& can) {
        auto receiver = bus_on_with_queue(can);
        EXPECT_TRUE(receiver) << receiver.error().display();
        return std::move(receiver).value();
    }
    // The next event, which must come.
    static CanChannelEvent next(CanEventReceiver& receiver) {
        auto item = receiver.recv_for(kWait);
        EXPECT_EQ(item.status, RecvStatus::Value);
        return item.value.value_or(CanChannelEvent{});
    }
    static void write(CanChannel& can, std::uint32_t id, std::vector<std::uint8_t> data, std::uint32_t flags,
                      std::optional<std::uint32_t> tag = std::nullopt) {
        auto written = can.write(id, data, flags, tag);
        EXPECT_TRUE(written) << written.error().display();
    }

    // A write that failed with the driver's `status` and `message` and reported its tag as failed, with
    // the same timer value.
    static void expect_failed(const TrelixWriteError& error, CanEventReceiver& receiver, std::int32_t status,
                              const std::string& message, std::uint32_t tag) {
        EXPECT_EQ(error.status, status);
        EXPECT_EQ(error.message, message);
        CanChannelEvent failed = next(receiver);
        EXPECT_EQ(failed.kind, Kind::TxFailed);
        EXPECT_EQ(failed.tx_tag, tag);
        EXPECT_EQ(failed.timestamp, error.timestamp);
    }

    SetFaults set_faults_ = nullptr;
};

// ---- Opening and configuration ----

TEST_F(VirtualBus, FramesTravelBetweenChannelsButNotBackWithoutEcho) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);

    write(*a, 0x18FEF100, {1, 2, 3, 4, 5, 6, 7, 8}, kExt);
    write(*a, 0x123, {9}, kStd);
    CanChannelEvent first = next(from_b);
    EXPECT_EQ(first.kind, Kind::Frame);
    EXPECT_EQ(first.id, 0x18FEF100u);
    EXPECT_EQ(first.data, FrameData(bytes({1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_EQ(first.flags, kExt);
    CanChannelEvent second = next(from_b);
    EXPECT_EQ(second.id, 0x123u);
    EXPECT_EQ(second.flags, kStd);

    // A's own frames never came back to A: the first thing A reads is B's answer.
    write(*b, 0x456, {}, kStd);
    CanChannelEvent answer = next(from_a);
    EXPECT_EQ(answer.id, 0x456u);
    EXPECT_TRUE(answer.data.empty());
}

TEST_F(VirtualBus, OnlyThePrimaryHandleAsksForInitAccess) {
    auto not_virtual = open(0, Options{.accept_virtual = false});
    ASSERT_FALSE(not_virtual);
    EXPECT_EQ(not_virtual.error(), (TrelixError{-3, "Channel not found"}));

    auto owner = channel(0);
    ASSERT_TRUE(owner);  // its read handle did not take the init access its primary handle asks for
    auto second = open(0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (TrelixError{kInitAccessDenied, "Init access denied"}));

    auto guest = channel(0, Options{.no_init_access = true});
    auto refused = guest->set_bus_params(-2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, kInitAccessDenied);
    EXPECT_TRUE(owner->set_bus_params(-2));

    owner.reset();  // closes its handles, and with them the init access
    EXPECT_TRUE(open(0));
}

TEST_F(VirtualBus, BitRateCodes) {
    auto can = channel(2);
    for (std::int32_t code = -9; code <= -1; ++code) EXPECT_TRUE(can->set_bus_params(code)) << code;

    // Refused codes never reach the driver: the injected failure waits for the next valid call.
    faults("canSetBusParams:1:-11");
    for (std::int32_t code : {-10, 0}) {
        auto set = can->set_bus_params(code);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), (TrelixError{-1, "Invalid bitrate!"}));
    }
    auto failed = can->set_bus_params(-3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (TrelixError{-11, "Virtual bus shared memory or lock failed"}));

    faults("canSetBusParams:1:-32");
    EXPECT_TRUE(can->set_bus_params(-3));
}

class TimerScale : public VirtualBus, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(TimerScale, BothHandlesCountInTheRequestedTicks) {
    const std::uint32_t tick_us = GetParam();
    auto a = channel(0, Options{.timer_setting = tick_us});
    auto b = channel(1, Options{.timer_setting = tick_us});
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);
    std::vector<std::uint8_t> data{1};

    auto start = std::chrono::steady_clock::now();
    auto sent_first = a->write_wait(0x1, data, kExt, std::nullopt, 1000);
    std::this_thread::sleep_for(100ms);  // the span measured, not a synchronisation
    auto sent_second = a->write_wait(0x2, data, kExt, std::nullopt, 1000);
    auto outer_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(sent_first && sent_second);
    CanChannelEvent first = next(from_b);
    CanChannelEvent second = next(from_b);

    // Timer values are 32-bit and wrap; their difference in ticks, converted to microseconds, lies between
    // the pause and the whole span measured around it.
    auto elapsed_us = [tick_us](std::uint64_t from, std::uint64_t to) {
        return static_cast<std::int64_t>(static_cast<std::uint32_t>(to - from)) * tick_us;
    };
    for (std::int64_t measured : {elapsed_us(sent_first.value(), sent_second.value()),  // primary handle
                                  elapsed_us(first.timestamp, second.timestamp)}) {     // read handle
        EXPECT_GE(measured + tick_us, 100000);
        EXPECT_LE(measured, outer_us.count() + tick_us);
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, TimerScale, testing::Values(1u, 1000u));

// ---- Settings, bus on and bus off ----

TEST_F(VirtualBus, EchoAndAckChangeOnlyWhileOffBus) {
    auto can = channel(0);
    auto receiver = on_bus(*can);
    const TrelixError running{-37, "Can't change setting while read thread is running"};
    auto ack = can->set_local_tx_ack(true);
    auto echo = can->set_local_tx_echo(true);
    ASSERT_FALSE(ack);
    ASSERT_FALSE(echo);
    EXPECT_EQ(ack.error(), running);
    EXPECT_EQ(echo.error(), running);

    ASSERT_TRUE(can->bus_off());
    EXPECT_TRUE(can->set_local_tx_ack(true));
    EXPECT_TRUE(can->set_local_tx_echo(true));
}

TEST_F(VirtualBus, EchoBringsTheChannelsOwnFramesToItsReader) {
    auto a = channel(0);
    auto b = channel(1);
    ASSERT_TRUE(a->set_local_tx_echo(true));
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);
    write(*a, 0x10, {1, 2}, kExt);
    CanChannelEvent echoed = next(from_a);
    EXPECT_EQ(echoed.kind, Kind::Frame);
    EXPECT_EQ(echoed.id, 0x10u);
    EXPECT_EQ(echoed.flags, kExt | kLocalEcho);
    EXPECT_EQ(next(from_b).id, 0x10u);
}

TEST_F(VirtualBus, SecondBusOnIsRefusedWithoutCallingTheDriver) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_b = on_bus(*b);
    auto first = on_bus(*a);
    faults("canBusOn:1+:-11");  // any further bus-on call would fail
    auto second = bus_on_with_queue(*a);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, kStatusReadThreadRunning);
    write(*b, 0x77, {7}, kExt);
    EXPECT_EQ(next(first).id, 0x77u);  // the first sink still gets what is read
}

TEST_F(VirtualBus, BusOnAfterBusOffStartsANewThreadAndQueue) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_b = on_bus(*b);
    auto count_read_threads = [] {
        auto threads = test::list_threads();
        return threads
                   ? std::optional<std::size_t>(test::threads_named(*threads, kReadThreadShownName).size())
                   : std::nullopt;
    };
    auto before = count_read_threads();  // b's

    auto old_receiver = on_bus(*a);
    write(*b, 0x1, {}, kExt);
    EXPECT_EQ(next(old_receiver).id, 0x1u);
    ASSERT_TRUE(a->bus_off());
    EXPECT_EQ(old_receiver.recv_for(kWait).status, RecvStatus::Disconnected);
    if (before) {
        EXPECT_EQ(count_read_threads(), before);
    }

    auto new_receiver = on_bus(*a);
    if (before) {
        EXPECT_EQ(count_read_threads(), *before + 1);
    }
    write(*b, 0x2, {}, kExt);
    EXPECT_EQ(next(new_receiver).id, 0x2u);
    EXPECT_EQ(old_receiver.recv_for(10ms).status, RecvStatus::Disconnected);
}

TEST_F(VirtualBus, ReadThreadIsNamedAndAsksForRaisedPriority) {
    auto initial = test::list_threads();
    if (!initial) GTEST_SKIP() << "this system does not list threads by name";
    // A probe thread makes the same request, to learn what this process is allowed.
    bool raised = false;
    std::optional<test::ThreadInfo> probe;
    std::mutex probe_mutex;
    std::condition_variable probe_done;
    bool probed = false, release = false;
    std::thread prober([&] {
        platform::set_current_thread_name("priority_probe");
        raised = platform::set_current_thread_priority(kReadThreadPriority);
        std::unique_lock lock(probe_mutex);
        probed = true;
        probe_done.notify_all();
        probe_done.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(probe_mutex);
        probe_done.wait(lock, [&] { return probed; });
    }
    auto threads = test::list_threads();
    {
        std::lock_guard lock(probe_mutex);
        release = true;
    }
    probe_done.notify_all();
    prober.join();
    ASSERT_TRUE(threads);
    auto probes = test::threads_named(*threads, "priority_probe");
    ASSERT_EQ(probes.size(), 1u);

    auto can = channel(0);
    auto receiver = on_bus(*can);
    auto read_threads = test::threads_named(test::list_threads().value(), kReadThreadShownName);
    ASSERT_EQ(read_threads.size(), 1u);
    EXPECT_EQ(read_threads[0].priority, probes[0].priority) << "raised: " << raised;
    if (raised) {
        int normal = test::threads_named(*initial, "").front().priority;  // the main thread's
        EXPECT_NE(read_threads[0].priority, normal);
    }
    // Where the system keeps long names, the full name is there.
    EXPECT_TRUE(read_threads[0].name == "trelix_read_thr" || read_threads[0].name == kReadThreadName)
        << read_threads[0].name;
}

// ---- One read handle per CAN channel ----

// The number of read threads in the process; nothing where the system does not list threads by name.
std::optional<std::size_t> count_read_threads() {
    auto threads = test::list_threads();
    if (!threads) return std::nullopt;
    return test::threads_named(*threads, kReadThreadShownName).size();
}

// Channels on one CAN channel share one reader, and each sink gets what a read handle of its own would have
// read: another handle's frames and its sibling's (and its own) as local echoes when its echo is on, none
// when off, and other CAN channels' frames as written.
TEST_F(VirtualBus, ChannelsOnOneCanChannelShareAReaderThatGivesEachWhatItsOwnWould) {
    auto a = channel(0);
    auto b = channel(0, Options{.no_init_access = true});
    auto quiet = channel(0, Options{.no_init_access = true});  // echo off
    auto other = channel(1);
    ASSERT_TRUE(a->set_local_tx_echo(true));
    ASSERT_TRUE(b->set_local_tx_echo(true));
    const auto threads_before = count_read_threads();
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);
    auto from_quiet = on_bus(*quiet);
    auto from_other = on_bus(*other);
    if (threads_before) {
        EXPECT_EQ(count_read_threads(), *threads_before + 2);  // one for CAN channel 0, one for 1
    }

    // A third handle on CAN channel 0, outside the wrapper.
    TrelixDll dll = driver();
    const std::int32_t raw = open_raw(dll, 0);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(dll.canBusOn(raw), TRELIX_OK);
    std::uint8_t byte = 1;
    ASSERT_EQ(dll.canWrite(raw, 0x100, &byte, 1, kExt), TRELIX_OK);
    write(*a, 0x200, {2}, kExt);
    write(*other, 0x300, {3}, kExt);
    // Last, a frame from each side: what came before them tells that nothing else came.
    ASSERT_EQ(dll.canWrite(raw, 0x401, &byte, 1, kExt), TRELIX_OK);
    write(*other, 0x402, {4}, kExt);

    struct Expected {
        const char* name;
        CanEventReceiver* receiver;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;  // id, flags, in order
    };
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> echoed{{0x100, kExt | kLocalEcho},
                                                                      {0x200, kExt | kLocalEcho},
                                                                      {0x300, kExt},
                                                                      {0x401, kExt | kLocalEcho},
                                                                      {0x402, kExt}};
    const std::vector<Expected> cases{
        {"a", &from_a, echoed},
        {"b", &from_b, echoed},
        {"quiet", &from_quiet, {{0x300, kExt}, {0x402, kExt}}},
        {"other", &from_other, {{0x100, kExt}, {0x200, kExt}, {0x401, kExt}}},
    };
    for (const Expected& c : cases) {
        for (auto [id, flags] : c.frames) {
            CanChannelEvent event = next(*c.receiver);
            EXPECT_EQ(event.kind, Kind::Frame) << c.name;
            EXPECT_EQ(event.id, id) << c.name;
            EXPECT_EQ(event.flags, flags) << c.name;
        }
    }
    dll.canBusOff(raw);
    dll.canClose(raw);
}

// A sink that holds the read thread until it is let go, and counts its calls.
class HoldingSink final : public CanEventSink {
  public:
    bool take(std::span<const CanChannelEvent>) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        return true;
    }
    bool wait_for_calls(int calls) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return calls_ >= calls; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool holding_ = true;
};

// A channel leaving the shared reader waits for the batch in its sink and is never called again, while its
// sibling goes on receiving; the last one out stops the thread and frees the handle for a new open.
TEST_F(VirtualBus, ChannelLeavesTheSharedReaderOnlyOnceItsSinkIsDoneWhileTheOtherGoesOn) {
    auto writer = channel(1);
    auto from_writer = on_bus(*writer);
    const auto threads_before = count_read_threads();  // the writer's
    auto a = channel(0);
    auto b = channel(0, Options{.no_init_access = true});
    auto held = std::make_shared<HoldingSink>();
    ASSERT_TRUE(a->bus_on(held));
    auto from_b = on_bus(*b);

    write(*writer, 0x1, {}, kExt);
    ASSERT_TRUE(held->wait_for_calls(1));
    auto off = std::async(std::launch::async, [&] { return a->bus_off(); });
    // Not a synchronisation: a span in which a bus off that did not wait for the sink would have returned.
    EXPECT_EQ(off.wait_for(200ms), std::future_status::timeout);
    held->let_go();
    ASSERT_EQ(off.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(off.get());
    const int calls = held->calls();

    write(*writer, 0x2, {}, kExt);
    EXPECT_EQ(next(from_b).id, 0x1u);
    EXPECT_EQ(next(from_b).id, 0x2u);
    EXPECT_EQ(held->calls(), calls);
    EXPECT_EQ(LogCapture::instance().count("Terminating CAN read_loop."), 1u);
    if (threads_before) {
        EXPECT_EQ(count_read_threads(), *threads_before + 1);
    }

    a.reset();
    b.reset();
    EXPECT_EQ(from_b.recv_for(kWait).status, RecvStatus::Disconnected);
    if (threads_before) {
        EXPECT_EQ(count_read_threads(), threads_before);
    }
    // A new channel opens a new read handle, which reads.
    auto again = channel(0);
    auto from_again = on_bus(*again);
    write(*writer, 0x3, {}, kExt);
    EXPECT_EQ(next(from_again).id, 0x3u);
    EXPECT_EQ(held->calls(), calls);
}

// The writers' flow control counts the echoes of their tagged frames until the read thread has read them.
// Echoes that the driver dropped because the read thread fell too far behind never come: once it has caught
// up, a writer must not wait for them.
TEST_F(VirtualBus, EchoesLostToAReadOverrunAreNotWaitedFor) {
    constexpr int kTaggedWrites = static_cast<int>(kBacklogHighWater) + 100;
    constexpr int kRingFrames = 16384;  // the virtual bus's ring: more frames after the echoes drop them
    TrelixDll dll = driver();
    const std::int32_t raw = open_raw(dll, 2);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(dll.canBusOn(raw), TRELIX_OK);
    auto held = std::make_shared<HoldingSink>();
    auto a = channel(0);
    auto writer = channel(0, Options{.no_init_access = true});
    ASSERT_TRUE(a->bus_on(held));
    struct LetGo {  // before `a` goes off the bus, whatever fails
        HoldingSink& sink;
        ~LetGo() { sink.let_go(); }
    } let_go{*held};
    auto on = bus_on_with_queue(*writer, kRingFrames + kTaggedWrites + 100);  // room for all that comes
    ASSERT_TRUE(on);
    CanEventReceiver from_writer = std::move(on).value();

    std::uint8_t byte = 0;
    ASSERT_EQ(dll.canWrite(raw, 0x1, &byte, 1, kExt), TRELIX_OK);
    ASSERT_TRUE(held->wait_for_calls(1));  // the read thread stays in `a`'s sink
    for (int i = 0; i < kTaggedWrites; ++i) write(*writer, 0x2, {1}, kExt, 1);
    for (int i = 0; i < kRingFrames; ++i) ASSERT_EQ(dll.canWrite(raw, 0x3, &byte, 1, kExt), TRELIX_OK);
    ASSERT_EQ(dll.canWrite(raw, 0x4, &byte, 1, kExt), TRELIX_OK);
    held->let_go();
    for (;;) {  // until the read thread caught up
        auto item = from_writer.recv_for(kWait);
        ASSERT_EQ(item.status, RecvStatus::Value);
        if (item.value->kind == Kind::Frame && item.value->id == 0x4) break;
    }
    EXPECT_TRUE(LogCapture::instance().wait_for_containing("Error reading CAN message", kWait));

    write(*writer, 0x2, {1}, kExt, 1);
    writer->wait_for_receivers();
    EXPECT_EQ(LogCapture::instance().count_containing("did not catch up"), 0u);
    dll.canBusOff(raw);
    dll.canClose(raw);
}

// A tagged frame that nobody acknowledges stays queued on the channel's handle, and its bus off drops it:
// the echo counted for it never comes, and must not stay in the count that the other channels' writers wait
// on.
TEST_F(VirtualBus, EchoesOfFramesDroppedAtBusOffAreNotWaitedFor) {
    auto sibling = channel(0);
    auto writer = channel(0, Options{.no_init_access = true});
    auto from_sibling = on_bus(*sibling);
    auto from_writer = on_bus(*writer);
    auto reader = [] {  // the read handle they share
        std::lock_guard lock(loaded_driver().mutex);
        return SharedReader::acquire(*loaded_driver().dll, ReaderKey{0, 0, true, 1}, steady_clock());
    }();
    ASSERT_TRUE(reader);
    EchoBacklog& echoes = reader.value()->echoes();

    write(*writer, 0x10, {1}, kExt, 1);  // nobody on another CAN channel acknowledges it
    EXPECT_EQ(next(from_writer).kind, Kind::TxFailed);
    EXPECT_EQ(echoes.outstanding(), 1u);
    ASSERT_TRUE(writer->bus_off());
    EXPECT_EQ(echoes.outstanding(), 0u);
}

// ---- Many channels at once ----

constexpr std::uint32_t kNumberedId = 0x18FF00AA;

// Numbered bursts of frames that a raw handle writes on demand: a channel on the bus asks for the next one,
// which starts only after it asked.
class Bursts {
  public:
    static constexpr std::uint32_t kFrames = 24;  // frames per burst

    // The number of the next burst to start, which is now due.
    std::uint32_t ask_for_next() {
        std::lock_guard lock(mutex_);
        const std::uint32_t next = started_;
        if (wanted_ < next + 1) wanted_ = next + 1;
        changed_.notify_all();
        return next;
    }
    // The writer: the number of the next burst to write once one is due; nothing once stopped.
    std::optional<std::uint32_t> next_to_write() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || wanted_ > started_; });
        if (stopped_) return std::nullopt;
        return started_++;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t started_ = 0;
    std::uint32_t wanted_ = 0;
    bool stopped_ = false;
};

// What a channel receives in one stretch on the bus, from its bus on until its sink is let go: the
// numbered frames without a gap, a repeat or a change of order, none that its stretch before received (the
// last of them `after`), among them the whole burst `burst` that started after the bus on; and one outcome
// for each of its tagged writes.
class Stretch {
  public:
    Stretch(std::string label, CanEventReceiver receiver, std::uint32_t burst,
            std::optional<std::uint32_t> after)
        : label_(std::move(label)), receiver_(std::move(receiver)), burst_(burst), last_(after) {}

    std::optional<std::uint32_t> last() const { return last_; }

    void wrote(std::uint32_t tag) { tags_.push_back(tag); }

    // Reads until the burst came whole.
    void read_burst() {
        const std::uint32_t end = (burst_ + 1) * Bursts::kFrames;
        while (!first_ || *last_ + 1 < end) {
            auto item = receiver_.recv_for(kWait);
            if (item.status != RecvStatus::Value) {
                ADD_FAILURE() << label_ << ": burst " << burst_ << " did not come whole";
                return;
            }
            take(*item.value);
        }
        EXPECT_LE(first_.value_or(0), burst_ * Bursts::kFrames)
            << label_ << ": burst " << burst_ << " came in part";
    }

    // Once the channel left the bus: reads the rest, until the queue closes, and checks the outcomes.
    void read_rest() {
        for (;;) {
            auto item = receiver_.recv_for(kWait);
            if (item.status == RecvStatus::Disconnected) break;
            if (item.status != RecvStatus::Value) {
                ADD_FAILURE() << label_ << ": the sink was not let go at bus off";
                return;
            }
            take(*item.value);
        }
        EXPECT_EQ(outcomes_, tags_) << label_;
    }

  private:
    void take(const CanChannelEvent& event) {
        if (event.kind == Kind::TxConfirmed || event.kind == Kind::TxFailed) {
            outcomes_.push_back(event.tx_tag);
            return;
        }
        if (event.kind != Kind::Frame || event.id != kNumberedId) return;
        ASSERT_EQ(event.data.size(), 4u) << label_;
        const std::uint32_t number = event.data[0] | event.data[1] << 8 | event.data[2] << 16 |
                                     static_cast<std::uint32_t>(event.data[3]) << 24;
        if (!first_) {
            first_ = number;
            if (last_) {
                EXPECT_GT(number, *last_) << label_ << ": a numbered frame came in two stretches";
            }
        } else {
            EXPECT_EQ(number, *last_ + 1) << label_ << ": a numbered frame lost, repeated or out of order";
        }
        last_ = number;
    }

    const std::string label_;
    CanEventReceiver receiver_;
    const std::uint32_t burst_;
    std::optional<std::uint32_t> first_;  // the first numbered frame received
    std::optional<std::uint32_t> last_;   // the last numbered frame received
    std::vector<std::uint32_t> tags_;
    std::vector<std::uint32_t> outcomes_;
};

// Several threads open channels on one CAN channel (one of them with another timer scale, so with a read
// handle of its own, and one with its echo on) and on another, go on the bus, write, read and leave it in
// every way there is: bus off, destruction without bus off, bus off and on again. Meanwhile a raw handle
// writes numbered frames, and every stretch of a channel on the bus gets them as a handle of its own would
// have. Nothing hangs, and no read thread is left once all are closed.
TEST_F(VirtualBus, ChannelsComingAndGoingFromSeveralThreadsEachReadEveryFrameOnceInOrder) {
    constexpr int kRounds = 24;
    constexpr int kTaggedWrites = 3;
    constexpr auto kAllDone = 120s;  // for the whole run; only a hang reaches it
    const auto threads_before = count_read_threads();

    TrelixDll dll = driver();
    // The raw writer, and a handle of a CAN channel of its own that acknowledges every frame on the bus.
    const std::int32_t raw = open_raw(dll, 2);
    const std::int32_t acknowledger = open_raw(dll, 3);
    ASSERT_GE(raw, 0);
    ASSERT_GE(acknowledger, 0);
    ASSERT_EQ(dll.canBusOn(raw), TRELIX_OK);
    ASSERT_EQ(dll.canBusOn(acknowledger), TRELIX_OK);

    Bursts bursts;
    std::thread writer([&] {
        while (auto burst = bursts.next_to_write()) {
            for (std::uint32_t i = 0; i < Bursts::kFrames; ++i) {
                const std::uint32_t number = *burst * Bursts::kFrames + i;
                std::uint8_t data[4] = {
                    static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
                EXPECT_EQ(dll.canWrite(raw, static_cast<std::int32_t>(kNumberedId), data, 4, kExt),
                          TRELIX_OK);
            }
        }
    });

    struct Worker {
        int can_channel;
        std::uint32_t timer_setting;
        bool echo;
    };
    const std::vector<Worker> workers{{0, 1, false}, {0, 1, true}, {0, 1000, false}, {1, 1, false}};
    auto work = [&](std::size_t index) {
        const Worker& worker = workers[index];
        std::uint32_t tag = static_cast<std::uint32_t>(index) << 16;
        // A stretch on the bus up to the whole burst that began after it, with tagged writes.
        auto go_on_bus = [&](CanChannel& can, const std::string& label,
                             std::optional<std::uint32_t> after = std::nullopt) -> std::optional<Stretch> {
            auto receiver = bus_on_with_queue(can);
            EXPECT_TRUE(receiver) << label << ": " << receiver.error().display();
            if (!receiver) return std::nullopt;
            Stretch stretch(label, std::move(receiver).value(), bursts.ask_for_next(), after);
            const std::vector<std::uint8_t> data{1, 2};
            for (int i = 0; i < kTaggedWrites; ++i) {
                stretch.wrote(++tag);
                EXPECT_TRUE(can.write(0x18EF0000 + (tag & 0xFFFF), data, kExt, tag)) << label;
                can.wait_for_receivers();
            }
            stretch.read_burst();
            return stretch;
        };
        for (int round = 0; round < kRounds; ++round) {
            const std::string label = "worker " + std::to_string(index) + " round " + std::to_string(round);
            auto can = open(worker.can_channel,
                            Options{.no_init_access = true, .timer_setting = worker.timer_setting});
            EXPECT_TRUE(can) << label << ": " << can.error().display();
            if (!can) return;
            if (worker.echo) {
                EXPECT_TRUE(can.value()->set_local_tx_echo(true)) << label;
            }
            auto stretch = go_on_bus(*can.value(), label);
            if (!stretch) return;
            switch (round % 3) {
                case 0:
                    EXPECT_TRUE(can.value()->bus_off()) << label;
                    stretch->read_rest();
                    break;
                case 1:
                    can.value().reset();  // destroyed on the bus
                    stretch->read_rest();
                    break;
                default: {
                    EXPECT_TRUE(can.value()->bus_off()) << label;
                    stretch->read_rest();
                    auto again = go_on_bus(*can.value(), label + " again", stretch->last());
                    if (!again) return;
                    can.value().reset();
                    again->read_rest();
                }
            }
        }
    };
    std::vector<std::future<void>> running;
    for (std::size_t i = 0; i < workers.size(); ++i)
        running.push_back(std::async(std::launch::async, work, i));
    const auto deadline = std::chrono::steady_clock::now() + kAllDone;
    for (auto& done : running) {
        if (done.wait_until(deadline) != std::future_status::ready) {
            // The channels are stuck in a call: no way on but out.
            ADD_FAILURE() << "channels coming and going hang";
            std::abort();
        }
        done.get();  // passes on what a worker threw
    }
    bursts.stop();
    writer.join();

    if (threads_before) {
        EXPECT_EQ(count_read_threads(), threads_before);
    }
    dll.canBusOff(raw);
    dll.canClose(raw);
    dll.canBusOff(acknowledger);
    dll.canClose(acknowledger);
}

// ---- The read loop ----

TEST_F(VirtualBus, ErrorFramesAreReportedAndAcknowledgementsIgnored) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);
    write(*b, 0x100, {1}, 0x60 | kExt);  // error frame that also carries the acknowledgement bit
    write(*b, 0x101, {2}, TRELIX_MSG_TXACK | kExt);
    write(*b, 0x102, {3}, kExt);
    CanChannelEvent error = next(from_a);
    EXPECT_EQ(error.kind, Kind::ErrorFrame);
    EXPECT_EQ(error.id, 0x100u);
    EXPECT_EQ(error.flags, 0x60u | kExt);
    CanChannelEvent after = next(from_a);
    EXPECT_EQ(after.kind, Kind::Frame);
    EXPECT_EQ(after.id, 0x102u);
}

struct RejectCase {
    const char* name;
    bool reject_standard;
    bool reject_extended;
};

class Reject : public VirtualBus, public testing::WithParamInterface<RejectCase> {};

TEST_P(Reject, RefusedKindIsNeitherReadNorWritten) {
    const RejectCase& c = GetParam();
    auto picky =
        channel(0, Options{.reject_standard = c.reject_standard, .reject_extended = c.reject_extended});
    auto peer = channel(1);
    auto from_picky = on_bus(*picky);
    auto from_peer = on_bus(*peer);
    std::uint32_t refused = c.reject_standard ? kStd : kExt;
    std::uint32_t accepted = c.reject_standard ? kExt : kStd;

    write(*peer, 0x11, {1}, refused);
    write(*peer, 0x12, {2}, accepted);
    CanChannelEvent read = next(from_picky);
    EXPECT_EQ(read.id, 0x12u);
    EXPECT_EQ(read.flags, accepted);

    std::vector<std::uint8_t> data{3};
    auto written = picky->write(0x13, data, refused, 9);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, -1);
    EXPECT_EQ(written.error().message, "The specified CAN message isn't supported!");
    write(*picky, 0x14, {4}, accepted);
    EXPECT_EQ(next(from_peer).id, 0x14u);                          // the refused frame never reached the bus
    EXPECT_EQ(from_picky.try_recv().status, RecvStatus::Timeout);  // and reported nothing
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reject, testing::Values(RejectCase{"Standard", true, false}, RejectCase{"Extended", false, true}),
    [](const testing::TestParamInfo<RejectCase>& param_info) { return std::string(param_info.param.name); });

// ---- Writes ----

TEST_F(VirtualBus, TaggedWritesAreConfirmedUntaggedOnesNever) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);

    write(*a, 0x200, {1}, kExt);  // no tag: no event
    write(*a, 0x201, {2, 3}, kExt, 7);
    CanChannelEvent confirmed = next(from_a);
    EXPECT_EQ(confirmed.kind, Kind::TxConfirmed);
    EXPECT_EQ(confirmed.tx_tag, 7u);
    EXPECT_EQ(confirmed.id, 0x201u);
    EXPECT_EQ(confirmed.data, FrameData(bytes({2, 3})));
    EXPECT_EQ(confirmed.flags, kExt);

    std::vector<std::uint8_t> data{4};
    auto waited = a->write_wait(0x202, data, kExt, 8, 1000);
    ASSERT_TRUE(waited) << waited.error().display();
    CanChannelEvent confirmed_wait = next(from_a);
    EXPECT_EQ(confirmed_wait.kind, Kind::TxConfirmed);
    EXPECT_EQ(confirmed_wait.tx_tag, 8u);
    EXPECT_EQ(confirmed_wait.timestamp, waited.value());

    EXPECT_EQ(next(from_b).id, 0x200u);
    EXPECT_EQ(next(from_b).id, 0x201u);
    EXPECT_EQ(next(from_b).id, 0x202u);
    EXPECT_EQ(from_a.try_recv().status, RecvStatus::Timeout);
}

TEST_F(VirtualBus, FailedConfirmationIsReportedButTheWriteSucceeds) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_a = on_bus(*a);
    auto from_b = on_bus(*b);
    faults("canWriteSync:1:-7");
    write(*a, 0x300, {1}, kExt, 11);
    CanChannelEvent failed = next(from_a);
    EXPECT_EQ(failed.kind, Kind::TxFailed);
    EXPECT_EQ(failed.tx_tag, 11u);
    EXPECT_EQ(failed.id, 0x300u);
}

TEST_F(VirtualBus, FramesNobodyAcknowledgesFailTheirConfirmation) {
    auto alone = channel(0);
    auto from_alone = on_bus(*alone);
    write(*alone, 0x310, {1}, kExt, 12);  // accepted, but nobody else is on the bus
    CanChannelEvent failed = next(from_alone);
    EXPECT_EQ(failed.kind, Kind::TxFailed);
    EXPECT_EQ(failed.tx_tag, 12u);

    std::vector<std::uint8_t> data{2};
    auto waited = alone->write_wait(0x311, data, kExt, 13, 60);
    ASSERT_FALSE(waited);
    expect_failed(waited.error(), from_alone, -7, "Timeout: frames not transmitted", 13);
}

TEST_F(VirtualBus, FrameTheDriverRefusesFailsTheWriteAndItsTag) {
    auto a = channel(0);
    auto from_a = on_bus(*a);
    std::vector<std::uint8_t> data{1};
    auto written = a->write(0x800, data, kStd, 14);  // beyond 11 bits
    ASSERT_FALSE(written);
    expect_failed(written.error(), from_a, -1, "Invalid parameter", 14);
}

TEST_F(VirtualBus, WriteOffBusGetsTheDriversAnswer) {
    auto a = channel(0);
    std::vector<std::uint8_t> data{1};
    auto written = a->write(0x1, data, kExt, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, -14);
    EXPECT_EQ(written.error().message, "Handle is off bus");
}

// ---- Destruction ----

TEST_F(VirtualBus, DestroyingAnOnBusChannelStopsItsThreadAndFreesItsHandles) {
    auto a = channel(0);
    auto b = channel(1);
    auto from_b = on_bus(*b);
    auto from_a = on_bus(*a);
    auto threads_before = test::list_threads();

    a.reset();
    EXPECT_EQ(from_a.recv_for(kWait).status, RecvStatus::Disconnected);
    if (threads_before) {
        EXPECT_EQ(test::threads_named(test::list_threads().value(), kReadThreadShownName).size(),
                  test::threads_named(*threads_before, kReadThreadShownName).size() - 1);
    }
    EXPECT_EQ(LogCapture::instance().count("Terminating CAN read_loop."), 1u);
    for (const auto& line : LogCapture::instance().lines()) {
        EXPECT_NE(line.level, log::Level::Error) << line.message;
    }
    // Its handles are closed: init access on channel 0 is free again, and a frame that only channel 0
    // could acknowledge finds nobody.
    auto reopened = open(0);
    EXPECT_TRUE(reopened);
    write(*b, 0x1, {}, kExt, 1);
    EXPECT_EQ(next(from_b).kind, Kind::TxFailed);
}

}  // namespace
}  // namespace nembra::trelix
