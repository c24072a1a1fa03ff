// Opening, init access, I/O controls, channel data, error texts and the functions nembra loads but does
// not call.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_fixture.h"
#include "library_loader.h"
#include "outside_mapping.h"

namespace vd_test {
namespace {

// Expands the driver function list macro into one name string per entry, so the export checks
// follow the list.
const std::vector<std::string> kDriverFunctions = {
#define TRELIX_NAME(result, name, parameters) #name,
    TRELIX_DRIVER_FUNCTIONS(TRELIX_NAME)
#undef TRELIX_NAME
};

TEST(DriverLibrary, ExportsEveryDriverFunction) {
    // An empty optional fails the test before the list is compared; an empty list means no
    // function is missing.
    auto missing = missing_exports(executable_folder() + TRELIX_VIRTUAL_FILE_NAME, kDriverFunctions);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, std::vector<std::string>{});
}

TEST(DriverLibrary, TestVariantLacksOnlyTheTimerFunction) {
    auto missing =
        missing_exports(executable_folder() + "no_timer/" + TRELIX_VIRTUAL_FILE_NAME, kDriverFunctions);
    ASSERT_TRUE(missing.has_value());
    // The library under no_timer/ must lack vxReadTimer and nothing else.
    EXPECT_EQ(*missing, std::vector<std::string>{"vxReadTimer"});
}

struct RefusedOpen {
    int32_t channel;
    int32_t flags;
    int32_t status;
};

TEST(OpenChannel, RefusesWhatIsNoVirtualChannel) {
    // The first two rows lack TRELIX_OPEN_ACCEPT_VIRTUAL, so even channel 0 is not found; -1 and 8
    // lie outside the eight channels 0 to 7.
    const RefusedOpen cases[] = {
        {0, TRELIX_OPEN_REQUIRE_INIT_ACCESS, TRELIX_ERR_NOTFOUND},  // virtual channels need 0x20
        {0, TRELIX_OPEN_NO_INIT_ACCESS, TRELIX_ERR_NOTFOUND},
        {-1, kInit, TRELIX_ERR_NOTFOUND},
        {8, kNoInit, TRELIX_ERR_NOTFOUND},
        {0, kInit | TRELIX_OPEN_NO_INIT_ACCESS, TRELIX_ERR_PARAM},  // asks for init access and refuses it
    };
    for (const RefusedOpen& refused : cases) {
        // When the open fails, the Handle holds the status itself, so get() compares directly with
        // the expected error.
        Handle handle(refused.channel, refused.flags);
        EXPECT_EQ(handle.get(), refused.status)
            << "channel " << refused.channel << " flags " << refused.flags;
    }
}

TEST(OpenChannel, InitAccessIsHeldByOneHandleOfAChannel) {
    Handle first(0, kInit);
    ASSERT_GE(first.get(), 0);
    // The temporary's open fails, so it closes nothing when it is destroyed at the end of the
    // statement.
    EXPECT_EQ(Handle(0, kInit).get(), TRELIX_ERR_NOACCESS);
    // Init access is exclusive, but a no-init handle of the same channel and an init handle of
    // another channel still open.
    Handle without(0, kNoInit);
    ASSERT_GE(without.get(), 0);
    Handle other_channel(1, kInit);
    EXPECT_GE(other_channel.get(), 0);

    // Only the init holder may set bus parameters or output control.
    EXPECT_EQ(canSetBusParams(without, -2, 0, 0, 0, 0, 0), TRELIX_ERR_NOACCESS);
    EXPECT_EQ(canSetBusParams(first, -2, 0, 0, 0, 0, 0), TRELIX_OK);
    EXPECT_EQ(canSetBusOutputControl(without, 1), TRELIX_ERR_NOACCESS);

    first.close();
    Handle next(0, kInit);
    // Closing the holder frees init access for the next open.
    EXPECT_GE(next.get(), 0);
}

TEST(OpenChannel, BitRateLastsWhileAnyHandleHasTheChannelOpen) {
    trelix_bus_params_tq timing{};
    {
        Handle setter(3, kInit);
        Handle keeper(3, kNoInit);
        ASSERT_EQ(canSetBusParams(setter, -2, 0, 0, 0, 0, 0), TRELIX_OK);
        // keeper stays open after the setter closes, so the bit rate must survive.
        setter.close();
        ASSERT_EQ(canGetBusParamsTq(keeper, &timing), TRELIX_OK);
        // 500 kbit/s: 16 quanta of 1/(80 MHz / 10).
        EXPECT_EQ(timing.tq, 16);
        EXPECT_EQ(timing.prescaler, 10);
    }
    Handle fresh(3, kInit);
    ASSERT_EQ(canGetBusParamsTq(fresh, &timing), TRELIX_OK);
    // Once both handles are gone, a new open finds no bit rate set, and tq reads 0.
    EXPECT_EQ(timing.tq, 0) << "the bit rate outlived the channel's last handle";
}

TEST(OpenChannel, BusParamsRefuseBadValues) {
    Handle handle(0, kInit);
    // Both sides of the accepted range are probed: -10 and 1000001 fail, -9 and 250000 pass, and 0
    // fails too.
    for (int32_t freq : {0, -10, 1000001})
        EXPECT_EQ(canSetBusParams(handle, freq, 0, 0, 0, 0, 0), TRELIX_ERR_PARAM);
    for (int32_t freq : {-1, -9, 250000}) EXPECT_EQ(canSetBusParams(handle, freq, 0, 0, 0, 0, 0), TRELIX_OK);
    trelix_bus_params_tq bad{16, 6, 4, 1, 4, 10};  // 1 + 4 + 6 + 4 != 16
    EXPECT_EQ(canSetBusParamsTq(handle, bad), TRELIX_ERR_PARAM);
    // With the last segment changed, 1 + 4 + 6 + 5 = 16 balances, and the stored timing must read
    // back byte for byte.
    trelix_bus_params_tq good{16, 6, 4, 1, 5, 10};
    EXPECT_EQ(canSetBusParamsTq(handle, good), TRELIX_OK);
    trelix_bus_params_tq read{};
    ASSERT_EQ(canGetBusParamsTq(handle, &read), TRELIX_OK);
    EXPECT_EQ(std::memcmp(&read, &good, sizeof read), 0);
}

TEST(IoCtl, RefusesUnknownCodesAndBadArguments) {
    Handle handle(0);
    uint32_t value = 1;
    // Code 7 is unknown; an 8-byte size or a null value is a bad argument; timer scale 0 is
    // refused; and handle 1000 is not open.
    EXPECT_EQ(canIoCtl(handle, 7, &value, 4), TRELIX_ERR_UNSUPPORTED);
    EXPECT_EQ(canIoCtl(handle, TRELIX_IOCTL_SET_TXACK, &value, 8), TRELIX_ERR_PARAM);
    EXPECT_EQ(canIoCtl(handle, TRELIX_IOCTL_SET_TXACK, nullptr, 4), TRELIX_ERR_PARAM);
    EXPECT_EQ(set_ioctl(handle, TRELIX_IOCTL_SET_TIMER_SCALE, 0), TRELIX_ERR_PARAM);
    EXPECT_EQ(canIoCtl(1000, TRELIX_IOCTL_SET_TXACK, &value, 4), TRELIX_ERR_INVHANDLE);
    // Each supported code accepts the value 1.
    for (uint32_t code :
         {TRELIX_IOCTL_SET_TIMER_SCALE, TRELIX_IOCTL_SET_LOCAL_TXECHO, TRELIX_IOCTL_SET_TXACK})
        EXPECT_EQ(set_ioctl(handle, code, 1), TRELIX_OK) << code;
}

TEST(ChannelData, IdentifiesEachChannelOfTheCard) {
    uint64_t serial0 = 0, article0 = 0;
    // All eight channels report their own index, plus a nonzero serial and article number that
    // every channel shares, as channels of one card.
    for (int32_t channel = 0; channel < 8; ++channel) {
        uint32_t number = 99;
        uint64_t serial = 0, article = 0;
        ASSERT_EQ(canGetChannelData(channel, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD, &number, 4), TRELIX_OK);
        ASSERT_EQ(canGetChannelData(channel, TRELIX_CHANNELDATA_CARD_SERIAL_NO, &serial, 8), TRELIX_OK);
        ASSERT_EQ(canGetChannelData(channel, TRELIX_CHANNELDATA_CARD_UPC_NO, &article, 8), TRELIX_OK);
        EXPECT_EQ(number, static_cast<uint32_t>(channel));
        EXPECT_NE(serial, 0u);
        EXPECT_NE(article, 0u);
        if (channel == 0) serial0 = serial, article0 = article;
        EXPECT_EQ(serial, serial0);
        EXPECT_EQ(article, article0);
    }
    uint64_t buffer = 0;
    // The channel number needs exactly 4 bytes and the 64-bit items need exactly 8; unknown items
    // are unsupported and channel 8 does not exist.
    EXPECT_EQ(canGetChannelData(0, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD, &buffer, 8), TRELIX_ERR_PARAM);
    EXPECT_EQ(canGetChannelData(0, TRELIX_CHANNELDATA_CARD_SERIAL_NO, &buffer, 4), TRELIX_ERR_PARAM);
    EXPECT_EQ(canGetChannelData(0, 12345, &buffer, 8), TRELIX_ERR_UNSUPPORTED);
    EXPECT_EQ(canGetChannelData(8, TRELIX_CHANNELDATA_CARD_SERIAL_NO, &buffer, 8), TRELIX_ERR_NOTFOUND);
    EXPECT_EQ(canGetChannelData(0, TRELIX_CHANNELDATA_CARD_SERIAL_NO, nullptr, 8), TRELIX_ERR_PARAM);
}

TEST(ErrorText, DescribesEveryStatusTheDriverReturns) {
    const int32_t statuses[] = {TRELIX_OK,
                                TRELIX_ERR_PARAM,
                                TRELIX_ERR_NOMSG,
                                TRELIX_ERR_NOTFOUND,
                                TRELIX_ERR_NOHANDLES,
                                TRELIX_ERR_TIMEOUT,
                                TRELIX_ERR_UNSUPPORTED,
                                TRELIX_ERR_INVHANDLE,
                                TRELIX_ERR_DRIVER,
                                TRELIX_ERR_NOACCESS,
                                TRELIX_ERR_TXBUFOFL,
                                TRELIX_ERR_OFFBUS,
                                TRELIX_ERR_OVERRUN,
                                TRELIX_ERR_CONFIG,
                                TRELIX_ERR_PARAMS_ALREADY_SET};
    for (int32_t status : statuses) {
        char text[1024];
        // Filling the buffer with 'x' first means strlen passes only if the driver wrote a
        // terminator; more than three characters counts as a description.
        std::memset(text, 'x', sizeof text);
        ASSERT_EQ(canGetErrorText(status, text, sizeof text), TRELIX_OK) << status;
        EXPECT_GT(std::strlen(text), 3u) << status;
    }
    char text[1024] = "untouched";
    // An unknown status and a null buffer must both fail.
    EXPECT_NE(canGetErrorText(-999, text, sizeof text), TRELIX_OK);
    EXPECT_NE(canGetErrorText(TRELIX_OK, nullptr, 10), TRELIX_OK);

    char small[5];
    // A 5-byte buffer gets 4 characters plus the terminator, so the text is cut, not overrun.
    ASSERT_EQ(canGetErrorText(TRELIX_ERR_TIMEOUT, small, sizeof small), TRELIX_OK);
    EXPECT_EQ(std::strlen(small), 4u) << "a short buffer gets a cut, terminated text";
}

TEST(Library, AnswersTheFunctionsNembraNeverCalls) {
    int32_t count = 0;
    // Both counting calls must report the eight channels, and the version must be positive.
    EXPECT_EQ(canGetNumberOfChannels(&count), TRELIX_OK);
    EXPECT_EQ(count, 8);
    count = 0;
    EXPECT_EQ(canEnumHardwareEx(&count), TRELIX_OK);
    EXPECT_EQ(count, 8);
    EXPECT_GT(canGetVersionEx(0), 0);

    Handle handle(4, kInit);
    uint32_t driver_type = 0;
    // The init holder sets output control to 4, and it reads back unchanged.
    EXPECT_EQ(canSetBusOutputControl(handle, 4), TRELIX_OK);
    EXPECT_EQ(canGetBusOutputControl(handle, &driver_type), TRELIX_OK);
    EXPECT_EQ(driver_type, 4u);

    // The counters start at 9, so a zero sum shows the driver wrote all three.
    uint32_t status = 0, tx = 9, rx = 9, overruns = 9;
    EXPECT_EQ(canReadStatus(handle, &status), TRELIX_OK);
    // Before bus-on the status carries the bus-off bit; after it, error active is set and bus-off
    // is clear.
    EXPECT_EQ(status & TRELIX_STAT_BUS_OFF, TRELIX_STAT_BUS_OFF);
    ASSERT_EQ(canBusOn(handle), TRELIX_OK);
    EXPECT_EQ(canReadStatus(handle, &status), TRELIX_OK);
    EXPECT_EQ(status & (TRELIX_STAT_BUS_OFF | TRELIX_STAT_ERROR_ACTIVE), TRELIX_STAT_ERROR_ACTIVE);
    EXPECT_EQ(canReadErrorCounters(handle, &tx, &rx, &overruns), TRELIX_OK);
    EXPECT_EQ(tx + rx + overruns, 0u);
}

TEST(Library, UnloadClosesTheProcessHandles) {
    int32_t handle = canOpenChannel(5, kInit);
    ASSERT_GE(handle, 0);
    // canUnloadLibrary closes the handle left open here, which invalidates its number and gives
    // back init access on channel 5.
    EXPECT_EQ(canUnloadLibrary(), TRELIX_OK);
    EXPECT_EQ(canBusOn(handle), TRELIX_ERR_INVHANDLE);
    Handle again(5, kInit);
    EXPECT_GE(again.get(), 0) << "init access was not given back";
}

TEST(Namespace, SharedMemoryGoesWithTheLastHandle) {
    std::string name = fresh_namespace("cleanup");
    ScopedEnv use(nembra::test::kBusNamespaceVariable, name);
    // The call returns 1 while a handle of the process holds the namespace, 0 once the last one
    // closes, and a parameter error for "bad name!".
    EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 0);
    {
        Handle first(0);
        ASSERT_GE(first.get(), 0);
        EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 1);
        {
            Handle second(1);
            ASSERT_GE(second.get(), 0);
        }
        // Closing the second handle leaves the namespace in place while first is still open.
        EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 1);
    }
    EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 0);
    EXPECT_EQ(trelixVirtualNamespaceExists("bad name!"), TRELIX_ERR_PARAM);
}

// The last handle leaves while another process maps the namespace for a moment (it is opening a handle or
// leaving too): the next open finds a namespace it can use, whether the system made a fresh one or kept this
// one for the other process.
TEST(Namespace, OpensAgainWhenTheLastHandleLeftWhileAnotherProcessMappedIt) {
    std::string name = fresh_namespace("mapped");
    ScopedEnv use(nembra::test::kBusNamespaceVariable, name);
    {
        Handle last(0);
        ASSERT_GE(last.get(), 0);
        // The outside mapping is held while last closes, which creates the overlap the test is
        // about.
        auto mapped = OutsideMapping::open(name);
        ASSERT_TRUE(mapped) << "cannot map " << region_name(name);
        last.close();

        // Opens after that close must give a working bus, whichever region the system provides.
        Handle sender(0), receiver(1);
        ASSERT_GE(sender.get(), 0);
        ASSERT_GE(receiver.get(), 0);
        ASSERT_EQ(canBusOn(sender), TRELIX_OK);
        ASSERT_EQ(canBusOn(receiver), TRELIX_OK);
        ASSERT_EQ(write_frame(sender, 0x123, {4, 5, 6}), TRELIX_OK);
        const Received frame = read_frame(receiver, 5000);
        EXPECT_EQ(frame.status, TRELIX_OK);
        EXPECT_EQ(frame.id, 0x123);
        EXPECT_EQ(frame.data, (std::vector<uint8_t>{4, 5, 6}));
    }
    // Once the handles and the outside mapping are gone, the namespace no longer exists.
    EXPECT_EQ(trelixVirtualNamespaceExists(name.c_str()), 0);
}

TEST(Namespace, InvalidSettingsAreRefusedAtOpen) {
    {
        ScopedEnv use(nembra::test::kBusNamespaceVariable, "spaces are not allowed");
        EXPECT_EQ(Handle(0).get(), TRELIX_ERR_CONFIG);
    }
    // Overlapping buses, a channel past 7, a non-number and a reversed range each fail at open
    // with a config error, just as the namespace with spaces does.
    for (const char* buses : {"0-3;3-7", "0,9", "x", "4-2"}) {
        ScopedEnv use(nembra::test::kBusNamespaceVariable, fresh_namespace("buses"));
        ScopedEnv split("TRELIX_VIRTUAL_BUSES", buses);
        EXPECT_EQ(Handle(0).get(), TRELIX_ERR_CONFIG) << buses;
    }
}

}  // namespace
}  // namespace vd_test
