// The virtual buses of one namespace as they lie in shared memory. Every process that opens a channel of
// the namespace maps the same bytes; all fields have fixed sizes, and the atomics are lock-free 32-bit
// words so that they work across processes.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver_abi/driver_api.h"
#include "platform.h"

namespace trelix_virtual {

inline constexpr int kChannels = 8;
inline constexpr int kMaxBuses = kChannels;
// Handles open at once in one namespace, over all processes.
inline constexpr unsigned kMaxSlots = 128;
inline constexpr unsigned kSlotWords = kMaxSlots / 32;
// Frames a bus keeps for its readers; a reader further behind loses the oldest ones.
inline constexpr uint32_t kRingFrames = 16384;
// Frames one handle may have waiting for an acknowledging node.
inline constexpr uint32_t kPendingFrames = 128;
inline constexpr uint32_t kMaxData = TRELIX_MAX_FRAME_DATA;

inline constexpr uint32_t kMagic = 0x54525856u;
// A process of another layout (an older build, say, that knows no timed buses) refuses the namespace
// instead of reading it wrongly.
inline constexpr uint32_t kLayoutVersion = 2;

// The controller clock that bit timings in time quanta count in.
inline constexpr uint32_t kControllerClockHz = 80000000;
// The bit rate of bit timing in time quanta: `prescaler` clock cycles per quantum, `quanta` per bit; 0 when
// the values give none.
inline uint32_t bit_rate_of_quanta(int32_t prescaler, int32_t quanta) {
    if (prescaler <= 0 || quanta <= 0) return 0;
    return static_cast<uint32_t>(kControllerClockHz /
                                 (static_cast<uint64_t>(prescaler) * static_cast<uint64_t>(quanta)));
}
// Origin of a frame that no handle wrote (an error frame of the timed bus itself).
inline constexpr uint32_t kNoSlot = 0xFFFF;
// Times in nanoseconds of the monotonic clock; this one means "never".
inline constexpr uint64_t kNever = UINT64_MAX;
// Bits of an error frame with the other nodes' answering flags (12), its delimiter (8) and the interframe
// space (3).
inline constexpr uint32_t kErrorFrameBits = 23;
// Buckets of one millisecond over which a timed bus keeps its busy time for the load over the last second.
inline constexpr uint32_t kLoadBuckets = 1000;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert((kRingFrames & (kRingFrames - 1)) == 0);

// A frame as written: plain data, used under the bus lock and as the result of a read.
struct Frame {
    uint32_t id = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint8_t data[kMaxData] = {};
};

// One place of a bus's ring. Written under the bus lock; read without it: `stamp` is (sequence << 1) of the
// frame it holds, with bit 0 set while it is being rewritten, so a reader sees whether its copy is whole.
struct alignas(32) RingFrame {
    std::atomic<uint32_t> stamp;
    std::atomic<uint32_t> id;
    std::atomic<uint32_t> length;
    std::atomic<uint32_t> flags;
    // Writer's slot | writer's channel << 16 | channels that do not hear the frame (bus-off) << 24.
    std::atomic<uint32_t> origin;
    std::atomic<uint32_t> time_lo;
    std::atomic<uint32_t> time_hi;
    std::atomic<uint32_t> data[kMaxData / 4];
};

// Bus parameters of a channel, kept while any handle has the channel open.
struct ChannelState {
    uint32_t open_handles;
    uint32_t init_holder;  // slot + 1 of the handle with init access, 0 for none
    uint32_t params_set;
    int32_t freq;
    uint32_t tseg1, tseg2, sjw, samples, sync_mode;
    uint32_t fd_set;
    int32_t fd_freq;
    uint32_t fd_tseg1, fd_tseg2, fd_sjw;
    uint32_t tq_set;
    trelix_bus_params_tq tq_arbitration;
    trelix_bus_params_tq tq_data;
};

// One open handle.
struct Slot {
    std::atomic<uint32_t> in_use;
    uint32_t pid;
    uint32_t start_lo, start_hi;  // owner process's start time
    int32_t channel;
    uint32_t bus;
    std::atomic<uint32_t> on_bus;
    uint32_t init_access;
    uint32_t output_control;
    platform::Doorbell bell;  // rung when a frame arrives for the handle's bus or its state changes
    // Frames written while no node acknowledged them (on a timed bus: every frame not yet transmitted),
    // oldest first, in order.
    std::atomic<uint32_t> pending_count;
    uint32_t pending_first;
    Frame pending[kPendingFrames];
    uint64_t pending_since[kPendingFrames];  // timed bus: when each waiting frame was written
};

// How a namespace's buses keep time (SharedBus::timing).
enum TimingMode : uint32_t { kUntimed = 0, kTimedExact = 1, kTimedWorstCase = 2 };

// What occupies a timed bus.
enum BusItemKind : uint32_t { kIdle = 0, kDataFrame = 1, kErrorFrame = 2 };

struct BusItem {
    uint32_t kind;  // BusItemKind
    uint32_t
        slot;  // data frame: the writer, whose oldest waiting frame it is; error frame: writer or kNoSlot
    uint64_t start, end;
    Frame error;  // error frame: as it is delivered
};

struct LoadBucket {
    uint32_t ms;       // the millisecond of the monotonic clock the bucket holds
    uint32_t busy_ns;  // busy time within it
};

// The clock of a timed bus. Guarded by the lock except for the atomics, which waiters read without it.
struct TimedBus {
    // The earliest time at which the bus changes (a frame ends, an error frame or a bus-off is due); kNever
    // when nothing is waiting.
    std::atomic<uint64_t> next_due;
    // The waiter that wakes at next_due and moves the bus on: its ticket (0 for none) and when it means to
    // wake. Others sleep longer and step in when that time has long passed (the keeper's process died).
    std::atomic<uint32_t> keeper;
    std::atomic<uint32_t> tickets;
    std::atomic<uint64_t> keeper_wake;
    uint64_t free_at;       // end of the last item on the bus
    BusItem current;        // the item on the bus, or the last one (kind kIdle once it ended)
    uint64_t error_period;  // ns between injected error frames; 0 for none
    uint64_t next_error;    // when the next injected error frame is due
    // An error frame written by a handle, waiting for the bus: it interrupts the data frame on the bus.
    uint32_t error_waiting;
    uint32_t error_slot;
    uint64_t error_since;
    Frame error_frame;
    LoadBucket load[kLoadBuckets];
};

// A channel on a timed bus. From `off_from` until `off_until` it is bus-off: it neither sends nor receives.
struct TimedChannel {
    std::atomic<uint64_t> off_from;
    std::atomic<uint64_t> off_until;
    uint32_t queue_dropped;  // whether the frames waiting at the start of the current bus-off were dropped
    uint64_t on_since;       // when the channel's first on-bus handle came (while it has one)
};

struct alignas(64) BusState {
    std::atomic<uint32_t> head;    // sequence number of the next frame
    uint32_t members[kSlotWords];  // slots attached to this bus (guarded by the lock)
    uint32_t nodes[kChannels];     // on-bus handles per channel (guarded by the lock)
    alignas(64) TimedBus timed;
    alignas(64) RingFrame ring[kRingFrames];
};

struct SharedBus {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    std::atomic<uint32_t> closed;  // set by the last user when it removed the name
    uint32_t bus_of_channel[kChannels];
    uint32_t timing;  // TimingMode, fixed by the creator
    uint64_t created;
    TimedChannel timed_channels[kChannels];
    uint32_t last_reap_lo, last_reap_hi;
    alignas(64) unsigned char lock_storage[platform::kRobustLockStorage];
    Slot slots[kMaxSlots];
    ChannelState channels[kChannels];
    BusState buses[kMaxBuses];
};

}  // namespace trelix_virtual
