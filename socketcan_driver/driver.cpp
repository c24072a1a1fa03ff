// The driver functions on SocketCAN: each channel number stands for a CAN network interface, each handle
// is a CAN_RAW socket on it while on bus.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "driver_abi/driver_functions.h"
#include "handle.h"
#include "link.h"
#include "statuses.h"

// The driver functions leave the library; nothing else does.
#define TRELIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace trelix_socketcan {
namespace {

// Handle numbers are indexes into the handle table, so valid handles run from 0 to 255 and a 257th
// concurrent open fails with TRELIX_ERR_NOHANDLES.
constexpr int kMaxHandles = 256;
// Open flag bits for asking for and declining init access; canOpenChannel rejects a flags value
// carrying both.
constexpr std::uint32_t kOpenInitAccess = 0x80;
constexpr std::uint32_t kOpenNoInitAccess = 0x100;
// Eight bits of FD mode starting at TRELIX_OPEN_FD_MODE_SHIFT; any nonzero mode is refused at
// open.
constexpr std::uint32_t kOpenFdModeMask = 0xFFu << TRELIX_OPEN_FD_MODE_SHIFT;
constexpr std::int32_t kVersion = 0x0100;

// Process-wide state. The mutex guards both fields, and slots hold shared_ptrs so a Handle fetched
// by find stays alive through a call even if canClose empties its slot meanwhile.
struct Driver {
    std::mutex mutex;
    std::optional<std::vector<std::string>> channels;  // read at initialisation and at each open
    std::array<std::shared_ptr<Handle>, kMaxHandles> handles;
};

Driver& driver() {
    static Driver* instance = new Driver;  // never destroyed: handles may be used until the process ends
    return *instance;
}

// Out-of-range numbers and empty slots both give null. The lock covers only the table read; the
// returned shared_ptr keeps the Handle usable after it is released.
std::shared_ptr<Handle> find(std::int32_t number) {
    if (number < 0 || number >= kMaxHandles) return nullptr;
    std::lock_guard lock(driver().mutex);
    return driver().handles[static_cast<std::size_t>(number)];
}

// The other on-bus handles of the channel of `handle`.
std::vector<std::shared_ptr<Handle>> siblings_of(const Handle& handle) {
    // Copied out under the lock so the caller can use the siblings without holding the mutex.
    std::vector<std::shared_ptr<Handle>> out;
    std::lock_guard lock(driver().mutex);
    for (const auto& other : driver().handles) {
        if (other && other.get() != &handle && other->channel() == handle.channel() && other->on_bus()) {
            out.push_back(other);
        }
    }
    return out;
}

// Parses the environment afresh on each call, so a changed list applies from the next call on.
// With "vcan0,can0", channel 1 gives "can0" and channel 2 sets TRELIX_ERR_NOTFOUND and returns
// nothing.
std::optional<std::string> interface_of(std::int32_t channel, std::int32_t& status) {
    auto channels = channels_from_environment();
    if (!channels) {
        status =
            fail(TRELIX_ERR_CONFIG, std::string(kChannelsVariable) +
                                        " must list interface names separated by commas, e.g. vcan0,can0");
        return std::nullopt;
    }
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels->size()) {
        status = fail(TRELIX_ERR_NOTFOUND,
                      "channel " + std::to_string(channel) + " is not listed in " + kChannelsVariable);
        return std::nullopt;
    }
    return (*channels)[static_cast<std::size_t>(channel)];
}

// A nonzero result from the library's code table wins; otherwise a positive code up to 1000000 is
// taken as bits per second. If 250000 is not a table code it becomes 250000; 0 or 2000000, not in
// the table, fail with TRELIX_ERR_PARAM.
std::int32_t bitrate_of(std::int32_t code, std::uint32_t& bitrate) {
    if (const std::int32_t rate = trelix_bit_rate_of_code(code); rate != 0) {
        bitrate = static_cast<std::uint32_t>(rate);
        return TRELIX_OK;
    }
    if (code > 0 && code <= 1000000) {
        bitrate = static_cast<std::uint32_t>(code);
        return TRELIX_OK;
    }
    return fail(TRELIX_ERR_PARAM, "bit rate code " + std::to_string(code));
}

}  // namespace
}  // namespace trelix_socketcan

using namespace trelix_socketcan;

TRELIX_EXPORT void TRELIX_CALL canInitializeLibrary(void) {
    // Replaces the cached list on every call; it is empty (nullopt) when the variable is
    // malformed.
    std::lock_guard lock(driver().mutex);
    driver().channels = channels_from_environment();
}

TRELIX_EXPORT int32_t TRELIX_CALL canUnloadLibrary(void) {
    std::array<std::shared_ptr<Handle>, kMaxHandles> closing;
    {
        std::lock_guard lock(driver().mutex);
        // Swapping out the whole table empties every slot at once, so later calls on any old
        // number report an invalid handle; the handles are then taken off bus without holding the
        // mutex.
        closing.swap(driver().handles);
    }
    for (auto& handle : closing) {
        if (handle) handle->bus_off();
    }
    return TRELIX_OK;
}

// Unknown status codes leave an empty string and return TRELIX_ERR_PARAM. Otherwise the text is
// cut to size - 1 bytes plus the terminator: size 5 with a 12-character text copies 4 characters.
TRELIX_EXPORT int32_t TRELIX_CALL canGetErrorText(int32_t status, char* text, uint32_t size) {
    if (text == nullptr || size == 0) return TRELIX_ERR_PARAM;
    if (status_text(status) == nullptr) {
        text[0] = '\0';
        return TRELIX_ERR_PARAM;
    }
    std::string out = error_text(status);
    std::size_t length = std::min<std::size_t>(out.size(), size - 1);
    std::memcpy(text, out.data(), length);
    text[length] = '\0';
    return TRELIX_OK;
}

// The item is ignored; every item reports the same version.
TRELIX_EXPORT int32_t TRELIX_CALL canGetVersionEx(uint32_t /*item*/) {
    return kVersion;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetNumberOfChannels(int32_t* count) {
    if (count == nullptr) return TRELIX_ERR_PARAM;
    // Reads the environment rather than the cached list, and leaves *count untouched when the list
    // is malformed.
    auto channels = channels_from_environment();
    if (!channels) return fail(TRELIX_ERR_CONFIG, std::string(kChannelsVariable) + " is malformed");
    *count = static_cast<int32_t>(channels->size());
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canEnumHardwareEx(int32_t* count) {
    // Refreshes the cached list before counting.
    canInitializeLibrary();
    return canGetNumberOfChannels(count);
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetChannelData(int32_t channel, int32_t item, void* buffer,
                                                    size_t size) {
    if (buffer == nullptr) return fail(TRELIX_ERR_PARAM, "no buffer");
    std::int32_t status = TRELIX_OK;
    // The channel is resolved first, so an unlisted channel fails before the item is looked at.
    auto name = interface_of(channel, status);
    if (!name) return status;
    std::uint64_t value = 0;
    std::size_t value_size = 8;
    // Each item yields 4 or 8 bytes; the rest of the buffer is zeroed. CHAN_NO_ON_CARD with size 8
    // puts the channel in the first 4 bytes and zero in the last 4.
    switch (item) {
        case TRELIX_CHANNELDATA_CHAN_NO_ON_CARD:
            value = static_cast<std::uint32_t>(channel);
            value_size = 4;
            break;
        case TRELIX_CHANNELDATA_CARD_SERIAL_NO: {
            // The interface's index: what tells two interfaces apart while they exist.
            LinkInfo link;
            if (std::int32_t found = read_link(*name, link); found != TRELIX_OK) return found;
            value = static_cast<std::uint64_t>(link.index);
            break;
        }
        case TRELIX_CHANNELDATA_CARD_UPC_NO:
            value = 0;
            break;
        default:
            return fail(TRELIX_ERR_UNSUPPORTED, "channel data item " + std::to_string(item));
    }
    // Checked after the item is chosen, because the needed size depends on it; a failed check
    // leaves the buffer untouched.
    if (size < value_size) return fail(TRELIX_ERR_PARAM, "buffer too small for the item");
    std::memset(buffer, 0, size);
    std::memcpy(buffer, &value, value_size);  // little-endian, as the caller reads it
    return TRELIX_OK;
}

// Checks run from cheap to costly: the flag conflict and FD mode, then the channel's interface and
// its kind, and only then the handle table under the lock.
TRELIX_EXPORT int32_t TRELIX_CALL canOpenChannel(int32_t channel, int32_t flags) {
    const auto bits = static_cast<std::uint32_t>(flags);
    if ((bits & kOpenInitAccess) && (bits & kOpenNoInitAccess)) {
        return fail(TRELIX_ERR_PARAM, "init access both asked for and declined");
    }
    if (bits & kOpenFdModeMask) return fail(TRELIX_ERR_UNSUPPORTED, "this driver does not do CAN FD");
    std::int32_t status = TRELIX_OK;
    auto name = interface_of(channel, status);
    if (!name) return status;
    LinkInfo link;
    if (std::int32_t found = read_link(*name, link); found != TRELIX_OK) return found;
    if (is_virtual_kind(link.kind) && !(bits & TRELIX_OPEN_ACCEPT_VIRTUAL)) {
        return fail(TRELIX_ERR_NOTFOUND,
                    *name + " is a virtual CAN interface and virtual channels were not accepted");
    }
    // An empty kind is let through, as is "can"; any other kind that is_virtual_kind does not
    // accept is refused.
    if (!link.kind.empty() && link.kind != "can" && !is_virtual_kind(link.kind)) {
        return fail(TRELIX_ERR_NOTFOUND, *name + " is no CAN interface (its kind is " + link.kind + ")");
    }

    // Held from the holder scan until the slot is filled, so two concurrent opens of one channel
    // cannot both gain init access.
    std::lock_guard lock(driver().mutex);
    bool holder_exists = false;
    for (const auto& other : driver().handles) {
        if (other && other->channel() == channel && other->init_access()) holder_exists = true;
    }
    if ((bits & kOpenInitAccess) && holder_exists) {
        return fail(TRELIX_ERR_NOACCESS, "another handle holds init access to " + *name);
    }
    // Init access is granted only when not declined and no other handle on the channel holds it.
    // So without either access flag, a second open of a channel succeeds without init access
    // rather than failing.
    const bool init_access = !(bits & kOpenNoInitAccess) && !holder_exists;
    // The lowest free slot is taken, so a closed handle's number may come back from a later open.
    for (int number = 0; number < kMaxHandles; ++number) {
        auto& slot = driver().handles[static_cast<std::size_t>(number)];
        if (!slot) {
            slot = std::make_shared<Handle>(number, channel, *name, init_access);
            return number;
        }
    }
    return fail(TRELIX_ERR_NOHANDLES, "all " + std::to_string(kMaxHandles) + " handles are open");
}

TRELIX_EXPORT int32_t TRELIX_CALL canClose(int32_t handle) {
    std::shared_ptr<Handle> closing;
    {
        // Range check and swap share the lock, so of two closes of one number only the first finds
        // a Handle; the second gets TRELIX_ERR_INVHANDLE.
        std::lock_guard lock(driver().mutex);
        if (handle < 0 || handle >= kMaxHandles) return fail(TRELIX_ERR_INVHANDLE);
        closing.swap(driver().handles[static_cast<std::size_t>(handle)]);
    }
    if (!closing) return fail(TRELIX_ERR_INVHANDLE);
    // Runs outside the lock; a caller still holding the Handle from find keeps the object alive
    // until it is done.
    closing->bus_off();
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canIoCtl(int32_t handle, uint32_t code, void* buffer, uint32_t size) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    // Every supported code takes exactly 4 bytes; memcpy reads them whatever the buffer's
    // alignment, and for the echo and ack controls any nonzero value means on.
    if (buffer == nullptr || size != 4) return fail(TRELIX_ERR_PARAM, "I/O controls take a 32-bit value");
    std::uint32_t value;
    std::memcpy(&value, buffer, 4);
    switch (code) {
        case TRELIX_IOCTL_SET_TIMER_SCALE:
            return found->set_timer_scale(value);
        case TRELIX_IOCTL_SET_LOCAL_TXECHO:
            return found->set_local_echo(value != 0);
        case TRELIX_IOCTL_SET_TXACK:
            return found->set_tx_ack(value != 0);
        default:
            return fail(TRELIX_ERR_UNSUPPORTED, "I/O control code " + std::to_string(code));
    }
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusOutputControl(int32_t handle, uint32_t /*driver_type*/) {
    // The handle is checked first so a bad handle reports TRELIX_ERR_INVHANDLE rather than
    // TRELIX_ERR_UNSUPPORTED; the functions below keep this order too.
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    return fail(TRELIX_ERR_UNSUPPORTED, "set the interface's control mode with ip link instead");
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetBusOutputControl(int32_t handle, uint32_t* driver_type) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    if (driver_type == nullptr) return fail(TRELIX_ERR_PARAM);
    *driver_type = 4;  // normal
    return TRELIX_OK;
}

// Only freq is used; the timing arguments after it are ignored. The order is handle, rate, init
// access, then the link's current state.
TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParams(int32_t handle, int32_t freq, uint32_t, uint32_t, uint32_t,
                                                  uint32_t, uint32_t) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    std::uint32_t bitrate = 0;
    if (std::int32_t status = bitrate_of(freq, bitrate); status != TRELIX_OK) return status;
    if (!found->init_access()) {
        return fail(TRELIX_ERR_NOACCESS,
                    "the handle was opened without init access to " + found->interface_name());
    }
    LinkInfo link;
    if (std::int32_t status = read_link(found->interface_name(), link); status != TRELIX_OK) return status;
    // Returning early here means the link is never taken down needlessly.
    if (is_virtual_kind(link.kind) || link.bitrate == bitrate) return TRELIX_OK;  // virtual: any rate will do
    // A non-virtual interface whose kind is not "can" has no bit timing to set this way.
    if (link.kind != "can") {
        return fail(TRELIX_ERR_UNSUPPORTED,
                    "the bit rate of " + found->interface_name() + " cannot be set through netlink");
    }
    // The bit timing of a CAN interface changes only while it is down.
    if (link.up) {
        if (std::int32_t status = set_link_up(found->interface_name(), link.index, false);
            status != TRELIX_OK) {
            return status;
        }
    }
    std::int32_t status = set_link_bitrate(found->interface_name(), link.index, bitrate);
    // The interface is brought back up even when setting the rate failed, so it is not left down;
    // the first failure is the one reported.
    if (link.up) {
        std::int32_t up = set_link_up(found->interface_name(), link.index, true);
        if (status == TRELIX_OK) status = up;
    }
    return status;
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsFd(int32_t handle, int32_t, uint32_t, uint32_t, uint32_t) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    return fail(TRELIX_ERR_UNSUPPORTED, "this driver does not do CAN FD");
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsTq(int32_t handle, trelix_bus_params_tq) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    return fail(TRELIX_ERR_UNSUPPORTED, "bit timing in time quanta is set with ip link");
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsFdTq(int32_t handle, trelix_bus_params_tq,
                                                      trelix_bus_params_tq) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    return fail(TRELIX_ERR_UNSUPPORTED, "this driver does not do CAN FD");
}

// A null pointer is reported before the refusal, so the caller's own error comes first.
TRELIX_EXPORT int32_t TRELIX_CALL canGetBusParamsTq(int32_t handle, trelix_bus_params_tq* params) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    if (params == nullptr) return fail(TRELIX_ERR_PARAM);
    return fail(TRELIX_ERR_UNSUPPORTED, "read the bit timing with ip -details link show");
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetBusParamsFdTq(int32_t handle, trelix_bus_params_tq* arbitration,
                                                      trelix_bus_params_tq* data) {
    if (!find(handle)) return fail(TRELIX_ERR_INVHANDLE);
    if (arbitration == nullptr || data == nullptr) return fail(TRELIX_ERR_PARAM);
    return fail(TRELIX_ERR_UNSUPPORTED, "this driver does not do CAN FD");
}

TRELIX_EXPORT int32_t TRELIX_CALL canBusOn(int32_t handle) {
    auto found = find(handle);
    // The Handle does the work; only the handle number is checked here.
    return found ? found->bus_on() : fail(TRELIX_ERR_INVHANDLE);
}

TRELIX_EXPORT int32_t TRELIX_CALL canBusOff(int32_t handle) {
    auto found = find(handle);
    return found ? found->bus_off() : fail(TRELIX_ERR_INVHANDLE);
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadStatus(int32_t handle, uint32_t* flags) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    if (flags == nullptr) return fail(TRELIX_ERR_PARAM);
    return found->status_flags(*flags);
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadErrorCounters(int32_t handle, uint32_t* tx_errors,
                                                       uint32_t* rx_errors, uint32_t* overruns) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    if (tx_errors == nullptr || rx_errors == nullptr || overruns == nullptr) return fail(TRELIX_ERR_PARAM);
    return found->error_counters(*tx_errors, *rx_errors, *overruns);
}

TRELIX_EXPORT int32_t TRELIX_CALL canWrite(int32_t handle, int32_t id, const void* data, uint32_t length,
                                           uint32_t flags) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    // Only the sign is checked here; identifier range and frame kind are left to the flags and to
    // Handle::write.
    if (id < 0) return fail(TRELIX_ERR_PARAM, "a negative identifier");
    if (length > 8) return fail(TRELIX_ERR_PARAM, "more than 8 data bytes in a classic CAN frame");
    if (data == nullptr && length > 0) return fail(TRELIX_ERR_PARAM, "no data");
    Frame frame;
    frame.id = static_cast<std::uint32_t>(id);
    frame.length = static_cast<std::uint8_t>(length);
    if (length > 0) std::memcpy(frame.data, data, length);
    frame.flags = flags;
    // The channel's other on-bus handles are gathered under the lock and passed along with the
    // frame.
    return found->write(frame, siblings_of(*found));
}

TRELIX_EXPORT int32_t TRELIX_CALL canWriteSync(int32_t handle, uint32_t timeout_ms) {
    auto found = find(handle);
    return found ? found->write_sync(timeout_ms) : fail(TRELIX_ERR_INVHANDLE);
}

TRELIX_EXPORT int32_t TRELIX_CALL canWriteWait(int32_t handle, int32_t id, const void* data, uint32_t length,
                                               uint32_t flags, uint32_t timeout_ms) {
    // Waits for the send only after the frame was accepted; otherwise the write's status is
    // returned.
    std::int32_t status = canWrite(handle, id, data, length, flags);
    return status == TRELIX_OK ? canWriteSync(handle, timeout_ms) : status;
}

namespace {

// Shared by canRead, which passes a zero timeout, and canReadWait. The outputs are written only on
// success; data receives exactly frame.length bytes, and time is optional.
int32_t read_frame(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags, uint32_t* time,
                   uint32_t timeout_ms) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    if (id == nullptr || data == nullptr || length == nullptr || flags == nullptr) {
        return fail(TRELIX_ERR_PARAM, "a null pointer for the frame");
    }
    Frame frame;
    std::int32_t status = found->read(frame, timeout_ms);
    if (status != TRELIX_OK) return status;
    *id = static_cast<int32_t>(frame.id);
    std::memcpy(data, frame.data, frame.length);
    *length = frame.length;
    *flags = frame.flags;
    if (time != nullptr) *time = frame.time;
    return TRELIX_OK;
}

}  // namespace

TRELIX_EXPORT int32_t TRELIX_CALL canRead(int32_t handle, int32_t* id, void* data, uint32_t* length,
                                          uint32_t* flags, uint32_t* time) {
    return read_frame(handle, id, data, length, flags, time, 0);
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length,
                                              uint32_t* flags, uint32_t* time, uint32_t timeout_ms) {
    return read_frame(handle, id, data, length, flags, time, timeout_ms);
}

// Validates the handle and the pointer, then lets the Handle supply the time.
TRELIX_EXPORT int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time) {
    auto found = find(handle);
    if (!found) return fail(TRELIX_ERR_INVHANDLE);
    if (time == nullptr) return fail(TRELIX_ERR_PARAM);
    return found->read_timer(*time);
}
