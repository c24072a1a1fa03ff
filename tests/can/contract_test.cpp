// The wrapper's calls into the driver, checked against a fake driver library that records them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can/can_channel.h"
#include "can/trelix_dll.h"
#include "can_event_queue.h"
#include "child_process.h"
#include "driver_controls.h"
#include "fake_driver/fake_driver_control.h"
#include "log_capture.h"
#include "process_probe.h"

namespace nembra::trelix {
namespace {

using namespace std::chrono_literals;
using Kind = CanChannelEvent::Kind;
using nembra::test::bus_on_with_queue;
using nembra::test::CanEventReceiver;
using nembra::test::LogCapture;
using testing::ElementsAre;
using testing::IsEmpty;

// Upper bound for waits on things that must happen. A passing test returns as soon as the awaited
// event arrives, so the length only costs time when a test fails.
constexpr auto kWait = 10s;  // for what must happen; generous for a slow machine
// Prefixes of the error lines logged when a step of releasing a channel fails. The full logged
// line is the prefix followed by the error's debug form, as fake_error_debug builds it.
constexpr const char* kDropOffBus = "Failed to take the CAN channel off the bus while releasing it: ";
constexpr const char* kDropRead = "Failed to close the CAN channel's read handle while releasing it: ";
constexpr const char* kDropPrimary = "Failed to close the CAN channel's primary handle while releasing it: ";

// Test names of parameterized cases: their `name` field.
struct CaseName {
    // Used as the name generator of INSTANTIATE_TEST_SUITE_P. Each case's name must therefore be a
    // valid and unique test-name suffix made of letters, digits and underscores.
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& param_info) const {
        return param_info.param.name;
    }
};

// Debug form of the error the fake reports for a scripted status. For -11 it gives TrelixError {
// status: -11, message: "Fake error -11" }, the text that logged lines are compared against.
std::string fake_error_debug(int status) {
    return "TrelixError { status: " + std::to_string(status) + ", message: \"Fake error " +
           std::to_string(status) + "\" }";
}

// Fixture for every test here. Each test starts with the log capture cleared, the library
// initialised and the fake driver reset.
class Contract : public testing::Test {
  protected:
    // The control functions are looked up by name in the loaded driver. If any is missing, the
    // library found is not the fake, and the test stops before calling through a null pointer.
    void SetUp() override {
        LogCapture::instance().clear();
        ASSERT_TRUE(initialize_library());
        reset_ = test::driver_control<fakeReset_t>("fakeReset");
        calls_ = test::driver_control<fakeCalls_t>("fakeCalls");
        call_count_ = test::driver_control<fakeCallCount_t>("fakeCallCount");
        fail_ = test::driver_control<fakeFail_t>("fakeFail");
        push_read_ = test::driver_control<fakePushRead_t>("fakePushRead");
        set_error_text_ = test::driver_control<fakeSetErrorText_t>("fakeSetErrorText");
        ASSERT_TRUE(reset_ && calls_ && call_count_ && fail_ && push_read_ && set_error_text_)
            << "the fake driver is not the driver found";
        // Resetting after initialize_library drops whatever loading recorded, so a test's first
        // calls() shows only its own calls.
        reset_();
    }
    void TearDown() override {
        // Guarded because SetUp may have stopped before reset_ was found.
        if (reset_) reset_();
    }

    // The record is read in two calls: first with no buffer to learn its length, then into a
    // buffer one byte longer. The text is split at each '\n', and anything after the last newline,
    // such as the trailing NUL, is dropped.
    std::vector<std::string> calls() const {
        std::string text(calls_(nullptr, 0) + 1, '\0');
        calls_(text.data(), static_cast<std::uint32_t>(text.size()));
        std::vector<std::string> out;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }

    // A channel on CAN channel 0 (primary handle 0, read handle 1), with the calls of opening forgotten.
    std::unique_ptr<CanChannel> open_channel(bool reject_standard = false, bool reject_extended = false) {
        // Arguments in the OpenCase order: channel 0, fd mode 0, accept_virtual true,
        // no_init_access false, then timer setting 1. In a freshly reset fake this yields primary
        // handle 0 and read handle 1, which the expected call strings depend on.
        auto opened = CanChannel::open(0, 0, true, false, reject_standard, reject_extended, 1);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failed open yields nullptr.
        EXPECT_TRUE(opened) << opened.error().display();
        return opened ? std::move(opened).value() : nullptr;
    }
    // Marks the record's current length so that new_calls returns only what follows. call_count_
    // is not affected and still counts earlier calls.
    void forget_calls() {
        // Keeps the scripted answers; only the record restarts.
        std::vector<std::string> ignored = calls();
        skipped_ = ignored.size();
    }
    std::vector<std::string> new_calls() const {
        auto all = calls();
        // std::min guards against a record shorter than the mark, as after reset_. Without it,
        // begin() + skipped_ could run past end().
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skipped_, all.size())), all.end()};
    }

    // A copy of the process-wide table, to call the wrapper's free functions with.
    static TrelixDll table_copy() {
        // Holds the process-wide table's own mutex only while copying. The copy is marked is_copy,
        // and the loading test shows that destroying a copy never unloads the library.
        std::lock_guard lock(loaded_driver().mutex);
        return loaded_driver().dll->copy();
    }

    void push_frame(std::int32_t id, std::vector<std::uint8_t> data, std::uint32_t flags,
                    std::uint32_t time = 0) {
        // The data's size goes in twice, as buffer length and as reported length. The first
        // argument, 0, is the status the read returns. Tests that need a reported length beyond
        // the buffer call push_read_ directly.
        push_read_(0, id, data.data(), static_cast<std::uint32_t>(data.size()),
                   static_cast<std::uint32_t>(data.size()), flags, time);
    }

    // Pointers into the fake driver, null until SetUp finds them. SetUp asserts that all six were
    // found before any test body runs.
    fakeReset_t reset_ = nullptr;
    fakeCalls_t calls_ = nullptr;
    fakeCallCount_t call_count_ = nullptr;
    fakeFail_t fail_ = nullptr;
    fakePushRead_t push_read_ = nullptr;
    fakeSetErrorText_t set_error_text_ = nullptr;
    // Length of the record at the last forget_calls.
    std::size_t skipped_ = 0;
};

// ---- Loading ----

TEST_F(Contract, LoadInitializesOnceAndOnlyTheOwningTableUnloads) {
    {
        // load() builds a new, owning table even though SetUp already initialised the process-wide
        // one, so its initialisation shows up in the reset record.
        auto dll = TrelixDll::load();
        ASSERT_TRUE(dll);
        EXPECT_FALSE(dll.value().is_copy);
        EXPECT_THAT(calls(), ElementsAre("canInitializeLibrary()"));
        {
            // The copy uses the loaded library without owning it, so leaving this scope makes no
            // driver call.
            TrelixDll copy = dll.value().copy();
            EXPECT_TRUE(copy.is_copy);
        }
        EXPECT_THAT(calls(), ElementsAre("canInitializeLibrary()"));
    }
    // Only destroying the owning table unloads the library.
    EXPECT_THAT(calls(), ElementsAre("canInitializeLibrary()", "canUnloadLibrary()"));

    // The process-wide table is already there: nothing is loaded again.
    reset_();
    // initialize_library reuses the process-wide table from SetUp, so it records nothing.
    ASSERT_TRUE(initialize_library());
    EXPECT_THAT(calls(), IsEmpty());
}

// ---- Opening ----

struct OpenCase {
    std::uint8_t fd_mode;
    bool accept_virtual;
    bool no_init_access;
    std::uint32_t timer_setting;
    // Flags canOpenChannel is expected to receive for the primary handle and for the read handle.
    // They are compared as decimal strings, so 0x80 appears as "128".
    int primary_flags;
    int read_flags;
};

class OpenFlags : public Contract, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFlags, BothHandlesAreOpenedAndConfiguredInOrder) {
    // The read handle, shared with channels opened alike, gets the other handles' frames as local echoes.
    const OpenCase& c = GetParam();
    auto opened =
        CanChannel::open(3, c.fd_mode, c.accept_virtual, c.no_init_access, false, false, c.timer_setting);
    ASSERT_TRUE(opened);
    // The timer setting is passed unchanged as the value of each handle's first canIoCtl, e.g.
    // "canIoCtl(0,6,1000,4)" for the third case.
    std::string timer = std::to_string(c.timer_setting);
    // Expected order: the primary is opened and configured with two canIoCtl calls. Then the read
    // handle is opened and configured with three, the last of which only the read handle gets.
    EXPECT_THAT(calls(),
                ElementsAre("canOpenChannel(3," + std::to_string(c.primary_flags) + ")",
                            "canIoCtl(0,6," + timer + ",4)", "canIoCtl(0,32,0,4)",
                            "canOpenChannel(3," + std::to_string(c.read_flags) + ")",
                            "canIoCtl(1,6," + timer + ",4)", "canIoCtl(1,32,1,4)", "canIoCtl(1,46,1,4)"));
}

// Each row gives fd mode, accept_virtual, no_init_access and timer setting, then the two expected
// open flags. In the third row both handles get the same flags, 0x160, recorded as "352".
INSTANTIATE_TEST_SUITE_P(Cases, OpenFlags,
                         testing::Values(OpenCase{0, false, false, 1, 0x80, 0x140},
                                         OpenCase{0, true, false, 1, 0xA0, 0x160},
                                         OpenCase{0, true, true, 1000, 0x160, 0x160},
                                         OpenCase{0, false, true, 1, 0x140, 0x140},
                                         OpenCase{2, true, false, 10, 0x8A0, 0x960}));

struct OpenFailureCase {
    const char* function;
    // Which call of that function fails, counted from the moment the failure is scripted.
    std::uint32_t nth;
    std::vector<std::string> closes;  // canClose calls after the failure
};

class OpenFailure : public Contract, public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, HandlesOpenedSoFarAreClosedAndTheDriverErrorReturned) {
    const OpenFailureCase& c = GetParam();
    // Scripts the nth call of c.function to fail once with status -7, which comes back in the
    // fake's "Fake error -7" form.
    fail_(c.function, c.nth, -7, 1);
    auto opened = CanChannel::open(0, 0, false, false, false, false, 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), (TrelixError{-7, "Fake error -7"}));
    auto all = calls();
    std::vector<std::string> closes;
    for (const auto& call : all) {
        // rfind at position 0 is a prefix test, so only canClose calls are kept, in their order.
        if (call.rfind("canClose", 0) == 0) closes.push_back(call);
    }
    EXPECT_EQ(closes, c.closes);
}

// Rows follow the open order. If the first canOpenChannel fails, no handle exists and nothing
// closes. Failures while configuring the primary or opening the read handle close only handle 0.
// Failures in the read handle's three canIoCtl calls close the read handle first, then the
// primary.
INSTANTIATE_TEST_SUITE_P(
    Steps, OpenFailure,
    testing::Values(OpenFailureCase{"canOpenChannel", 1, {}},
                    OpenFailureCase{"canIoCtl", 1, {"canClose(0)"}},        // timer scale, primary
                    OpenFailureCase{"canIoCtl", 2, {"canClose(0)"}},        // echo off, primary
                    OpenFailureCase{"canOpenChannel", 2, {"canClose(0)"}},  // read handle
                    OpenFailureCase{"canIoCtl", 3, {"canClose(1)", "canClose(0)"}},
                    OpenFailureCase{"canIoCtl", 4, {"canClose(1)", "canClose(0)"}},
                    OpenFailureCase{"canIoCtl", 5, {"canClose(1)", "canClose(0)"}}));

// ---- Bus parameters and settings ----

TEST_F(Contract, BusParamsPassTheCodeAndFiveZerosToThePrimaryHandle) {
    auto channel = open_channel();
    forget_calls();
    EXPECT_TRUE(channel->set_bus_params(-1));
    EXPECT_TRUE(channel->set_bus_params(-9));
    // The bit-rate code goes through unchanged, negative as it is, followed by five zeros.
    EXPECT_THAT(new_calls(),
                ElementsAre("canSetBusParams(0,-1,0,0,0,0,0)", "canSetBusParams(0,-9,0,0,0,0,0)"));
}

TEST_F(Contract, BitRateCodesOutsideTheTableAreRefusedWithoutADriverCall) {
    auto channel = open_channel();
    // These codes are refused before the driver is called, while -1, -2 and -9 pass in the
    // neighbouring tests. The zero call count below confirms no driver call was made.
    for (std::int32_t code : {-10, 0, 1, std::numeric_limits<std::int32_t>::min()}) {
        auto set = channel->set_bus_params(code);
        ASSERT_FALSE(set) << code;
        EXPECT_EQ(set.error(), (TrelixError{-1, "Invalid bitrate!"}));
    }
    EXPECT_EQ(call_count_("canSetBusParams"), 0u);
}

TEST_F(Contract, ParametersAlreadySetCountAsSuccessOtherStatusesAsErrors) {
    auto channel = open_channel();
    // Status -32 from the driver is turned into success. Any other failing status, such as -12,
    // comes back as the error.
    fail_("canSetBusParams", 1, -32, 1);
    EXPECT_TRUE(channel->set_bus_params(-2));
    fail_("canSetBusParams", 1, -12, 1);
    auto set = channel->set_bus_params(-2);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), (TrelixError{-12, "Fake error -12"}));
}

// The settings are the channel's own: its subscription to the shared read handle filters what it gets, and
// the handle, which other channels read through, is left alone.
TEST_F(Contract, EchoAndAckChangeOnlyWhileOffBusAndLeaveTheSharedHandleAlone) {
    auto channel = open_channel();
    // The count is taken after opening, so the open's configuration calls are excluded. It must
    // still match at the end, showing that neither setting reached the driver.
    const std::uint32_t io_controls = call_count_("canIoCtl");
    EXPECT_TRUE(channel->set_local_tx_echo(true));
    EXPECT_TRUE(channel->set_local_tx_ack(false));

    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    // Both setters refuse with -37 and this text while the channel is on bus. They succeed again
    // once bus_off has stopped reading.
    const TrelixError running{-37, "Can't change setting while read thread is running"};
    auto echo = channel->set_local_tx_echo(false);
    auto ack = channel->set_local_tx_ack(true);
    ASSERT_FALSE(echo);
    ASSERT_FALSE(ack);
    EXPECT_EQ(echo.error(), running);
    EXPECT_EQ(ack.error(), running);

    ASSERT_TRUE(channel->bus_off());
    EXPECT_TRUE(channel->set_local_tx_ack(true));
    EXPECT_EQ(call_count_("canIoCtl"), io_controls);
}

// ---- Bus on, bus off, destruction ----

TEST_F(Contract, BusOnAndOffCallTheDriverOnlyWhenTheStateChanges) {
    auto channel = open_channel();
    forget_calls();
    auto first = bus_on_with_queue(*channel);
    ASSERT_TRUE(first);
    // The primary handle goes on first, then the read handle.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOn(0)", "canBusOn(1)"));

    forget_calls();
    // A second sink is refused: the channel keeps the one it has.
    auto second = bus_on_with_queue(*channel);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (TrelixError{-37, "The CAN channel is already on bus"}));
    EXPECT_THAT(new_calls(), IsEmpty());
    // A frame pushed to the fake's read queue reaches the first receiver with its id and timestamp
    // 77. This shows the first sink is still the one in use.
    push_frame(0x18FEF100, {1, 2, 3}, TRELIX_MSG_EXT, 77);
    auto item = first.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->id, 0x18FEF100u);
    EXPECT_EQ(item.value->timestamp, 77u);

    ASSERT_TRUE(channel->bus_off());
    // Off in reverse order, read handle first. The receiver then reports Disconnected, so the sink
    // has been released.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(1)", "canBusOff(0)"));
    EXPECT_EQ(first.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);

    forget_calls();
    ASSERT_TRUE(channel->bus_off());  // not on bus: the driver is asked all the same
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(1)", "canBusOff(0)"));
}

TEST_F(Contract, BusOnFailuresReturnTheDriverErrorAndStartNoThread) {
    auto channel = open_channel();
    // The first canBusOn, the primary's, fails, and its error comes back unchanged.
    fail_("canBusOn", 1, -3, 1);
    auto on = bus_on_with_queue(*channel);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), (TrelixError{-3, "Fake error -3"}));

    fail_("canBusOn", 2, -3, 1);  // the read handle's
    forget_calls();
    // Reusing `on` shows that a failed bus_on leaves the channel able to try again.
    on = bus_on_with_queue(*channel);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().status, -3);
    // Nothing is left on the bus.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOn(0)", "canBusOn(1)", "canBusOff(0)"));
    // Settings can still change: no read thread holds the read handle.
    EXPECT_TRUE(channel->set_local_tx_echo(true));
}

TEST_F(Contract, BusOffStopsAtTheFirstFailure) {
    auto channel = open_channel();
    ASSERT_TRUE(bus_on_with_queue(*channel));
    // The read handle's canBusOff fails, so the primary's is never attempted and -11 is returned.
    fail_("canBusOff", 1, -11, 1);
    forget_calls();
    auto off = channel->bus_off();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().status, -11);
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(1)"));
    // The read thread is gone all the same: settings may change again.
    EXPECT_TRUE(channel->set_local_tx_ack(true));
}

// The read thread may wait in its sink for a lock that a writer holds while it writes (the receive work
// waits for the transport protocol's mutex, which the transmit thread holds across its write): bus off must
// join the read thread without keeping that writer out of the channel.
TEST_F(Contract, BusOffLetsAWriterOnWhileTheReadThreadWaitsForIt) {
    // A sink whose take signals that the read thread has arrived, then blocks until the test
    // releases held_by_writer. It stands for a receive path that waits on a lock a writer holds.
    struct BlockingSink final : CanEventSink {
        std::mutex held_by_writer;
        std::mutex mutex;
        std::condition_variable changed;
        // Guarded by mutex, and set once the read thread is inside take.
        bool entered = false;
        bool take(std::span<const CanChannelEvent>) override {
            {
                std::lock_guard lock(mutex);
                entered = true;
            }
            changed.notify_all();
            // Blocks the read thread for as long as the test holds writer_lock.
            std::lock_guard wait_for_writer(held_by_writer);
            return true;
        }
    };
    auto channel = open_channel();
    auto sink = std::make_shared<BlockingSink>();
    ASSERT_TRUE(channel->bus_on(sink));
    // Locked before the frame is pushed, so the read thread is sure to block in take.
    std::unique_lock writer_lock(sink->held_by_writer);
    push_frame(0x18FEF100, {1}, TRELIX_MSG_EXT);
    {
        std::unique_lock lock(sink->mutex);
        // Waits until the read thread is inside take. From here on, joining it cannot finish until
        // writer_lock is released.
        ASSERT_TRUE(sink->changed.wait_for(lock, kWait, [&] { return sink->entered; }));
    }
    // bus_off runs on its own thread because it cannot return while the read thread is blocked.
    auto off = std::async(std::launch::async, [&] { return channel->bus_off(); });
    // Writes go on until they find the channel going off the bus; none waits for the read thread.
    std::vector<std::uint8_t> data{1};
    // The loop ends only when a write reports kStatusNotOnBus. If a write waited for the read
    // thread, the loop would never end and writer_lock would never be released.
    for (;;) {
        auto written = channel->write_confirmed(0x1CEB2180, data, TRELIX_MSG_EXT, [] {});
        if (written) continue;
        EXPECT_EQ(written.error().status, kStatusNotOnBus) << written.error().display();
        break;
    }
    // Releasing the lock lets take return, so bus_off can join the read thread and return success.
    writer_lock.unlock();
    ASSERT_EQ(off.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(off.get());
}

// Channels opened alike on one CAN channel share one read handle, read once for all of them: it is opened
// with the first, goes on the bus with the first on bus and off with the last, and closes with the last.
TEST_F(Contract, ChannelsOpenedAlikeShareOneReadHandle) {
    auto a = open_channel();  // primary handle 0, read handle 1
    forget_calls();
    auto b = open_channel();
    // b opens and configures only its primary, handle 2, and opens no second read handle.
    EXPECT_THAT(new_calls(), ElementsAre("canOpenChannel(0,160)", "canIoCtl(2,6,1,4)", "canIoCtl(2,32,0,4)"));
    {
        // Another timer scale reads through a handle of its own: a's two, b's one and its two.
        auto other = CanChannel::open(0, 0, true, false, false, false, 1000);
        ASSERT_TRUE(other);
        // Five opens in all: a's two, b's one and other's two. other is destroyed at the end of
        // this block.
        EXPECT_EQ(call_count_("canOpenChannel"), 5u);
    }

    forget_calls();
    auto from_a = bus_on_with_queue(*a);
    auto from_b = bus_on_with_queue(*b);
    ASSERT_TRUE(from_a && from_b);
    // a brings primary 0 and read handle 1 on bus. b brings only its primary 2, since the read
    // handle is already on.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOn(0)", "canBusOn(1)", "canBusOn(2)"));
    // One frame pushed once must reach both receivers.
    push_frame(0x18FEF100, {1}, TRELIX_MSG_EXT, 5);
    for (CanEventReceiver* receiver : {&from_a.value(), &from_b.value()}) {
        auto item = receiver->recv_for(kWait);
        ASSERT_EQ(item.status, sync::RecvStatus::Value);
        EXPECT_EQ(item.value->id, 0x18FEF100u);
    }

    forget_calls();
    ASSERT_TRUE(a->bus_off());
    // a's bus off touches only its primary. Its receiver disconnects and one read-loop end is
    // logged, while b keeps receiving the next frame through the shared handle.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(0)"));
    EXPECT_EQ(from_a.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(LogCapture::instance().count("Terminating CAN read_loop."), 1u);
    push_frame(0x18FEF200, {2}, TRELIX_MSG_EXT, 6);
    auto item = from_b.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->id, 0x18FEF200u);

    forget_calls();
    // Destroying a, already off bus, still takes its primary off and closes it. The shared read
    // handle stays open.
    a.reset();
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(0)", "canClose(0)"));
    forget_calls();
    b.reset();
    // b is the last user. Its read handle goes off bus before its primary and is closed first as
    // well.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(1)", "canBusOff(2)", "canClose(1)", "canClose(2)"));
    EXPECT_EQ(from_b.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);
}

TEST_F(Contract, DestroyingAnOnBusChannelStopsItAndClosesTheReadHandleFirst) {
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    forget_calls();
    channel.reset();
    // Same order as bus_off, then closing read before primary. No line at Error level may be
    // logged during a regular release.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOff(1)", "canBusOff(0)", "canClose(1)", "canClose(0)"));
    EXPECT_EQ(receiver.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);
    EXPECT_EQ(LogCapture::instance().count("Terminating CAN read_loop."), 1u);
    for (const auto& line : LogCapture::instance().lines())
        EXPECT_NE(line.level, log::Level::Error) << line.message;
}

TEST_F(Contract, ReadThreadThatCannotStartIsUndone) {
    // Skipped rather than failed where AddressSpaceCap is not supported.
    if (!test::AddressSpaceCap::supported()) GTEST_SKIP() << "no way to make thread creation fail here";
    // In a fresh process: no stack of an earlier thread is cached there for the new thread to reuse.
    auto child = nembra::test::ChildProcess::start_test("Contract.DISABLED_ReadThreadStartFailureChild");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_for(120s), 0);
}

TEST_F(Contract, DISABLED_ReadThreadStartFailureChild) {
    auto channel = open_channel();
    forget_calls();
    // Declared outside so the result survives the capped scope and is checked once the cap is
    // lifted.
    std::optional<Result<CanEventReceiver, TrelixError>> on;
    {
        // Room for the event queue, none for a thread stack.
        test::AddressSpaceCap cap(1 << 20);
        ASSERT_TRUE(cap.ok());
        on.emplace(bus_on_with_queue(*channel));
    }
    ASSERT_FALSE(*on);
    EXPECT_EQ(on->error(), (TrelixError{-1, "Failed to start the CAN read thread!"}));
    // Both handles went on bus before the thread start failed, and they are taken off in reverse
    // order.
    EXPECT_THAT(new_calls(), ElementsAre("canBusOn(0)", "canBusOn(1)", "canBusOff(1)", "canBusOff(0)"));
    // Nothing is left running: settings change, and the next bus-on works.
    EXPECT_TRUE(channel->set_local_tx_echo(true));
    EXPECT_TRUE(bus_on_with_queue(*channel));
}

struct DropFailureCase {
    const char* function;
    std::uint32_t nth;
    const char* message;
};

class DropFailure : public Contract, public testing::WithParamInterface<DropFailureCase> {};

// DropFailure cases fail one release step and check that destruction still completes.
TEST_P(DropFailure, IsLoggedAndDestructionGoesOn) {
    auto channel = open_channel();
    ASSERT_TRUE(bus_on_with_queue(*channel));
    // One release step fails with -11. Releasing an on-bus channel makes two canBusOff and two
    // canClose calls, read handle first, so nth picks which handle's step fails.
    fail_(GetParam().function, GetParam().nth, -11, 1);
    forget_calls();
    channel.reset();
    auto made = new_calls();
    // Both closes happen whichever step failed.
    EXPECT_THAT(made, testing::Contains("canClose(1)"));
    EXPECT_THAT(made, testing::Contains("canClose(0)"));
    auto lines = LogCapture::instance().lines();
    // Only the first line starting with "Failed to" is checked; other lines don't matter.
    auto line = std::find_if(lines.begin(), lines.end(),
                             [](const LogCapture::Line& l) { return l.message.rfind("Failed to", 0) == 0; });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->level, log::Level::Error);
    EXPECT_EQ(line->target, "trelix");
    EXPECT_EQ(line->message, GetParam().message + fake_error_debug(-11));
}

// canBusOff 1 and 2 are the read and primary handles' bus off and share one message. canClose 1 is
// the read handle's close and canClose 2 the primary's.
INSTANTIATE_TEST_SUITE_P(Steps, DropFailure,
                         testing::Values(DropFailureCase{"canBusOff", 1, kDropOffBus},
                                         DropFailureCase{"canBusOff", 2, kDropOffBus},
                                         DropFailureCase{"canClose", 1, kDropRead},
                                         DropFailureCase{"canClose", 2, kDropPrimary}));

// ---- Reading ----

TEST_F(Contract, ReadWaitAnswers) {
    // The wrapper's free functions take a table. A copy is used, and destroying a copy does not
    // unload the library.
    TrelixDll dll = table_copy();

    auto nothing = read_wait(dll, 1, 0);  // nothing queued: -2 after the timeout
    ASSERT_TRUE(nothing);
    // Success with an empty optional means no frame, which is distinct from an error.
    EXPECT_FALSE(nothing.value().has_value());

    // With status -11 queued, the read fails with that status in the fake's error form.
    push_read_(-11, 0, nullptr, 0, 0, 0, 0);
    auto error = read_wait(dll, 1, 0);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), (TrelixError{-11, "Fake error -11"}));

    std::vector<std::uint8_t> sixty_four(64);
    for (std::size_t i = 0; i < sixty_four.size(); ++i) sixty_four[i] = static_cast<std::uint8_t>(i);
    // Id -1 comes back as 0xFFFFFFFF, the same bits read unsigned. Timestamp 0xFFFFFFFF widens to
    // 64 bits without sign extension. All 64 data bytes are kept.
    push_read_(0, -1, sixty_four.data(), 64, 64, 0x4, 0xFFFFFFFFu);
    auto full = read_wait(dll, 1, 0);
    ASSERT_TRUE(full && full.value());
    EXPECT_EQ(full.value()->id, 0xFFFFFFFFu);
    EXPECT_EQ(full.value()->data, FrameData(sixty_four));
    EXPECT_EQ(full.value()->flags, 0x4u);
    EXPECT_EQ(full.value()->timestamp, 0xFFFFFFFFull);

    // Zero length with null data gives an empty frame, not a dropped one.
    push_read_(0, 5, nullptr, 0, 0, 0x2, 9);
    auto empty = read_wait(dll, 1, 0);
    ASSERT_TRUE(empty && empty.value());
    EXPECT_TRUE(empty.value()->data.empty());
}

TEST_F(Contract, ReadWaitDropsAFrameReportedLongerThanTheBufferAndLogsIt) {
    TrelixDll dll = table_copy();
    std::vector<std::uint8_t> bytes(64, 0xAB);
    // Reported lengths 65 and 0xFFFFFFFF both exceed the 64-byte buffer. Each read still succeeds,
    // but with no frame.
    push_read_(0, 0x123, bytes.data(), 64, 65, 0x2, 1);
    push_read_(0, 0x124, bytes.data(), 64, 0xFFFFFFFFu, 0x2, 2);
    for (int i = 0; i < 2; ++i) {
        auto dropped = read_wait(dll, 1, 0);
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(dropped.value().has_value());
    }
    auto lines = LogCapture::instance().lines();
    // Exactly two log lines, one per dropped frame. The first names id 0x123 in decimal, 291, and
    // the reported length 65.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].target, "trelix");
    EXPECT_THAT(lines[0].message, testing::HasSubstr("291"));  // the id
    EXPECT_THAT(lines[0].message, testing::HasSubstr("65"));   // the reported length
}

struct ReadCase {
    const char* name;
    std::uint32_t flags;
    bool reject_standard;
    bool reject_extended;
    // Whether the frame under test reaches the receiver; kind is the event kind expected when it
    // does.
    bool delivered;
    Kind kind;
};

class ReadLoop : public Contract, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadLoop, FramesAreClassifiedAndFiltered) {
    const ReadCase& c = GetParam();
    auto channel = open_channel(c.reject_standard, c.reject_extended);
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    push_frame(0x100, {0xDE, 0xAD}, c.flags, 1234);
    // A frame every case delivers, behind the one under test: what comes first tells.
    std::uint32_t marker_flags = c.reject_extended ? TRELIX_MSG_STD : TRELIX_MSG_EXT;
    push_frame(0x200, {}, marker_flags, 1235);

    auto item = receiver.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    if (c.delivered) {
        EXPECT_EQ(item.value->kind, c.kind);
        EXPECT_EQ(item.value->id, 0x100u);
        EXPECT_EQ(item.value->data, FrameData(std::vector<std::uint8_t>{0xDE, 0xAD}));
        // Flags, data and timestamp pass through unchanged, and received frames carry tx_tag 0.
        EXPECT_EQ(item.value->flags, c.flags);
        EXPECT_EQ(item.value->timestamp, 1234u);
        EXPECT_EQ(item.value->tx_tag, 0u);
        item = receiver.value().recv_for(kWait);
        ASSERT_EQ(item.status, sync::RecvStatus::Value);
    }
    // Reaching this point without the delivered branch means the frame under test was dropped, so
    // the marker comes first.
    EXPECT_EQ(item.value->id, 0x200u);
    EXPECT_EQ(item.value->kind, Kind::Frame);
}

// ErrorWinsOverTxAck expects an ErrorFrame where TxAckIgnored drops the frame. Each reject flag
// drops only its own format while the other format still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLoop,
    testing::Values(
        ReadCase{"Extended", TRELIX_MSG_EXT, false, false, true, Kind::Frame},
        ReadCase{"Standard", TRELIX_MSG_STD, false, false, true, Kind::Frame},
        ReadCase{"ErrorFrame", TRELIX_MSG_ERROR_FRAME, false, false, true, Kind::ErrorFrame},
        ReadCase{"ErrorWinsOverTxAck", 0x60 | TRELIX_MSG_EXT, false, false, true, Kind::ErrorFrame},
        ReadCase{"TxAckIgnored", TRELIX_MSG_TXACK | TRELIX_MSG_EXT, false, false, false, Kind::Frame},
        ReadCase{"StandardRejected", TRELIX_MSG_STD, true, false, false, Kind::Frame},
        ReadCase{"ExtendedKeptWhenStandardRejected", TRELIX_MSG_EXT, true, false, true, Kind::Frame},
        ReadCase{"ExtendedRejected", TRELIX_MSG_EXT, false, true, false, Kind::Frame},
        ReadCase{"StandardKeptWhenExtendedRejected", TRELIX_MSG_STD, false, true, true, Kind::Frame},
        ReadCase{"RejectedErrorFrame", 0x20, true, false, false, Kind::Frame}),
    CaseName());

TEST_F(Contract, LongFrameInTheReadLoopIsDroppedAndTheLoopGoesOn) {
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    std::vector<std::uint8_t> bytes(64, 1);
    // A reported length of 100 over a 64-byte buffer is dropped by the loop, and the next frame is
    // delivered, so the first item is 0x301.
    push_read_(0, 0x300, bytes.data(), 64, 100, TRELIX_MSG_EXT, 1);
    push_frame(0x301, {2}, TRELIX_MSG_EXT, 2);
    auto item = receiver.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->id, 0x301u);
}

TEST_F(Contract, RepeatedReadErrorsNeitherSpinNorFloodTheLog) {
    auto channel = open_channel();
    // A count of -1 keeps every canReadWait failing until the failure is scripted again below.
    fail_("canReadWait", 1, -11, -1);
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    const std::string line = "Error reading CAN message: " + fake_error_debug(-11);
    // Waiting for the first error line ensures the loop is already reading before the counting
    // span starts.
    ASSERT_TRUE(LogCapture::instance().wait_for(line, kWait));
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);  // a span to count the reads in, not a synchronisation
    std::uint32_t reads = call_count_("canReadWait");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // With a pause of about 50 ms after each error, a few reads per 300 ms; a spinning loop makes thousands.
    EXPECT_LE(reads, 10 + static_cast<std::uint32_t>(elapsed / 25ms)) << reads;
    // The single-line check only runs when the sleep did not overrun; a longer span leaves it
    // unchecked.
    if (elapsed < 900ms) {
        EXPECT_EQ(LogCapture::instance().count(line), 1u);
    }

    // The loop outlives the errors: once the driver reads again, frames come through.
    fail_("canReadWait", 1, 0, 0);
    push_frame(0x400, {4}, TRELIX_MSG_EXT, 4);
    auto item = receiver.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->id, 0x400u);

    ASSERT_TRUE(channel->bus_off());
    EXPECT_EQ(receiver.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);
}

// ---- Writing ----

TEST_F(Contract, WriteWithoutTagIsOneDriverCallAndNoEvent) {
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    forget_calls();
    std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
    // With no tag there is a single canWrite. The record shows the handle, the id in decimal
    // (0x18EAFF00 = 418053888), length 8 and the flags as 4.
    EXPECT_TRUE(channel->write(0x18EAFF00, data, TRELIX_MSG_EXT, std::nullopt));
    EXPECT_THAT(new_calls(), ElementsAre("canWrite(0,418053888,8,4)"));
    // try_recv returning Timeout means the queue is empty, so no event was sent.
    EXPECT_EQ(receiver.value().try_recv().status, sync::RecvStatus::Timeout);
}

TEST_F(Contract, TaggedWriteIsConfirmedAndReported) {
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    forget_calls();
    std::vector<std::uint8_t> data{9, 8, 7};
    EXPECT_TRUE(channel->write(0x0CF00400, data, TRELIX_MSG_EXT, 42));
    // Tag 42 adds canWriteSync on the primary with 50 and a timer read after the write. The id
    // 0x0CF00400 is recorded as 217056256.
    EXPECT_THAT(new_calls(),
                ElementsAre("canWrite(0,217056256,3,4)", "canWriteSync(0,50)", "vxReadTimer(0)"));
    auto item = receiver.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->kind, Kind::TxConfirmed);
    EXPECT_EQ(item.value->tx_tag, 42u);
    EXPECT_EQ(item.value->id, 0x0CF00400u);
    EXPECT_EQ(item.value->data, FrameData(data));
    EXPECT_EQ(item.value->flags, TRELIX_MSG_EXT);
    EXPECT_EQ(item.value->timestamp, 1000u);  // the fake's first timer value
}

struct WriteFailureCase {
    const char* name;
    const char* function;
    bool wait;         // write_wait instead of write
    bool write_fails;  // the call returns the error
    Kind kind;         // the event of the tagged write
    bool timer_fails;  // timestamps are 0
};

class TaggedWriteFailure : public Contract, public testing::WithParamInterface<WriteFailureCase> {};

TEST_P(TaggedWriteFailure, ReportsTheOutcome) {
    const WriteFailureCase& c = GetParam();
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    // When the timer read is the scripted failure, count -1 makes every timer read fail, so every
    // timestamp is 0. Other failures happen once.
    fail_(c.function, 1, -7, c.timer_fails ? -1 : 1);
    std::vector<std::uint8_t> data{1};
    std::optional<TrelixWriteError> error;
    std::optional<std::uint64_t> returned_time;
    if (c.wait) {
        // write_wait with tag 5 and timeout 200 returns the timer value on success, while write
        // returns only success or an error.
        auto written = channel->write_wait(0x100, data, TRELIX_MSG_EXT, 5, 200);
        if (written)
            returned_time = written.value();
        else
            error = written.error();
    } else {
        auto written = channel->write(0x100, data, TRELIX_MSG_EXT, 5);
        if (!written) error = written.error();
    }
    std::uint64_t expected_time = c.timer_fails ? 0 : 1000;
    if (c.write_fails) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->status, -7);
        EXPECT_EQ(error->message, "Fake error -7");
        EXPECT_EQ(error->timestamp, expected_time);
    } else {
        // The streamed message is built only when the expectation fails, which is when error holds
        // a value.
        EXPECT_FALSE(error.has_value()) << error->display();
        if (c.wait) {
            EXPECT_EQ(returned_time, expected_time);
        }
    }
    auto item = receiver.value().recv_for(kWait);
    ASSERT_EQ(item.status, sync::RecvStatus::Value);
    EXPECT_EQ(item.value->kind, c.kind);
    EXPECT_EQ(item.value->tx_tag, 5u);
    EXPECT_EQ(item.value->timestamp, expected_time);
    // Each tagged write yields exactly one event, and the queue is empty after it.
    EXPECT_EQ(receiver.value().try_recv().status, sync::RecvStatus::Timeout);
}

// A refused canWrite or canWriteWait is returned as the error and reported as TxFailed. A failed
// canWriteSync is reported as TxFailed though write itself succeeds. A failed timer read leaves
// the write confirmed with timestamp 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaggedWriteFailure,
    testing::Values(WriteFailureCase{"WriteRefused", "canWrite", false, true, Kind::TxFailed, false},
                    WriteFailureCase{"ConfirmationFailed", "canWriteSync", false, false, Kind::TxFailed,
                                     false},
                    WriteFailureCase{"TimerFailed", "vxReadTimer", false, false, Kind::TxConfirmed, true},
                    WriteFailureCase{"WaitFailed", "canWriteWait", true, true, Kind::TxFailed, false},
                    WriteFailureCase{"WaitTimerFailed", "vxReadTimer", true, false, Kind::TxConfirmed, true}),
    CaseName());

// A write whose caller takes the outcome: the outcome is returned, never broadcast, and `taken` runs once the
// driver has the frame, before the wait for its transmission.
struct ConfirmedWriteCase {
    const char* name;
    const char* failing;  // the driver function that fails with -7, or none
    // Driver calls expected after forget_calls, the first always being the canWrite.
    std::vector<std::string> calls;
};

class ConfirmedWrite : public Contract, public testing::WithParamInterface<ConfirmedWriteCase> {};

TEST_P(ConfirmedWrite, ReturnsTheOutcomeToTheCallerOnly) {
    const ConfirmedWriteCase& c = GetParam();
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    if (c.failing) fail_(c.failing, 1, -7, 1);
    forget_calls();
    std::vector<std::string> calls_when_taken;
    int taken = 0;
    // Snapshots the calls made so far, which must be exactly the canWrite. So taken runs after the
    // frame is handed over and before canWriteSync.
    const std::function<void()> on_taken = [&] {
        ++taken;
        calls_when_taken = new_calls();
    };
    std::vector<std::uint8_t> data{1, 2};
    auto written = channel->write_confirmed(0x1CEB2180, data, TRELIX_MSG_EXT, on_taken);
    EXPECT_THAT(new_calls(), testing::ElementsAreArray(c.calls));
    EXPECT_EQ(taken, 1);
    EXPECT_THAT(calls_when_taken, ElementsAre(c.calls[0]));
    if (c.failing) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().status, -7);
        // Timestamp 1000 even on failure, because the timer is read whatever the outcome.
        EXPECT_EQ(written.error().timestamp, 1000u);
    } else {
        // error() is only evaluated when the assertion fails, that is when written holds an error.
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(written.value(), 1000u);
    }
    EXPECT_EQ(receiver.value().try_recv().status, sync::RecvStatus::Timeout);
}

// 0x1CEB2180 is recorded as 485171584. A refused canWrite skips canWriteSync but still reads the
// timer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmedWrite,
    testing::Values(
        ConfirmedWriteCase{
            "Confirmed", nullptr, {"canWrite(0,485171584,2,4)", "canWriteSync(0,50)", "vxReadTimer(0)"}},
        ConfirmedWriteCase{"Refused", "canWrite", {"canWrite(0,485171584,2,4)", "vxReadTimer(0)"}},
        ConfirmedWriteCase{"NotTransmitted",
                           "canWriteSync",
                           {"canWrite(0,485171584,2,4)", "canWriteSync(0,50)", "vxReadTimer(0)"}}),
    CaseName());

TEST_F(Contract, ConfirmedWriteOffBusLeavesTheDriverAlone) {
    auto channel = open_channel();
    forget_calls();
    int taken = 0;
    std::vector<std::uint8_t> data{1};
    auto written = channel->write_confirmed(0x1CEB2180, data, TRELIX_MSG_EXT, [&] { ++taken; });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, kStatusNotOnBus);
    // taken still runs once though nothing reached the driver, and only the timer is read.
    EXPECT_EQ(taken, 1);
    EXPECT_THAT(new_calls(), ElementsAre("vxReadTimer(0)"));
}

TEST_F(Contract, WriteWaitPassesTheTimeoutAndReturnsTheTimer) {
    auto channel = open_channel();
    forget_calls();
    std::vector<std::uint8_t> data{1, 2};
    // Called while off bus, write_wait still reaches the driver. The record shows handle 0, id
    // 0x7FF = 2047, length 2, flags 2 for TRELIX_MSG_STD and timeout 250.
    auto written = channel->write_wait(0x7FF, data, TRELIX_MSG_STD, std::nullopt, 250);
    ASSERT_TRUE(written);
    EXPECT_EQ(written.value(), 1000u);
    EXPECT_THAT(new_calls(), ElementsAre("canWriteWait(0,2047,2,2,250)", "vxReadTimer(0)"));
}

struct RefusalCase {
    const char* name;
    bool reject_standard;
    bool reject_extended;
    std::uint32_t id;
    std::uint32_t flags;
    std::size_t length;
};

class Refusal : public Contract, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, FrameIsNeitherWrittenNorReported) {
    const RefusalCase& c = GetParam();
    auto channel = open_channel(c.reject_standard, c.reject_extended);
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    std::vector<std::uint8_t> data(c.length, 0x55);
    forget_calls();
    // A frame the channel refuses returns error -1 with this message and the timer value 1000, and
    // no canWrite reaches the driver.
    auto written = channel->write(c.id, data, c.flags, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, -1);
    EXPECT_EQ(written.error().message, "The specified CAN message isn't supported!");
    EXPECT_EQ(written.error().timestamp, 1000u);
    auto waited = channel->write_wait(c.id, data, c.flags, 1, 100);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().status, -1);
    // Only the two timer reads remain, one per refused call.
    EXPECT_THAT(new_calls(), ElementsAre("vxReadTimer(0)", "vxReadTimer(0)"));
    EXPECT_EQ(receiver.value().try_recv().status, sync::RecvStatus::Timeout);
}

// A frame with no flags counts as standard under reject_standard. 0x80000000 is the first
// identifier beyond a signed 32-bit value. 65 bytes is one past the 64-byte limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(RefusalCase{"StandardOnRejectStandard", true, false, 0x100, TRELIX_MSG_STD, 8},
                    RefusalCase{"NoFlagsOnRejectStandard", true, false, 0x100, 0, 8},
                    RefusalCase{"ExtendedOnRejectExtended", false, true, 0x100, TRELIX_MSG_EXT, 8},
                    RefusalCase{"IdentifierBeyondSigned32Bits", false, false, 0x80000000u, TRELIX_MSG_EXT, 8},
                    RefusalCase{"MoreThan64Bytes", false, false, 0x100, TRELIX_MSG_EXT, 65}),
    CaseName());

TEST_F(Contract, WriteOffBusStillCallsTheDriverAndSendsNoEvent) {
    auto channel = open_channel();
    auto receiver = bus_on_with_queue(*channel);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(channel->bus_off());
    fail_("canWrite", 1, -14, 1);
    forget_calls();
    std::vector<std::uint8_t> data{1};
    // After bus_off the write still reaches canWrite, scripted here to fail with -14. The
    // receiver, released by bus_off, only reports Disconnected, so no TxFailed event arrives.
    auto written = channel->write(0x100, data, TRELIX_MSG_EXT, 3);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status, -14);
    EXPECT_THAT(new_calls(), ElementsAre("canWrite(0,256,1,4)", "vxReadTimer(0)"));
    EXPECT_EQ(receiver.value().recv_for(kWait).status, sync::RecvStatus::Disconnected);
}

// ---- Error texts and channel data ----

struct ErrorTextCase {
    const char* name;
    std::string bytes;
    int status;
    std::string expected;
};

class ErrorText : public Contract, public testing::WithParamInterface<ErrorTextCase> {};

TEST_P(ErrorText, IsTheBufferUpToItsFirstNulAsUtf8) {
    const ErrorTextCase& c = GetParam();
    // Scripts the text and status the fake's error-text call answers with. The -3 passed to
    // get_error_text is the status being described.
    set_error_text_(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), c.status);
    EXPECT_EQ(get_error_text(table_copy(), -3), c.expected);
}

// Plain holds 20 bytes: 15 of text, a NUL, then junk that must be dropped. Each invalid byte
// becomes one U+FFFD. An 1100-byte buffer with no NUL yields 1024 characters. A driver status of
// -1 gives "Unknown error!" and ignores the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorText,
    testing::Values(ErrorTextCase{"Plain", std::string("No such channel\0junk", 20), 0, "No such channel"},
                    ErrorTextCase{"Empty", std::string(1, '\0'), 0, ""},
                    ErrorTextCase{"InvalidUtf8", std::string("bad \xFF\xC3 text\0", 12), 0,
                                  "bad \uFFFD\uFFFD text"},
                    ErrorTextCase{"Utf8Kept", "Fehler \xC3\xA4", 0, "Fehler \xC3\xA4"},
                    ErrorTextCase{"NoNulInTheWholeBuffer", std::string(1100, 'x'), 0, std::string(1024, 'x')},
                    ErrorTextCase{"DriverCannotDescribe", "ignored", -1, "Unknown error!"}),
    CaseName());

TEST_F(Contract, ChannelDataIsReadWithTheItemsSize) {
    // Item 6 is read with size 4 and item 11 with size 8, as the record below shows, and the bytes
    // are assembled little-endian.
    auto u32 = get_channel_data_u32(2, 6);
    ASSERT_TRUE(u32);
    EXPECT_EQ(u32.value(), 0x46362616u);  // bytes 0x16 0x26 0x36 0x46, little-endian
    auto u64 = get_channel_data_u64(2, 11);
    ASSERT_TRUE(u64);
    // Bytes 0x1B through 0x8B, lowest first.
    EXPECT_EQ(u64.value(), 0x8B7B6B5B4B3B2B1Bull);
    EXPECT_THAT(calls(), ElementsAre("canGetChannelData(2,6,4)", "canGetChannelData(2,11,8)"));

    fail_("canGetChannelData", 1, -9, 1);
    // The failure with -9 comes back in the fake's error form.
    auto failed = get_channel_data_u64(2, 99);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (TrelixError{-9, "Fake error -9"}));

    // Item -1 is refused with status -1 before any driver call. The count stays at 3: the two
    // reads and the failed one.
    auto negative = get_channel_data_u32(2, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().status, -1);
    EXPECT_EQ(call_count_("canGetChannelData"), 3u);
}

}  // namespace
}  // namespace nembra::trelix
