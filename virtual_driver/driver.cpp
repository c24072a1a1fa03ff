// The driver functions: handles of this process over the shared virtual buses.
#include "driver.h"
#include "driver_abi/driver_functions.h"
#include "driver_abi/driver_status_texts.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "bus.h"
#include "config.h"
#include "driver_abi/driver_api.h"
#include "export.h"
#include "faults.h"
#include "platform.h"
#include "trelix_virtual_control.h"

namespace trelix_virtual {
namespace {

constexpr int32_t kVersion = 0x0100;  // 1.0
constexpr uint32_t kMaxHandlesPerProcess = 256;
constexpr uint32_t kClassicLength = 8;
// What identifies the channels of the one virtual card, the same in every process.
constexpr uint64_t kCardSerial = 100001;
constexpr uint64_t kCardArticle = 2000000000017ull;

// A handle of this process. The slot in shared memory carries what other processes must see; the rest is
// read and changed only here.
struct LocalHandle {
    std::shared_ptr<BusNamespace> bus;
    uint32_t slot = 0;
    int32_t channel = 0;
    uint32_t bus_index = 0;
    uint32_t max_length = kClassicLength;
    bool timed = false;  // the namespace's buses keep time
    std::atomic<uint32_t> timer_us{1000};
    std::atomic<uint32_t> local_echo{0};
    std::atomic<uint32_t> tx_ack{0};
    std::atomic<uint32_t> closed{0};
    // Bus-on records where reading starts and bumps the epoch; the reader picks the start up on its next
    // read.
    std::atomic<uint32_t> start_cursor{0};
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint32_t> overruns{0};
    std::atomic<uint32_t> last_cursor{0};  // cursor and epoch as last left by a reader, for waiting readers
    std::atomic<uint32_t> last_epoch{0};
    std::mutex read_mutex;  // one reader at a time takes a frame; guards cursor and epoch_seen
    uint32_t cursor = 0;
    uint32_t epoch_seen = 0;
    // Whether a reader polls for a while before it sleeps: set while frames keep arriving soon after a
    // reader starts to wait (an exchange of requests and answers), cleared when one comes later or not at
    // all, so that a reader of sparse or batched traffic, and an idle one, never polls.
    std::atomic<bool> poll_first{false};
    // Polls that found nothing (the other side could not run meanwhile, on a busy machine) make the handle
    // skip the next poll_backoff waits; the number doubles with each such poll and is reset by one that
    // finds its frame.
    std::atomic<uint32_t> poll_skip{0};
    std::atomic<uint32_t> poll_backoff{1};

    Slot& shared() { return bus->slot(slot); }
    ReaderView view() const {
        return ReaderView{bus_index, slot, channel, local_echo.load() != 0, tx_ack.load() != 0};
    }
};

class Driver {
  public:
    static Driver& get() {
        // Never destroyed: threads of the application may still call in while the process exits.
        static Driver* driver = new Driver();
        return *driver;
    }

    Faults faults;

    // Lock-free, so that threads working on different handles never wait for each other here.
    std::shared_ptr<LocalHandle> find(int32_t handle) {
        if (handle < 0 || static_cast<uint32_t>(handle) >= kMaxHandlesPerProcess) return nullptr;
        return handles_[handle].load(std::memory_order_acquire);
    }

    int32_t add(std::shared_ptr<LocalHandle> local) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t index = 0; index < kMaxHandlesPerProcess; ++index) {
            if (!handles_[index].load()) {
                handles_[index].store(std::move(local));
                return static_cast<int32_t>(index);
            }
        }
        return TRELIX_ERR_NOHANDLES;
    }

    std::shared_ptr<LocalHandle> take(int32_t handle) {
        if (handle < 0 || static_cast<uint32_t>(handle) >= kMaxHandlesPerProcess) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_[handle].exchange(nullptr);
    }

    std::vector<std::shared_ptr<LocalHandle>> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<LocalHandle>> all;
        for (auto& entry : handles_)
            if (auto local = entry.exchange(nullptr)) all.push_back(std::move(local));
        return all;
    }

    // This process's mapping of namespace `name`, shared by its handles.
    std::shared_ptr<BusNamespace> bus_namespace(const std::string& name, const std::array<uint32_t, 8>& buses,
                                                const TimingSettings& timing, int32_t& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto existing = namespaces_[name].lock()) {
            status = TRELIX_OK;
            return existing;
        }
        auto opened = BusNamespace::open(name, buses, timing, status);
        namespaces_[name] = opened;
        return opened;
    }

    // This process's mapping of namespace `name` if it has one, else a mapping of its own if the namespace
    // exists (released by the caller); null when it does not exist.
    std::shared_ptr<BusNamespace> existing_namespace(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = namespaces_.find(name);
        if (found != namespaces_.end())
            if (auto existing = found->second.lock()) return existing;
        return BusNamespace::open_existing(name);
    }

    // Drops the mapping of a namespace found closed, so that the next open makes a fresh one.
    void forget_namespace(const std::string& name, const std::shared_ptr<BusNamespace>& closed) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = namespaces_.find(name);
        if (found != namespaces_.end() && found->second.lock() == closed) namespaces_.erase(found);
    }

  private:
    Driver() {
        faults.set_from_environment();
        platform::at_process_exit(&close_all_at_exit);
    }
    static void close_all_at_exit();

    std::mutex mutex_;  // guards changes of the table and the namespaces
    std::atomic<std::shared_ptr<LocalHandle>> handles_[kMaxHandlesPerProcess];
    std::map<std::string, std::weak_ptr<BusNamespace>> namespaces_;
};

void close_local(LocalHandle& local) {
    local.closed.store(1);
    BusNamespace::Guard guard(*local.bus);
    if (guard.ok()) local.bus->release_slot(guard, local.slot);
}

void Driver::close_all_at_exit() {
    // Gives the slots back so that the namespace's shared memory is removed when this was its last user.
    for (auto& local : get().take_all()) close_local(*local);
}

uint32_t ticks(uint64_t time_ns, uint32_t timer_us) {
    return static_cast<uint32_t>(time_ns / 1000u / (timer_us == 0 ? 1u : timer_us));
}

// Deadline in monotonic nanoseconds, or none for the infinite timeout.
uint64_t deadline_after(uint32_t timeout_ms) {
    if (timeout_ms == TRELIX_INFINITE_TIMEOUT) return UINT64_MAX;
    return platform::monotonic_ns() + static_cast<uint64_t>(timeout_ms) * 1000000u;
}

// wait_until() on a timed bus: the sleep also ends when the bus is due to move on and this thread is the
// one to do it (or the one that should have is overdue).
template <class Ready>
bool wait_until_timed(LocalHandle& local, uint64_t deadline, Ready ready) {
    platform::Doorbell& bell = local.shared().bell;
    BusNamespace& bus = *local.bus;
    for (;;) {
        bus.keep_time(local.bus_index);
        if (ready()) return true;
        uint64_t now = platform::monotonic_ns();
        if (now >= deadline) return false;
        uint32_t seen = bell.rings.load(std::memory_order_seq_cst);
        bell.watchers.fetch_add(1, std::memory_order_seq_cst);
        bell.armed.store(1, std::memory_order_seq_cst);
        uint32_t ticket = 0;
        if (!ready()) {
            uint64_t wake = std::min(deadline, bus.plan_wait(local.bus_index, now, ticket));
            if (wake > now) bus.doorbells().wait_until(local.slot, bell, seen, wake);
        }
        bell.watchers.fetch_sub(1, std::memory_order_seq_cst);
        bus.end_wait(local.bus_index, ticket);
    }
}

// How long a reader polls before it sleeps, when its handle has learned that answers come quickly. Waking
// a sleeping thread costs tens of microseconds where the processor it sleeps on has gone idle (a virtual
// machine's halted processor above all); a frame that comes within this time is seen at once instead.
constexpr uint64_t kPollNs = 30000;
// A handle polls while its frames keep coming within this time after a reader began to wait. It is longer
// than the polling itself so that two sides that both sleep, each woken late, still learn to poll; traffic
// spaced like a busy real bus (a frame every 130 us at most) never makes a reader poll.
constexpr uint64_t kPollWorthNs = 50000;
constexpr uint32_t kMaxPollBackoff = 1024;

// Polls `ready()` for up to kPollNs (and not past `deadline`); returns `ready()`. No yielding in between:
// on a busy machine that hands the processor to another program for a whole time slice.
template <class Ready>
bool poll_until(uint64_t start, uint64_t deadline, Ready ready) {
    const uint64_t until = std::min(deadline, start + kPollNs);
    for (;;) {
        for (int spin = 0; spin < 16; ++spin) {
            if (ready()) return true;
            platform::cpu_relax();
        }
        if (platform::monotonic_ns() >= until) return ready();
    }
}

// Sleeps on the handle's doorbell until `ready()` holds or the deadline passes; returns `ready()`. With
// `poll`, it polls for a short while first and records in the handle whether that found what it waited for.
template <class Ready>
bool wait_until(LocalHandle& local, uint64_t deadline, Ready ready, bool poll = false) {
    if (local.timed) return wait_until_timed(local, deadline, ready);
    platform::Doorbell& bell = local.shared().bell;
    for (;;) {
        if (ready()) return true;
        uint64_t now = platform::monotonic_ns();
        if (now >= deadline) return false;
        if (poll) {
            poll = false;
            if (poll_until(now, deadline, ready)) {
                local.poll_backoff.store(1, std::memory_order_relaxed);
                return true;
            }
            uint32_t backoff = local.poll_backoff.load(std::memory_order_relaxed);
            local.poll_skip.store(backoff, std::memory_order_relaxed);
            local.poll_backoff.store(std::min(backoff * 2, kMaxPollBackoff), std::memory_order_relaxed);
            now = platform::monotonic_ns();
            if (now >= deadline) return false;
        }
        uint32_t seen = bell.rings.load(std::memory_order_seq_cst);
        bell.watchers.fetch_add(1, std::memory_order_seq_cst);
        bell.armed.store(1, std::memory_order_seq_cst);
        if (!ready()) {
            uint32_t timeout_ms = deadline == UINT64_MAX
                                      ? platform::kWaitForever
                                      : static_cast<uint32_t>((deadline - now + 999999) / 1000000);
            local.bus->doorbells().wait(local.slot, bell, seen, timeout_ms);
        }
        bell.watchers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

struct ReadOut {
    int32_t* id;
    void* data;
    uint32_t* length;
    uint32_t* flags;
    uint32_t* time;
};

// Takes the handle's next frame if one is there: TRELIX_OK, TRELIX_ERR_NOMSG, or a failure status.
int32_t take_frame(LocalHandle& local, const ReadOut& out, uint64_t& time_ns) {
    std::lock_guard<std::mutex> reading(local.read_mutex);
    if (local.closed.load()) return TRELIX_ERR_INVHANDLE;
    if (!local.shared().on_bus.load(std::memory_order_acquire)) return TRELIX_ERR_OFFBUS;
    uint32_t epoch = local.epoch.load(std::memory_order_acquire);
    if (epoch != local.epoch_seen) {
        local.epoch_seen = epoch;
        local.cursor = local.start_cursor.load(std::memory_order_acquire);
        local.last_epoch.store(epoch, std::memory_order_seq_cst);
    }
    if (local.timed) local.bus->keep_time(local.bus_index);
    Frame frame;
    int32_t status = local.bus->read(local.view(), local.cursor, frame, time_ns);
    local.last_cursor.store(local.cursor, std::memory_order_seq_cst);
    if (status == TRELIX_ERR_OVERRUN) local.overruns.fetch_add(1);
    if (status != TRELIX_OK) return status;
    *out.id = static_cast<int32_t>(frame.id);
    std::memcpy(out.data, frame.data, frame.length);
    *out.length = frame.length;
    *out.flags = frame.flags;
    if (out.time) *out.time = ticks(time_ns, local.timer_us.load());
    return TRELIX_OK;
}

// One frame for the handle, waiting up to `timeout_ms` (0: do not wait). Readers sleep without holding the
// handle's read lock, so several threads may wait on one handle and share its frames.
// Whether a reader about to wait polls first (counts down the waits to skip after fruitless polls).
bool should_poll(LocalHandle& local) {
    if (!local.poll_first.load(std::memory_order_relaxed)) return false;
    uint32_t skip = local.poll_skip.load(std::memory_order_relaxed);
    if (skip == 0) return true;
    local.poll_skip.store(skip - 1, std::memory_order_relaxed);
    return false;
}

int32_t read_frame(LocalHandle& local, const ReadOut& out, uint32_t timeout_ms) {
    if (!out.id || !out.data || !out.length || !out.flags) return TRELIX_ERR_PARAM;
    Slot& slot = local.shared();
    uint64_t deadline = 0;
    uint64_t wait_start = 0;  // when this call began to wait; 0 while it has not
    for (;;) {
        uint64_t time_ns = 0;
        int32_t status = take_frame(local, out, time_ns);
        if (status == TRELIX_OK && wait_start != 0 && !local.timed) {
            // Polling next time pays off when this frame was put on the bus soon after the wait began.
            local.poll_first.store(time_ns - wait_start < kPollWorthNs, std::memory_order_relaxed);
        }
        if (status != TRELIX_ERR_NOMSG) return status;
        // The clock is read only once a frame is not there at once.
        if (wait_start == 0) {
            wait_start = platform::monotonic_ns();
            deadline = timeout_ms == TRELIX_INFINITE_TIMEOUT
                           ? UINT64_MAX
                           : wait_start + static_cast<uint64_t>(timeout_ms) * 1000000u;
        }
        bool arrived = wait_until(
            local, deadline,
            [&] {
                return local.closed.load() || !slot.on_bus.load(std::memory_order_seq_cst) ||
                       local.bus->has_frames(local.bus_index,
                                             local.last_cursor.load(std::memory_order_seq_cst)) ||
                       local.epoch.load(std::memory_order_seq_cst) !=
                           local.last_epoch.load(std::memory_order_seq_cst);
            },
            timeout_ms != 0 && should_poll(local));
        if (!arrived) {
            if (timeout_ms != 0) local.poll_first.store(false, std::memory_order_relaxed);
            return TRELIX_ERR_NOMSG;
        }
    }
}

int32_t write_frame(LocalHandle& local, int32_t id, const void* data, uint32_t length, uint32_t flags,
                    bool hang) {
    if (length > local.max_length || (length > 0 && !data) || id < 0) return TRELIX_ERR_PARAM;
    bool extended = (flags & TRELIX_MSG_EXT) != 0;
    if (extended && (flags & TRELIX_MSG_STD)) return TRELIX_ERR_PARAM;
    if (static_cast<uint32_t>(id) > (extended ? 0x1FFFFFFFu : 0x7FFu)) return TRELIX_ERR_PARAM;
    Frame frame;
    frame.id = static_cast<uint32_t>(id);
    frame.length = length;
    frame.flags = flags;
    if (length > 0) std::memcpy(frame.data, data, length);
    BusNamespace::Guard guard(*local.bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (hang) guard.hang_on_release();
    return local.bus->write(guard, local.slot, frame);
}

// Whether the handle's channel is bus-off on a timed bus now.
bool channel_bus_off(LocalHandle& local) {
    return local.timed && local.bus->bus_off_at(local.channel, platform::monotonic_ns());
}

int32_t write_sync(LocalHandle& local, uint32_t timeout_ms) {
    Slot& slot = local.shared();
    auto settled = [&] {
        return local.closed.load() || !slot.on_bus.load(std::memory_order_seq_cst) ||
               slot.pending_count.load(std::memory_order_seq_cst) == 0 || channel_bus_off(local);
    };
    // On an untimed bus the frames are mostly gone already: the clock is read only when waiting.
    if (local.timed || !settled()) wait_until(local, deadline_after(timeout_ms), settled);
    if (local.closed.load()) return TRELIX_ERR_INVHANDLE;
    if (!slot.on_bus.load() || channel_bus_off(local)) return TRELIX_ERR_OFFBUS;
    return slot.pending_count.load() == 0 ? TRELIX_OK : TRELIX_ERR_TIMEOUT;
}

const char* status_text(int32_t status) {
    switch (status) {
        case TRELIX_ERR_DRIVER:
            return "Virtual bus shared memory or lock failed";
        case TRELIX_ERR_CONFIG:
            return "Invalid virtual driver setting in the environment";
        case TRELIX_VIRTUAL_ERR_BITRATE:
            return "Bit rate differs from another channel's on this timed virtual bus";
        default:
            return trelix_driver::common_status_text(status);
    }
}

// Bit timing that a bit-rate code or a bit rate in bit/s stands for, on an 80 MHz controller clock.
trelix_bus_params_tq timing_of(int32_t freq) {
    const int32_t rate = freq < 0 ? trelix_bit_rate_of_code(freq) : freq;
    trelix_bus_params_tq timing{};
    if (rate <= 0) return timing;
    timing.tq = 16;
    timing.prop = 5;
    timing.phase1 = 6;
    timing.phase2 = 4;
    timing.sjw = 1;
    timing.prescaler = static_cast<int32_t>(kControllerClockHz / static_cast<uint32_t>(rate * 16));
    return timing;
}

bool valid_timing(const trelix_bus_params_tq& timing) {
    return timing.tq >= 3 && timing.prescaler >= 1 && timing.phase1 >= 1 && timing.phase2 >= 1 &&
           timing.sjw >= 1 && timing.prop >= 0 && timing.sjw <= timing.phase2 &&
           timing.tq == 1 + timing.prop + timing.phase1 + timing.phase2;
}

// Runs `work` on the channel state of a handle holding init access, under the lock. On a timed bus a new
// arbitration bit rate (`rate` bit/s, 0 when the call sets none) must match the other channels'.
template <class Work>
int32_t with_init_access(LocalHandle& local, uint32_t rate, Work work) {
    BusNamespace::Guard guard(*local.bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (!local.shared().init_access) return TRELIX_ERR_NOACCESS;
    if (local.timed && rate != 0 && local.bus->bit_rate_conflict(local.channel, rate))
        return TRELIX_VIRTUAL_ERR_BITRATE;
    // A timed bus runs up to now at the rate it had.
    local.bus->catch_up(guard, local.bus_index);
    work(local.bus->shared().channels[local.channel]);
    return TRELIX_OK;
}

uint32_t rate_of_timing(const trelix_bus_params_tq& timing) {
    return bit_rate_of_quanta(timing.prescaler, timing.tq);
}

template <class Work>
int32_t with_channel(LocalHandle& local, Work work) {
    BusNamespace::Guard guard(*local.bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    work(local.bus->shared().channels[local.channel]);
    return TRELIX_OK;
}

}  // namespace

int32_t read_timer(int32_t handle, uint32_t* time) {
    FaultOutcome fault = Driver::get().faults.check(Fn::vxReadTimer);
    if (fault.hang) platform::sleep_forever();
    if (fault.fail) return fault.status;
    auto local = Driver::get().find(handle);
    if (!local) return TRELIX_ERR_INVHANDLE;
    if (!time) return TRELIX_ERR_PARAM;
    *time = ticks(platform::monotonic_ns(), local->timer_us.load());
    return TRELIX_OK;
}

}  // namespace trelix_virtual

using namespace trelix_virtual;

namespace {

// Counts the call for fault injection. A hang freezes a function that takes the bus lock once its work is
// done (see BusNamespace::Guard); any other function freezes at once.
FaultOutcome enter(Fn function, bool takes_lock) {
    FaultOutcome fault = Driver::get().faults.check(function);
    if (fault.hang && !takes_lock) platform::sleep_forever();
    return fault;
}

}  // namespace

// The start of every driver function: returns an injected status.
#define TRELIX_FAULT_POINT(function, takes_lock)          \
    FaultOutcome fault = enter(Fn::function, takes_lock); \
    if (fault.fail) return fault.status;

#define TRELIX_FIND_HANDLE(handle)           \
    auto local = Driver::get().find(handle); \
    if (!local) return TRELIX_ERR_INVHANDLE;

TRELIX_EXPORT void TRELIX_CALL canInitializeLibrary(void) {
    Driver& driver = Driver::get();
    driver.faults.check(Fn::canInitializeLibrary);
    // Tests change the fault variable at run time; it takes effect here.
    driver.faults.set_from_environment();
}

TRELIX_EXPORT int32_t TRELIX_CALL canUnloadLibrary(void) {
    TRELIX_FAULT_POINT(canUnloadLibrary, false)
    for (auto& local : Driver::get().take_all()) close_local(*local);
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetErrorText(int32_t status, char* text, uint32_t size) {
    TRELIX_FAULT_POINT(canGetErrorText, false)
    if (!text || size == 0) return TRELIX_ERR_PARAM;
    const char* known = status_text(status);
    if (!known) {
        text[0] = '\0';
        return TRELIX_ERR_PARAM;
    }
    std::size_t length = std::min<std::size_t>(std::strlen(known), size - 1);
    std::memcpy(text, known, length);
    text[length] = '\0';
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetVersionEx(uint32_t) {
    TRELIX_FAULT_POINT(canGetVersionEx, false)
    return kVersion;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetNumberOfChannels(int32_t* count) {
    TRELIX_FAULT_POINT(canGetNumberOfChannels, false)
    if (!count) return TRELIX_ERR_PARAM;
    *count = kChannels;
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canEnumHardwareEx(int32_t* count) {
    TRELIX_FAULT_POINT(canEnumHardwareEx, false)
    // The virtual card never changes: a rescan finds the same channels.
    if (!count) return TRELIX_ERR_PARAM;
    *count = kChannels;
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetChannelData(int32_t channel, int32_t item, void* buffer,
                                                    size_t size) {
    TRELIX_FAULT_POINT(canGetChannelData, false)
    if (channel < 0 || channel >= kChannels) return TRELIX_ERR_NOTFOUND;
    if (!buffer) return TRELIX_ERR_PARAM;
    switch (item) {
        case TRELIX_CHANNELDATA_CHAN_NO_ON_CARD: {
            if (size != 4) return TRELIX_ERR_PARAM;
            uint32_t value = static_cast<uint32_t>(channel);
            std::memcpy(buffer, &value, 4);
            return TRELIX_OK;
        }
        case TRELIX_CHANNELDATA_CARD_SERIAL_NO:
        case TRELIX_CHANNELDATA_CARD_UPC_NO: {
            if (size != 8) return TRELIX_ERR_PARAM;
            uint64_t value = item == TRELIX_CHANNELDATA_CARD_SERIAL_NO ? kCardSerial : kCardArticle;
            std::memcpy(buffer, &value, 8);
            return TRELIX_OK;
        }
        default:
            return TRELIX_ERR_UNSUPPORTED;
    }
}

TRELIX_EXPORT int32_t TRELIX_CALL canOpenChannel(int32_t channel, int32_t flags) {
    TRELIX_FAULT_POINT(canOpenChannel, true)
    Driver& driver = Driver::get();
    if (channel < 0 || channel >= kChannels || (flags & TRELIX_OPEN_ACCEPT_VIRTUAL) == 0)
        return TRELIX_ERR_NOTFOUND;
    bool no_init = (flags & 0x100) != 0;
    bool want_init = (flags & TRELIX_OPEN_REQUIRE_INIT_ACCESS) != 0;
    if (no_init && want_init) return TRELIX_ERR_PARAM;
    if (driver.faults.invalid()) return TRELIX_ERR_CONFIG;
    auto name = parse_namespace(platform::get_env(kNamespaceVariable));
    auto buses = parse_buses(platform::get_env(kBusesVariable));
    auto timing = parse_timing(platform::get_env(kTimingVariable), platform::get_env(kErrorFramesVariable),
                               platform::get_env(kBusOffVariable));
    if (!name || !buses || !timing) return TRELIX_ERR_CONFIG;
    InitAccess access = no_init ? InitAccess::none : want_init ? InitAccess::required : InitAccess::if_free;
    auto local = std::make_shared<LocalHandle>();
    local->channel = channel;
    local->max_length = ((static_cast<uint32_t>(flags) >> TRELIX_OPEN_FD_MODE_SHIFT) & 0xFFu) != 0
                            ? kMaxData
                            : kClassicLength;
    // The namespace's last user elsewhere may remove it between mapping and taking a slot: then again.
    for (int attempt = 0; !local->bus; ++attempt) {
        int32_t status = TRELIX_OK;
        auto bus = driver.bus_namespace(*name, *buses, *timing, status);
        if (!bus) return status;
        BusNamespace::Guard guard(*bus);
        if (!guard.ok()) return TRELIX_ERR_DRIVER;
        if (bus->closed()) {
            if (attempt >= 1000) return TRELIX_ERR_DRIVER;
            driver.forget_namespace(*name, bus);
            continue;
        }
        // A namespace keeps time as its creator said; asking for another way is an error, not ignored.
        if (timing->mode_given && timing->mode != bus->timing()) return TRELIX_ERR_CONFIG;
        if (fault.hang) guard.hang_on_release();
        int32_t slot = bus->allocate_slot(guard, channel, access);
        if (slot < 0) return slot;
        local->slot = static_cast<uint32_t>(slot);
        local->bus_index = bus->bus_of(channel);
        local->timed = bus->timing() != kUntimed;
        local->bus = bus;
    }
    int32_t handle = driver.add(local);
    if (handle < 0) close_local(*local);
    return handle;
}

TRELIX_EXPORT int32_t TRELIX_CALL canClose(int32_t handle) {
    TRELIX_FAULT_POINT(canClose, true)
    auto local = Driver::get().take(handle);
    if (!local) return TRELIX_ERR_INVHANDLE;
    local->closed.store(1);
    BusNamespace::Guard guard(*local->bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (fault.hang) guard.hang_on_release();
    local->bus->release_slot(guard, local->slot);
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canIoCtl(int32_t handle, uint32_t code, void* buffer, uint32_t size) {
    TRELIX_FAULT_POINT(canIoCtl, false)
    TRELIX_FIND_HANDLE(handle)
    if (!buffer || size != 4) return TRELIX_ERR_PARAM;
    uint32_t value;
    std::memcpy(&value, buffer, 4);
    switch (code) {
        case TRELIX_IOCTL_SET_TIMER_SCALE:
            if (value == 0) return TRELIX_ERR_PARAM;
            local->timer_us.store(value);
            return TRELIX_OK;
        case TRELIX_IOCTL_SET_LOCAL_TXECHO:
            local->local_echo.store(value != 0);
            return TRELIX_OK;
        case TRELIX_IOCTL_SET_TXACK:
            local->tx_ack.store(value != 0);
            return TRELIX_OK;
        default:
            return TRELIX_ERR_UNSUPPORTED;
    }
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusOutputControl(int32_t handle, uint32_t driver_type) {
    TRELIX_FAULT_POINT(canSetBusOutputControl, false)
    TRELIX_FIND_HANDLE(handle)
    BusNamespace::Guard guard(*local->bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (!local->shared().init_access) return TRELIX_ERR_NOACCESS;
    local->shared().output_control = driver_type;
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetBusOutputControl(int32_t handle, uint32_t* driver_type) {
    TRELIX_FAULT_POINT(canGetBusOutputControl, false)
    TRELIX_FIND_HANDLE(handle)
    if (!driver_type) return TRELIX_ERR_PARAM;
    BusNamespace::Guard guard(*local->bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    *driver_type = local->shared().output_control;
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParams(int32_t handle, int32_t freq, uint32_t tseg1,
                                                  uint32_t tseg2, uint32_t sjw, uint32_t samples,
                                                  uint32_t sync_mode) {
    TRELIX_FAULT_POINT(canSetBusParams, false)
    TRELIX_FIND_HANDLE(handle)
    // A bit-rate code or a bit rate in bit/s up to 1 Mbit/s.
    if (freq == 0 || (freq < 0 && trelix_bit_rate_of_code(freq) == 0) || freq > 1000000) {
        return TRELIX_ERR_PARAM;
    }
    uint32_t rate = static_cast<uint32_t>(freq < 0 ? trelix_bit_rate_of_code(freq) : freq);
    return with_init_access(*local, rate, [&](ChannelState& state) {
        state.params_set = 1;
        state.freq = freq;
        state.tseg1 = tseg1;
        state.tseg2 = tseg2;
        state.sjw = sjw;
        state.samples = samples;
        state.sync_mode = sync_mode;
        state.tq_set = 0;
    });
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsFd(int32_t handle, int32_t freq_brs, uint32_t tseg1,
                                                    uint32_t tseg2, uint32_t sjw) {
    TRELIX_FAULT_POINT(canSetBusParamsFd, false)
    TRELIX_FIND_HANDLE(handle)
    if (freq_brs == 0 || freq_brs > 8000000) return TRELIX_ERR_PARAM;
    return with_init_access(*local, 0, [&](ChannelState& state) {
        state.fd_set = 1;
        state.fd_freq = freq_brs;
        state.fd_tseg1 = tseg1;
        state.fd_tseg2 = tseg2;
        state.fd_sjw = sjw;
    });
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsTq(int32_t handle, trelix_bus_params_tq params) {
    TRELIX_FAULT_POINT(canSetBusParamsTq, false)
    TRELIX_FIND_HANDLE(handle)
    if (!valid_timing(params)) return TRELIX_ERR_PARAM;
    return with_init_access(*local, rate_of_timing(params), [&](ChannelState& state) {
        state.tq_set = 1;
        state.tq_arbitration = params;
        state.params_set = 0;
    });
}

TRELIX_EXPORT int32_t TRELIX_CALL canSetBusParamsFdTq(int32_t handle, trelix_bus_params_tq arbitration,
                                                      trelix_bus_params_tq data) {
    TRELIX_FAULT_POINT(canSetBusParamsFdTq, false)
    TRELIX_FIND_HANDLE(handle)
    if (!valid_timing(arbitration) || !valid_timing(data)) return TRELIX_ERR_PARAM;
    return with_init_access(*local, rate_of_timing(arbitration), [&](ChannelState& state) {
        state.tq_set = 1;
        state.tq_arbitration = arbitration;
        state.tq_data = data;
        state.params_set = 0;
        state.fd_set = 0;
    });
}

namespace {

// The channel's arbitration and data timing as last set; zeros where nothing was set.
void current_timing(const ChannelState& state, trelix_bus_params_tq& arbitration,
                    trelix_bus_params_tq& data) {
    arbitration = state.tq_set       ? state.tq_arbitration
                  : state.params_set ? timing_of(state.freq)
                                     : trelix_bus_params_tq{};
    data = state.tq_set ? state.tq_data : state.fd_set ? timing_of(state.fd_freq) : trelix_bus_params_tq{};
}

}  // namespace

TRELIX_EXPORT int32_t TRELIX_CALL canGetBusParamsTq(int32_t handle, trelix_bus_params_tq* params) {
    TRELIX_FAULT_POINT(canGetBusParamsTq, false)
    TRELIX_FIND_HANDLE(handle)
    if (!params) return TRELIX_ERR_PARAM;
    trelix_bus_params_tq data{};
    return with_channel(*local, [&](ChannelState& state) { current_timing(state, *params, data); });
}

TRELIX_EXPORT int32_t TRELIX_CALL canGetBusParamsFdTq(int32_t handle, trelix_bus_params_tq* arbitration,
                                                      trelix_bus_params_tq* data) {
    TRELIX_FAULT_POINT(canGetBusParamsFdTq, false)
    TRELIX_FIND_HANDLE(handle)
    if (!arbitration || !data) return TRELIX_ERR_PARAM;
    return with_channel(*local, [&](ChannelState& state) { current_timing(state, *arbitration, *data); });
}

TRELIX_EXPORT int32_t TRELIX_CALL canBusOn(int32_t handle) {
    TRELIX_FAULT_POINT(canBusOn, true)
    TRELIX_FIND_HANDLE(handle)
    BusNamespace::Guard guard(*local->bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (fault.hang) guard.hang_on_release();
    if (!local->shared().on_bus.load()) {
        // Reading starts with the first frame put on the bus from now on (on a timed bus: that ends from now
        // on).
        local->bus->catch_up(guard, local->bus_index);
        local->start_cursor.store(local->bus->head(local->bus_index));
        local->last_cursor.store(local->bus->head(local->bus_index));
        local->epoch.fetch_add(1, std::memory_order_release);
    }
    local->bus->bus_on(guard, local->slot);
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canBusOff(int32_t handle) {
    TRELIX_FAULT_POINT(canBusOff, true)
    TRELIX_FIND_HANDLE(handle)
    BusNamespace::Guard guard(*local->bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    if (fault.hang) guard.hang_on_release();
    local->bus->bus_off(guard, local->slot);
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadStatus(int32_t handle, uint32_t* flags) {
    TRELIX_FAULT_POINT(canReadStatus, false)
    TRELIX_FIND_HANDLE(handle)
    if (!flags) return TRELIX_ERR_PARAM;
    Slot& slot = local->shared();
    bool on_bus = slot.on_bus.load() && !channel_bus_off(*local);
    uint32_t status = on_bus ? TRELIX_STAT_ERROR_ACTIVE : TRELIX_STAT_BUS_OFF;
    if (slot.pending_count.load() != 0) status |= TRELIX_STAT_TX_PENDING;
    if (slot.on_bus.load() && local->bus->has_frames(local->bus_index, local->last_cursor.load()))
        status |= TRELIX_STAT_RX_PENDING;
    if (local->overruns.load() != 0) status |= TRELIX_STAT_OVERRUN;
    *flags = status;
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadErrorCounters(int32_t handle, uint32_t* tx_errors,
                                                       uint32_t* rx_errors, uint32_t* overruns) {
    TRELIX_FAULT_POINT(canReadErrorCounters, false)
    TRELIX_FIND_HANDLE(handle)
    if (!tx_errors || !rx_errors || !overruns) return TRELIX_ERR_PARAM;
    // Frames that nobody acknowledges drive a real controller's transmit error count to error passive; a
    // controller is bus-off past 255.
    *tx_errors = channel_bus_off(*local) ? 256 : local->shared().pending_count.load() != 0 ? 128 : 0;
    *rx_errors = 0;
    *overruns = local->overruns.load();
    return TRELIX_OK;
}

TRELIX_EXPORT int32_t TRELIX_CALL canWrite(int32_t handle, int32_t id, const void* data, uint32_t length,
                                           uint32_t flags) {
    TRELIX_FAULT_POINT(canWrite, true)
    TRELIX_FIND_HANDLE(handle)
    return write_frame(*local, id, data, length, flags, fault.hang);
}

TRELIX_EXPORT int32_t TRELIX_CALL canWriteSync(int32_t handle, uint32_t timeout_ms) {
    TRELIX_FAULT_POINT(canWriteSync, false)
    TRELIX_FIND_HANDLE(handle)
    return write_sync(*local, timeout_ms);
}

TRELIX_EXPORT int32_t TRELIX_CALL canWriteWait(int32_t handle, int32_t id, const void* data, uint32_t length,
                                               uint32_t flags, uint32_t timeout_ms) {
    TRELIX_FAULT_POINT(canWriteWait, true)
    TRELIX_FIND_HANDLE(handle)
    int32_t status = write_frame(*local, id, data, length, flags, fault.hang);
    return status != TRELIX_OK ? status : write_sync(*local, timeout_ms);
}

TRELIX_EXPORT int32_t TRELIX_CALL canRead(int32_t handle, int32_t* id, void* data, uint32_t* length,
                                          uint32_t* flags, uint32_t* time) {
    TRELIX_FAULT_POINT(canRead, false)
    TRELIX_FIND_HANDLE(handle)
    return read_frame(*local, ReadOut{id, data, length, flags, time}, 0);
}

TRELIX_EXPORT int32_t TRELIX_CALL canReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length,
                                              uint32_t* flags, uint32_t* time, uint32_t timeout_ms) {
    TRELIX_FAULT_POINT(canReadWait, false)
    TRELIX_FIND_HANDLE(handle)
    return read_frame(*local, ReadOut{id, data, length, flags, time}, timeout_ms);
}

TRELIX_EXPORT int32_t trelixVirtualSetFaults(const char* rules) {
    return Driver::get().faults.set(rules ? rules : "");
}

namespace {

// Runs `work` under the lock of the timed namespace the process's setting names: TRELIX_ERR_PARAM for a
// channel outside 0..7 or a bad name, TRELIX_ERR_NOTFOUND when the namespace does not exist,
// TRELIX_ERR_UNSUPPORTED when it does not keep time.
template <class Work>
int32_t with_timed_namespace(int32_t channel, Work work) {
    auto name = parse_namespace(platform::get_env(kNamespaceVariable));
    if (!name || channel < 0 || channel >= kChannels) return TRELIX_ERR_PARAM;
    auto bus = Driver::get().existing_namespace(*name);
    if (!bus) return TRELIX_ERR_NOTFOUND;
    if (bus->timing() == kUntimed) return TRELIX_ERR_UNSUPPORTED;
    BusNamespace::Guard guard(*bus);
    if (!guard.ok()) return TRELIX_ERR_DRIVER;
    work(*bus, guard);
    return TRELIX_OK;
}

}  // namespace

TRELIX_EXPORT int32_t trelixVirtualBusLoad(int32_t channel, uint32_t* load) {
    if (!load) return TRELIX_ERR_PARAM;
    return with_timed_namespace(channel, [&](BusNamespace& bus, BusNamespace::Guard& guard) {
        *load = bus.bus_load(guard, channel);
    });
}

TRELIX_EXPORT int32_t trelixVirtualBusOff(int32_t channel, uint32_t duration_ms) {
    return with_timed_namespace(channel, [&](BusNamespace& bus, BusNamespace::Guard& guard) {
        bus.start_bus_off(guard, channel, uint64_t{duration_ms} * 1000000u);
    });
}

TRELIX_EXPORT int32_t trelixVirtualErrorFrames(int32_t channel, uint32_t per_second) {
    if (per_second > 100000) return TRELIX_ERR_PARAM;
    return with_timed_namespace(channel, [&](BusNamespace& bus, BusNamespace::Guard& guard) {
        bus.set_error_frames(guard, channel, per_second);
    });
}

TRELIX_EXPORT int32_t trelixVirtualNamespaceExists(const char* name) {
    auto valid = name ? parse_namespace(name) : std::nullopt;
    if (!valid || !*name) return TRELIX_ERR_PARAM;
    return BusNamespace::exists(*valid) ? 1 : 0;
}
