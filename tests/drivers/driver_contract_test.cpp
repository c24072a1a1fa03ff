// What nembra relies on from any CAN driver library, checked through the driver functions of the library
// found beside the test program: the virtual driver in the build's folder, the SocketCAN driver in its own
// (run on a machine with vcan0 and NEMBRA_SOCKETCAN_CHANNELS=vcan0,vcan0,vcan0). Channels 0, 1 and 2 are
// three nodes on one bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/dynamic_library.h"
#include "can/trelix_dll.h"
#include "driver_abi/driver_api.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every open accepts virtual channels. kInit also asks for the init access that canSetBusParams
// needs, while kNoInit opens without it, so several handles can share one channel.
constexpr std::int32_t kAccept = TRELIX_OPEN_ACCEPT_VIRTUAL;
constexpr std::int32_t kInit = TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_REQUIRE_INIT_ACCESS;
constexpr std::int32_t kNoInit = TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS;
constexpr std::uint32_t kWaitMs = 10000;  // for what must arrive; generous for a slow machine

// Every driver function, looked up by the names of the one list.
struct Driver {
    // Null when no file in kDriverFileNames could be opened; all function pointers then stay null.
    std::unique_ptr<nembra::platform::DynamicLibrary> library;
    // Names of the driver functions whose symbols were not found; SetUp fails every test while
    // this is non-empty.
    std::vector<std::string> missing;
// Declares one null-initialised pointer per entry of TRELIX_DRIVER_FUNCTIONS, typed by the
// matching name_t.
#define NEMBRA_DRIVER_POINTER(result, name, parameters) name##_t name = nullptr;
    TRELIX_DRIVER_FUNCTIONS(NEMBRA_DRIVER_POINTER)
#undef NEMBRA_DRIVER_POINTER
};

// The driver stays loaded for the life of the process, as nembra keeps it: unloading it at exit would leave
// what it allocated for itself unreachable.
const Driver& driver() {
    // Allocated once, on the first call, and never deleted. The function-local static makes that
    // first initialisation run only once even with concurrent callers.
    static const Driver* const loaded = new Driver([] {
        Driver d;
        for (const char* file_name : nembra::trelix::kDriverFileNames) {
            // The first file name that opens wins; once a library is held, later names are not
            // tried.
            if (!d.library) d.library = nembra::platform::DynamicLibrary::open(file_name);
        }
        if (!d.library) return d;
#define NEMBRA_DRIVER_LOOKUP(result, name, parameters)             \
    d.name = reinterpret_cast<name##_t>(d.library->symbol(#name)); \
    if (d.name == nullptr) d.missing.push_back(#name);
        // A missing symbol is recorded rather than ending the lookup, so SetUp can report all
        // missing names at once.
        TRELIX_DRIVER_FUNCTIONS(NEMBRA_DRIVER_LOOKUP)
#undef NEMBRA_DRIVER_LOOKUP
        if (d.missing.empty()) d.canInitializeLibrary();
        return d;
    }());
    return *loaded;
}

struct Frame {
    std::int32_t id = 0;
    Bytes data;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
};

// A failed canGetErrorText yields "(no text)", so an empty result means the driver reported
// success with an empty text.
std::string text_of(std::int32_t status) {
    char text[1024] = {};
    return driver().canGetErrorText(status, text, sizeof text) == TRELIX_OK ? std::string(text) : "(no text)";
}

// A driver handle, closed at the end of the test.
class Handle {
  public:
    Handle(std::int32_t channel, std::int32_t flags = kNoInit, bool echo = false, bool ack = false,
           bool on_bus = true)
        : number_(driver().canOpenChannel(channel, flags)) {
        // A negative open result is the driver's error status: setup is skipped and number()
        // carries that status for the test to check. Otherwise a timer scale of 1000 gives the
        // millisecond ticks the timing test assumes, and echo and acknowledgements are set
        // explicitly either way.
        if (number_ < 0) return;
        set(TRELIX_IOCTL_SET_TIMER_SCALE, 1000);
        set(TRELIX_IOCTL_SET_LOCAL_TXECHO, echo ? 1 : 0);
        set(TRELIX_IOCTL_SET_TXACK, ack ? 1 : 0);
        // With on_bus false the handle stays off the bus, for the off-bus error checks and the
        // bus-parameter checks.
        if (on_bus) {
            std::int32_t status = driver().canBusOn(number_);
            EXPECT_EQ(status, TRELIX_OK) << text_of(status);
        }
    }
    ~Handle() {
        // Skipped for a failed open, whose number is a status and not a handle.
        if (number_ >= 0) driver().canClose(number_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::int32_t number() const { return number_; }
    void set(std::uint32_t code, std::uint32_t value) {
        // Each ioctl value is passed as a 4-byte uint32_t.
        EXPECT_EQ(driver().canIoCtl(number_, code, &value, 4), TRELIX_OK);
    }
    std::int32_t write(std::int32_t id, const Bytes& data, std::uint32_t flags = TRELIX_MSG_EXT) {
        return driver().canWrite(number_, id, data.data(), static_cast<std::uint32_t>(data.size()), flags);
    }
    // The next frame within the timeout; the status is in `status`.
    Frame read(std::int32_t& status, std::uint32_t timeout_ms = kWaitMs) {
        Frame frame;
        // 64 bytes is the largest payload the buffer accepts; length says how many of them are
        // valid.
        std::uint8_t buffer[64] = {};
        std::uint32_t length = 0;
        status =
            driver().canReadWait(number_, &frame.id, buffer, &length, &frame.flags, &frame.time, timeout_ms);
        // Data is copied only on success; after a timeout or error the frame keeps empty data.
        if (status == TRELIX_OK) frame.data.assign(buffer, buffer + length);
        return frame;
    }
    Frame read() {
        std::int32_t status = 0;
        Frame frame = read(status);
        // This overload demands a frame within kWaitMs and fails the test otherwise.
        EXPECT_EQ(status, TRELIX_OK) << text_of(status);
        return frame;
    }
    std::uint32_t timer() {
        std::uint32_t time = 0;
        EXPECT_EQ(driver().vxReadTimer(number_, &time), TRELIX_OK);
        return time;
    }

  private:
    std::int32_t number_;
};

class DriverContract : public testing::Test {
  protected:
    void SetUp() override {
        // Each test stops here when the library or any function is missing, so test bodies call
        // the pointers without null checks.
        ASSERT_TRUE(driver().library) << "no driver library beside the test program";
        ASSERT_TRUE(driver().missing.empty())
            << "the driver lacks " << testing::PrintToString(driver().missing);
    }
};

// The five frames cover extended and standard identifiers, both maximum identifiers and zero, and
// payloads of zero to eight bytes. All of them are written before any is read, so the reader must
// queue them and return them in write order with unchanged flags.
TEST_F(DriverContract, FramesReachAnotherChannelAsWrittenAndInOrder) {
    Handle writer(0);
    Handle reader(1);
    ASSERT_GE(writer.number(), 0) << text_of(writer.number());
    ASSERT_GE(reader.number(), 0) << text_of(reader.number());
    const std::vector<Frame> frames = {
        {0x18FEF100, {1, 2, 3, 4, 5, 6, 7, 8}, TRELIX_MSG_EXT},
        {0x123, {0xAA, 0xBB, 0xCC}, TRELIX_MSG_STD},
        {0x1FFFFFFF, {}, TRELIX_MSG_EXT},
        {0x7FF, {0}, TRELIX_MSG_STD},
        {0x0, {0xFF, 0xFE}, TRELIX_MSG_EXT},
    };
    for (const Frame& f : frames) ASSERT_EQ(writer.write(f.id, f.data, f.flags), TRELIX_OK);
    for (const Frame& f : frames) {
        Frame got = reader.read();
        EXPECT_EQ(got.id, f.id);
        EXPECT_EQ(got.data, f.data);
        EXPECT_EQ(got.flags, f.flags);
    }
}

// All three handles are on channel 0. echoed enables local echo and must get the writer's two
// frames marked with TRELIX_MSG_LOCAL_TXECHO. silent does not, so its first frame must be the one
// from other, which shows that none of the writer's frames reached it.
TEST_F(DriverContract, SiblingHandlesSeeTheirChannelsFramesOnlyWithEchoAndMarked) {
    Handle writer(0);
    Handle echoed(0, kNoInit, true);
    Handle silent(0, kNoInit, false);
    Handle other(1);
    ASSERT_EQ(writer.write(0x0CF00400, {1, 2, 3}), TRELIX_OK);
    ASSERT_EQ(writer.write(0x0CF00401, {4}), TRELIX_OK);
    Frame first = echoed.read();
    Frame second = echoed.read();
    EXPECT_EQ(first.id, 0x0CF00400);
    EXPECT_EQ(first.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(first.flags, TRELIX_MSG_EXT | TRELIX_MSG_LOCAL_TXECHO);
    EXPECT_EQ(second.id, 0x0CF00401);
    // Another node's frames reach the sibling unmarked; the silent one got nothing of its own channel's.
    ASSERT_EQ(other.write(0x0CF00402, {5}), TRELIX_OK);
    Frame marker = silent.read();
    EXPECT_EQ(marker.id, 0x0CF00402);
    EXPECT_EQ(marker.flags, std::uint32_t{TRELIX_MSG_EXT});
    // echoed receives other's frame after its two echoes, and without the echo mark.
    EXPECT_EQ(echoed.read().flags, std::uint32_t{TRELIX_MSG_EXT});
}

// acked enables acknowledgements, so its own write comes back as a frame flagged TRELIX_MSG_TXACK.
// Frames from plain reach acked as ordinary receptions, and listener on channel 2 sees both writes
// in bus order.
TEST_F(DriverContract, AWriterSeesItsOwnFramesOnlyWithAcknowledgementsOn) {
    Handle acked(0, kNoInit, false, true);
    Handle plain(1);
    Handle listener(2);
    ASSERT_EQ(acked.write(0x18EAFF00, {0x00, 0xEE, 0x00}), TRELIX_OK);
    Frame ack = acked.read();
    EXPECT_EQ(ack.id, 0x18EAFF00);
    EXPECT_EQ(ack.data, (Bytes{0x00, 0xEE, 0x00}));
    EXPECT_EQ(ack.flags, std::uint32_t{TRELIX_MSG_EXT | TRELIX_MSG_TXACK});

    ASSERT_EQ(plain.write(0x100, {1}, TRELIX_MSG_STD), TRELIX_OK);
    EXPECT_EQ(acked.read().id, 0x100);  // the other node's frame, received
    EXPECT_EQ(listener.read().id, 0x18EAFF00);
    EXPECT_EQ(listener.read().id, 0x100);
    EXPECT_EQ(plain.read().id, 0x18EAFF00);  // the first node's frame, received
    std::int32_t status = 0;
    // plain wrote 0x100 without acknowledgements. Once acked's frame has been read, a 200 ms read
    // must time out instead of returning plain's own frame.
    plain.read(status, 200);
    EXPECT_EQ(status, TRELIX_ERR_NOMSG) << "the writer got its own frame back without acknowledgements";
}

TEST_F(DriverContract, WriteSyncAndWriteWaitReturnOnceFramesAreSent) {
    Handle writer(0);
    Handle node(1);
    for (std::uint8_t i = 0; i < 20; ++i) ASSERT_EQ(writer.write(0x18FF0000 + i, {i}), TRELIX_OK);
    // Twenty queued writes must all be sent by the time canWriteSync returns OK, and canWriteWait
    // must return only after its single frame is sent.
    EXPECT_EQ(driver().canWriteSync(writer.number(), kWaitMs), TRELIX_OK);
    const Bytes data{9, 9};
    EXPECT_EQ(driver().canWriteWait(writer.number(), 0x18FF00AA, data.data(), 2, TRELIX_MSG_EXT, kWaitMs),
              TRELIX_OK);
    // Reading all 21 frames, each within kWaitMs, confirms that they really reached the bus.
    for (int i = 0; i < 21; ++i) node.read();
}

TEST_F(DriverContract, AReadWithNothingToReadTimesOut) {
    Handle reader(1);
    auto start = std::chrono::steady_clock::now();
    std::int32_t status = 0;
    reader.read(status, 100);
    EXPECT_EQ(status, TRELIX_ERR_NOMSG);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The read must last about its 100 ms timeout: 90 ms allows for coarse timers, and under 5 s
    // catches a driver that waits far longer.
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(DriverContract, FrameTimesAndTheTimerShareOneClock) {
    Handle writer(0);
    Handle reader(1);
    // before, the frame time and after all come from the reader's handle, so they can be compared.
    // The 20 ms sleeps on both sides of the frame make each gap at least 10 ticks.
    const std::uint32_t before = reader.timer();
    std::this_thread::sleep_for(20ms);  // a visible gap in millisecond ticks, not a synchronisation
    ASSERT_EQ(writer.write(0x18FEF100, {1}), TRELIX_OK);
    Frame frame = reader.read();
    std::this_thread::sleep_for(20ms);
    const std::uint32_t after = reader.timer();
    // Differences in 32-bit ticks of one millisecond, robust to wrapping.
    EXPECT_GE(static_cast<std::uint32_t>(frame.time - before), 10u);
    EXPECT_GE(static_cast<std::uint32_t>(after - frame.time), 10u);
    // The whole span is about 40 ms plus the read, so it must stay well below 60000 ticks.
    EXPECT_LT(static_cast<std::uint32_t>(after - before), 60000u);
}

struct Refused {
    const char* name;
    std::int32_t id;
    std::uint32_t length;
    std::uint32_t flags;
};

TEST_F(DriverContract, MalformedFramesAreRefusedWithAText) {
    Handle writer(0);
    Handle node(1);
    // Each case writes from the same zero-filled 64-byte buffer, so only the identifier, length
    // and flags make it malformed. Each must fail with TRELIX_ERR_PARAM and a non-empty text.
    const Refused cases[] = {
        {"standard identifier beyond 11 bits", 0x800, 1, TRELIX_MSG_STD},
        {"extended identifier beyond 29 bits", 0x20000000, 1, TRELIX_MSG_EXT},
        {"negative identifier", -1, 1, TRELIX_MSG_EXT},
        {"both standard and extended", 0x100, 1, TRELIX_MSG_STD | TRELIX_MSG_EXT},
        {"nine bytes", 0x100, 9, TRELIX_MSG_EXT},
    };
    const std::uint8_t data[64] = {};
    for (const Refused& c : cases) {
        std::int32_t status = driver().canWrite(writer.number(), c.id, data, c.length, c.flags);
        EXPECT_EQ(status, TRELIX_ERR_PARAM) << c.name;
        EXPECT_FALSE(text_of(status).empty()) << c.name;
    }
    // None of them reached the bus.
    ASSERT_EQ(writer.write(0x321, {7}), TRELIX_OK);
    // The first frame node reads must be this valid one, which shows that none of the refused
    // writes was sent.
    EXPECT_EQ(node.read().id, 0x321);
}

TEST_F(DriverContract, OffBusAndClosedHandlesFailWithTexts) {
    // A handle opened without going on bus: writing fails with TRELIX_ERR_OFFBUS at once, and
    // reading fails the same way within its 10 ms.
    Handle off(0, kNoInit, false, false, false);
    std::int32_t status = off.write(0x100, {1});
    EXPECT_EQ(status, TRELIX_ERR_OFFBUS);
    EXPECT_FALSE(text_of(status).empty());
    off.read(status, 10);
    EXPECT_EQ(status, TRELIX_ERR_OFFBUS);

    // Opened and closed directly rather than through Handle, so its number is stale when canBusOn
    // is called.
    std::int32_t closed = driver().canOpenChannel(0, kNoInit);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(driver().canClose(closed), TRELIX_OK);
    status = driver().canBusOn(closed);
    EXPECT_EQ(status, TRELIX_ERR_INVHANDLE);
    EXPECT_FALSE(text_of(status).empty());
    // text starts non-empty, so the check below shows that canGetErrorText clears the buffer even
    // when it rejects the unknown status.
    char text[16] = {'x'};
    EXPECT_NE(driver().canGetErrorText(123456, text, sizeof text), TRELIX_OK);
    EXPECT_EQ(text[0], '\0');
}

TEST_F(DriverContract, BusOffReleasesAReaderThatWaitsWithoutLimit) {
    Handle reader(1);
    // Starts at 1, which is not TRELIX_ERR_OFFBUS, so a result that was never stored fails the
    // final check.
    std::atomic<std::int32_t> status{1};
    std::thread waiting([&] {
        std::int32_t result = 0;
        reader.read(result, TRELIX_INFINITE_TIMEOUT);
        status = result;
    });
    std::this_thread::sleep_for(100ms);  // lets the reader start waiting; the test holds either way
    // Taking the channel off bus from this thread must end the other thread's wait with
    // TRELIX_ERR_OFFBUS.
    ASSERT_EQ(driver().canBusOff(reader.number()), TRELIX_OK);
    waiting.join();
    EXPECT_EQ(status.load(), TRELIX_ERR_OFFBUS);
}

TEST_F(DriverContract, BusParametersNeedInitAccessWhichOneHandleHolds) {
    Handle holder(0, kInit, false, false, false);
    ASSERT_GE(holder.number(), 0) << text_of(holder.number());
    // While holder lives, a second request for init access on channel 0 must fail with
    // TRELIX_ERR_NOACCESS.
    std::int32_t second = driver().canOpenChannel(0, kInit);
    EXPECT_EQ(second, TRELIX_ERR_NOACCESS);
    EXPECT_FALSE(text_of(second).empty());
    Handle without(0, kNoInit, false, false, false);
    // The holder may set a first bus parameter of -3, while the handle without access is refused
    // with a text. -10 is refused as a bad parameter even for the holder.
    EXPECT_EQ(driver().canSetBusParams(holder.number(), -3, 0, 0, 0, 0, 0), TRELIX_OK);
    std::int32_t status = driver().canSetBusParams(without.number(), -3, 0, 0, 0, 0, 0);
    EXPECT_EQ(status, TRELIX_ERR_NOACCESS);
    EXPECT_FALSE(text_of(status).empty());
    EXPECT_EQ(driver().canSetBusParams(holder.number(), -10, 0, 0, 0, 0, 0), TRELIX_ERR_PARAM);
    // A handle of another channel takes that channel's init access.
    Handle elsewhere(1, kInit, false, false, false);
    // Init access is per channel, so holder on channel 0 does not block this open on channel 1.
    EXPECT_GE(elsewhere.number(), 0);
}

TEST_F(DriverContract, ChannelDataAnswersTheItemsChannelCreationAsksFor) {
    // number starts at 99, so the later check shows that the call wrote channel 1's number. Serial
    // and article numbers only have to be answered.
    std::uint32_t number = 99;
    std::uint64_t serial = 0;
    std::uint64_t article = 0;
    EXPECT_EQ(driver().canGetChannelData(1, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD, &number, 4), TRELIX_OK);
    EXPECT_EQ(driver().canGetChannelData(1, TRELIX_CHANNELDATA_CARD_SERIAL_NO, &serial, 8), TRELIX_OK);
    EXPECT_EQ(driver().canGetChannelData(1, TRELIX_CHANNELDATA_CARD_UPC_NO, &article, 8), TRELIX_OK);
    EXPECT_EQ(number, 1u);
    // Channel 1000 must not exist, and opening it fails with TRELIX_ERR_NOTFOUND and a text.
    std::int32_t missing = driver().canOpenChannel(1000, kAccept);
    EXPECT_EQ(missing, TRELIX_ERR_NOTFOUND);
    EXPECT_FALSE(text_of(missing).empty());
}

}  // namespace
