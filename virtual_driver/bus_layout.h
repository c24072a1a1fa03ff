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
inline constexpr uint32_t kLayoutVersion = 1;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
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
    std::atomic<uint32_t> origin;  // writer's slot | writer's channel << 16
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
    // Frames written while no node acknowledged them, oldest first, in order.
    std::atomic<uint32_t> pending_count;
    uint32_t pending_first;
    Frame pending[kPendingFrames];
};

struct alignas(64) BusState {
    std::atomic<uint32_t> head;    // sequence number of the next frame
    uint32_t members[kSlotWords];  // slots attached to this bus (guarded by the lock)
    uint32_t nodes[kChannels];     // on-bus handles per channel (guarded by the lock)
    alignas(64) RingFrame ring[kRingFrames];
};

struct SharedBus {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    std::atomic<uint32_t> closed;  // set by the last user before the name is removed
    uint32_t bus_of_channel[kChannels];
    uint32_t last_reap_lo, last_reap_hi;
    alignas(64) unsigned char lock_storage[platform::kRobustLockStorage];
    Slot slots[kMaxSlots];
    ChannelState channels[kChannels];
    BusState buses[kMaxBuses];
};

}  // namespace trelix_virtual
