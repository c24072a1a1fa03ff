#include "bus.h"

#include <cstring>
#include <new>
#include <vector>

namespace trelix_virtual {
namespace {

// After an overrun a reader goes on with the newest 15/16 of the ring, so that a writer that keeps going
// does not overrun it again at once.
constexpr uint32_t kKeptAfterOverrun = kRingFrames - kRingFrames / 16;
constexpr uint64_t kReapIntervalNs = 100'000'000;

std::string region_name(const std::string& name) {
    // Builds of another word size lay the region out differently, so they keep their own namespaces.
    return "trelix_virtual." + std::to_string(sizeof(void*) * 8) + "." + name;
}

uint64_t joined(uint32_t low, uint32_t high) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

std::shared_ptr<BusNamespace> BusNamespace::open(const std::string& name,
                                                 const std::array<uint32_t, 8>& bus_of_channel,
                                                 const TimingSettings& timing, int32_t& status) {
    std::string full_name = region_name(name);
    bool created = false;
    auto region = platform::open_shared_region(full_name, sizeof(SharedBus), [&](void* address) {
        auto* shared = static_cast<SharedBus*>(address);
        shared->magic = kMagic;
        shared->version = kLayoutVersion;
        shared->size = sizeof(SharedBus);
        for (int channel = 0; channel < kChannels; ++channel)
            shared->bus_of_channel[channel] = bus_of_channel[channel];
        platform::initialize_robust_lock(shared->lock_storage);
        initialize_timing(*shared, timing, platform::monotonic_ns());
        created = true;
    });
    std::shared_ptr<BusNamespace> bus = attach(std::move(region), full_name);
    status = bus ? TRELIX_OK : TRELIX_ERR_DRIVER;
    // A new namespace is the moment to clear away those whose processes all died without closing.
    if (bus && created) sweep_abandoned(full_name);
    return bus;
}

std::shared_ptr<BusNamespace> BusNamespace::attach(std::unique_ptr<platform::SharedRegion> region,
                                                   const std::string& full_name) {
    if (!region) return nullptr;
    auto* shared = std::launder(static_cast<SharedBus*>(region->address()));
    if (shared->magic != kMagic || shared->version != kLayoutVersion || shared->size != sizeof(SharedBus))
        return nullptr;
    std::shared_ptr<BusNamespace> bus(new BusNamespace());
    bus->region_ = std::move(region);
    bus->lock_ = platform::open_robust_lock(shared->lock_storage, full_name);
    bus->doorbells_ = platform::open_doorbells(full_name);
    if (!bus->lock_ || !bus->doorbells_) return nullptr;
    bus->self_ = platform::current_process();
    bus->shared_ = shared;
    return bus;
}

std::shared_ptr<BusNamespace> BusNamespace::open_existing(const std::string& name) {
    std::string full_name = region_name(name);
    return attach(platform::open_existing_shared_region(full_name, sizeof(SharedBus)), full_name);
}

void BusNamespace::sweep_abandoned(const std::string& own_name) {
    for (const std::string& name : platform::list_shared_regions(region_name(""))) {
        if (name == own_name) continue;
        std::shared_ptr<BusNamespace> other =
            attach(platform::open_existing_shared_region(name, sizeof(SharedBus)), name);
        if (!other) continue;
        {
            // A namespace whose lock is held is in use.
            Guard guard(*other, true);
            if (guard.ok()) {
                other->reap(guard, true);
                other->remove_if_unused();
            }
        }
        other->shared_ = nullptr;  // nothing left for its release to do
    }
}

bool BusNamespace::exists(const std::string& name) {
    return platform::shared_region_exists(region_name(name));
}

BusNamespace::~BusNamespace() {
    if (!shared_) return;
    Guard guard(*this);
    if (!guard.ok()) return;
    reap(guard, true);
    remove_if_unused();
}

void BusNamespace::remove_if_unused() {
    if (in_use_anywhere() || closed()) return;
    // Marked closed only when its name is gone, so that the next open makes a fresh one. Where the name
    // stays while anybody maps the region (Windows), the next open finds this region: it stays open, unused
    // and sound. Marked closed there it would turn every later opener back for as long as anybody kept it
    // mapped, and openers going round again keep it mapped for each other.
    if (region_->remove_name()) shared_->closed.store(1);
}

bool BusNamespace::in_use_anywhere() const {
    for (const Slot& slot : shared_->slots)
        if (slot.in_use.load(std::memory_order_relaxed)) return true;
    return false;
}

BusNamespace::Guard::Guard(BusNamespace& bus, bool without_waiting) : bus_(bus) {
    platform::LockResult result = without_waiting ? bus_.lock_->try_lock() : bus_.lock_->lock();
    ok_ = result != platform::LockResult::failed;
    if (result == platform::LockResult::acquired_owner_died) {
        bus_.rebuild();
        bus_.reap(*this, true);
    }
}

BusNamespace::Guard::~Guard() {
    if (!ok_) return;
    if (!hang_) bus_.lock_->unlock();
    for (uint32_t word = 0; word < kSlotWords; ++word) {
        for (uint32_t bits = wake_[word]; bits != 0; bits &= bits - 1) {
            uint32_t index = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
            bus_.doorbells_->ring(index, bus_.shared_->slots[index].bell);
        }
    }
    // An injected hang: the work is done and announced, but the lock is never given back.
    if (hang_) platform::sleep_forever();
}

void BusNamespace::Guard::wake_bus(uint32_t bus) {
    const BusState& state = bus_.shared_->buses[bus];
    for (uint32_t word = 0; word < kSlotWords; ++word) {
        for (uint32_t bits = state.members[word]; bits != 0; bits &= bits - 1) {
            uint32_t index = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
            if (bus_.shared_->slots[index].bell.armed.load(std::memory_order_seq_cst) != 0) wake_slot(index);
        }
    }
}

int32_t BusNamespace::allocate_slot(Guard& guard, int32_t channel, InitAccess access) {
    reap(guard, true);
    ChannelState& state = shared_->channels[channel];
    bool grant = false;
    if (access != InitAccess::none) {
        grant = state.init_holder == 0;
        if (!grant && access == InitAccess::required) return TRELIX_ERR_NOACCESS;
    }
    for (uint32_t index = 0; index < kMaxSlots; ++index) {
        Slot& slot = shared_->slots[index];
        if (slot.in_use.load(std::memory_order_relaxed)) continue;
        slot.pid = self_.pid;
        slot.start_lo = static_cast<uint32_t>(self_.start);
        slot.start_hi = static_cast<uint32_t>(self_.start >> 32);
        slot.channel = channel;
        slot.bus = shared_->bus_of_channel[channel];
        slot.on_bus.store(0);
        slot.init_access = grant ? 1 : 0;
        slot.output_control = 0;
        slot.pending_count.store(0);
        slot.pending_first = 0;
        if (grant) state.init_holder = index + 1;
        state.open_handles += 1;
        shared_->buses[slot.bus].members[index / 32] |= 1u << (index % 32);
        slot.in_use.store(1, std::memory_order_release);
        return static_cast<int32_t>(index);
    }
    return TRELIX_ERR_NOHANDLES;
}

void BusNamespace::release_slot(Guard& guard, uint32_t index) {
    Slot& slot = shared_->slots[index];
    if (!slot.in_use.load(std::memory_order_relaxed)) return;
    bus_off(guard, index);
    ChannelState& state = shared_->channels[slot.channel];
    if (state.init_holder == index + 1) state.init_holder = 0;
    if (state.open_handles > 0) state.open_handles -= 1;
    // The bus parameters are forgotten with the channel's last handle.
    if (state.open_handles == 0) std::memset(&state, 0, sizeof state);
    shared_->buses[slot.bus].members[index / 32] &= ~(1u << (index % 32));
    slot.in_use.store(0, std::memory_order_release);
    guard.wake_slot(index);
}

bool BusNamespace::other_node_on_bus(uint32_t bus, int32_t channel) const {
    const BusState& state = shared_->buses[bus];
    for (int other = 0; other < kChannels; ++other)
        if (other != channel && state.nodes[other] > 0) return true;
    return false;
}

void BusNamespace::bus_on(Guard& guard, uint32_t index) {
    Slot& slot = shared_->slots[index];
    if (slot.on_bus.load(std::memory_order_relaxed)) return;
    reap(guard, true);
    BusState& state = shared_->buses[slot.bus];
    bool first_of_channel = state.nodes[slot.channel] == 0;
    const bool timed = shared_->timing != kUntimed;
    uint64_t now = timed ? platform::monotonic_ns() : 0;
    // A timed bus runs up to now as it was, before the new node counts.
    if (timed) advance(guard, slot.bus, now);
    state.nodes[slot.channel] += 1;
    slot.on_bus.store(1, std::memory_order_release);
    if (timed) {
        // Frames waiting for a node to acknowledge them take part in arbitration from now on.
        if (first_of_channel) shared_->timed_channels[slot.channel].on_since = now;
        advance(guard, slot.bus, now);
    } else if (first_of_channel) {
        // A new node acknowledges what other channels' handles have been trying to send.
        now = platform::monotonic_ns();
        for (uint32_t other = 0; other < kMaxSlots; ++other) {
            Slot& writer = shared_->slots[other];
            uint32_t count = writer.pending_count.load(std::memory_order_relaxed);
            if (!writer.in_use.load(std::memory_order_relaxed) || writer.bus != slot.bus ||
                writer.channel == slot.channel || count == 0)
                continue;
            for (uint32_t n = 0; n < count; ++n)
                publish(slot.bus, other, writer.pending[(writer.pending_first + n) % kPendingFrames], now);
            writer.pending_first = 0;
            writer.pending_count.store(0, std::memory_order_seq_cst);
        }
    }
    guard.wake_bus(slot.bus);
}

void BusNamespace::bus_off(Guard& guard, uint32_t index) {
    Slot& slot = shared_->slots[index];
    if (!slot.on_bus.load(std::memory_order_relaxed)) return;
    BusState& state = shared_->buses[slot.bus];
    if (shared_->timing != kUntimed) {
        uint64_t now = platform::monotonic_ns();
        advance(guard, slot.bus, now);
        drop_timed_queue(index, now);
    }
    if (state.nodes[slot.channel] > 0) state.nodes[slot.channel] -= 1;
    // Frames nobody acknowledged are dropped with the node that kept trying to send them.
    slot.pending_count.store(0, std::memory_order_seq_cst);
    slot.pending_first = 0;
    slot.on_bus.store(0, std::memory_order_seq_cst);
    guard.wake_slot(index);
}

int32_t BusNamespace::write(Guard& guard, uint32_t index, const Frame& frame) {
    if (shared_->timing != kUntimed) return write_timed(guard, index, frame);
    Slot& slot = shared_->slots[index];
    if (!slot.on_bus.load(std::memory_order_relaxed)) return TRELIX_ERR_OFFBUS;
    // One reading of the clock serves the check for dead processes and the frame's time.
    uint64_t now = platform::monotonic_ns();
    reap(guard, false, now);
    uint32_t pending = slot.pending_count.load(std::memory_order_relaxed);
    // Error frames need no acknowledgement; other frames go out only when another channel listens, and never
    // ahead of earlier frames of the same handle.
    bool error_frame = (frame.flags & TRELIX_MSG_ERROR_FRAME) != 0;
    if (error_frame || (pending == 0 && other_node_on_bus(slot.bus, slot.channel))) {
        publish(slot.bus, index, frame, now);
        guard.wake_bus(slot.bus);
        return TRELIX_OK;
    }
    if (pending >= kPendingFrames) return TRELIX_ERR_TXBUFOFL;
    slot.pending[(slot.pending_first + pending) % kPendingFrames] = frame;
    slot.pending_count.store(pending + 1, std::memory_order_seq_cst);
    return TRELIX_OK;
}

void BusNamespace::publish(uint32_t bus, uint32_t slot, const Frame& frame, uint64_t time_ns) {
    publish_from(bus, slot | (static_cast<uint32_t>(shared_->slots[slot].channel) << 16), frame, time_ns);
}

void BusNamespace::publish_from(uint32_t bus, uint32_t origin, const Frame& frame, uint64_t time_ns) {
    BusState& state = shared_->buses[bus];
    uint32_t sequence = state.head.load(std::memory_order_relaxed);
    RingFrame& place = state.ring[sequence & (kRingFrames - 1)];
    // Release on every field store keeps the busy stamp ahead of them; acquire on every field load in read()
    // keeps the second stamp check behind them (both free on x86).
    place.stamp.store((sequence << 1) | 1u, std::memory_order_relaxed);
    place.id.store(frame.id, std::memory_order_release);
    place.length.store(frame.length, std::memory_order_release);
    place.flags.store(frame.flags, std::memory_order_release);
    place.origin.store(origin, std::memory_order_release);
    place.time_lo.store(static_cast<uint32_t>(time_ns), std::memory_order_release);
    place.time_hi.store(static_cast<uint32_t>(time_ns >> 32), std::memory_order_release);
    for (uint32_t word = 0; word < (frame.length + 3) / 4; ++word) {
        uint32_t value;
        std::memcpy(&value, frame.data + word * 4, 4);
        place.data[word].store(value, std::memory_order_release);
    }
    place.stamp.store(sequence << 1, std::memory_order_release);
    state.head.store(sequence + 1, std::memory_order_seq_cst);
}

int32_t BusNamespace::read(const ReaderView& view, uint32_t& cursor, Frame& frame, uint64_t& time_ns) {
    BusState& state = shared_->buses[view.bus];
    for (;;) {
        uint32_t head = state.head.load(std::memory_order_acquire);
        if (head == cursor) return TRELIX_ERR_NOMSG;
        if (head - cursor > kRingFrames) {
            cursor = head - kKeptAfterOverrun;
            return TRELIX_ERR_OVERRUN;
        }
        RingFrame& place = state.ring[cursor & (kRingFrames - 1)];
        uint32_t stamp = place.stamp.load(std::memory_order_acquire);
        if (stamp != (cursor << 1)) {
            // Rewritten by a writer that went round the ring since.
            cursor = state.head.load(std::memory_order_acquire) - kKeptAfterOverrun;
            return TRELIX_ERR_OVERRUN;
        }
        uint32_t origin = place.origin.load(std::memory_order_acquire);
        uint32_t flags = place.flags.load(std::memory_order_acquire);
        uint32_t writer = origin & 0xFFFFu;
        int32_t writer_channel = static_cast<int32_t>((origin >> 16) & 0xFFu);
        // Who hears a frame: nobody on a channel that was bus-off; error frames reach everybody else as
        // written; another channel hears it as written; the writer hears its own frame as a transmit
        // acknowledgement, the channel's other handles as a local echo, each only when switched on.
        bool wanted = ((origin >> 24) & (1u << view.channel)) == 0;
        if (wanted && (flags & TRELIX_MSG_ERROR_FRAME) == 0 && writer_channel == view.channel) {
            if (writer == view.slot) {
                wanted = view.tx_ack;
                flags |= TRELIX_MSG_TXACK;
            } else {
                wanted = view.local_echo;
                flags |= TRELIX_MSG_LOCAL_TXECHO;
            }
        }
        if (wanted) {
            frame.id = place.id.load(std::memory_order_acquire);
            frame.length = place.length.load(std::memory_order_acquire);
            if (frame.length > kMaxData) frame.length = kMaxData;
            frame.flags = flags;
            for (uint32_t word = 0; word < (frame.length + 3) / 4; ++word) {
                uint32_t value = place.data[word].load(std::memory_order_acquire);
                std::memcpy(frame.data + word * 4, &value, 4);
            }
            time_ns = joined(place.time_lo.load(std::memory_order_acquire),
                             place.time_hi.load(std::memory_order_acquire));
        }
        if (place.stamp.load(std::memory_order_relaxed) != stamp) {
            cursor = state.head.load(std::memory_order_acquire) - kKeptAfterOverrun;
            return TRELIX_ERR_OVERRUN;
        }
        ++cursor;
        if (wanted) return TRELIX_OK;
    }
}

void BusNamespace::reap(Guard& guard, bool force) {
    reap(guard, force, platform::monotonic_ns());
}

void BusNamespace::reap(Guard& guard, bool force, uint64_t now) {
    if (!force && now - joined(shared_->last_reap_lo, shared_->last_reap_hi) < kReapIntervalNs) return;
    shared_->last_reap_lo = static_cast<uint32_t>(now);
    shared_->last_reap_hi = static_cast<uint32_t>(now >> 32);
    std::vector<platform::ProcessIdentity> alive, dead;
    auto same = [](const platform::ProcessIdentity& a, const platform::ProcessIdentity& b) {
        return a.pid == b.pid && a.start == b.start;
    };
    for (uint32_t index = 0; index < kMaxSlots; ++index) {
        Slot& slot = shared_->slots[index];
        if (!slot.in_use.load(std::memory_order_relaxed) || slot.pid == self_.pid) continue;
        platform::ProcessIdentity owner{slot.pid, joined(slot.start_lo, slot.start_hi)};
        bool known_alive = false, known_dead = false;
        for (const auto& process : alive) known_alive = known_alive || same(process, owner);
        for (const auto& process : dead) known_dead = known_dead || same(process, owner);
        if (!known_alive && !known_dead) {
            known_dead = !platform::process_alive(owner);
            (known_dead ? dead : alive).push_back(owner);
        }
        if (known_dead) release_slot(guard, index);
    }
}

void BusNamespace::rebuild() {
    for (BusState& state : shared_->buses) {
        std::memset(state.members, 0, sizeof state.members);
        std::memset(state.nodes, 0, sizeof state.nodes);
    }
    uint32_t open_handles[kChannels] = {};
    for (uint32_t index = 0; index < kMaxSlots; ++index) {
        Slot& slot = shared_->slots[index];
        if (!slot.in_use.load(std::memory_order_relaxed)) continue;
        BusState& state = shared_->buses[slot.bus];
        state.members[index / 32] |= 1u << (index % 32);
        if (slot.on_bus.load(std::memory_order_relaxed)) state.nodes[slot.channel] += 1;
        open_handles[slot.channel] += 1;
        if (slot.pending_count.load(std::memory_order_relaxed) > kPendingFrames) slot.pending_count.store(0);
    }
    if (shared_->timing != kUntimed) {
        for (BusState& state : shared_->buses) {
            BusItem& item = state.timed.current;
            if (item.kind == kDataFrame &&
                (item.slot >= kMaxSlots ||
                 !shared_->slots[item.slot].in_use.load(std::memory_order_relaxed) ||
                 shared_->slots[item.slot].pending_count.load(std::memory_order_relaxed) == 0))
                item.kind = kIdle;
            // Whatever the holder left half done, the next one to look moves the bus on.
            state.timed.next_due.store(platform::monotonic_ns());
        }
    }
    for (int channel = 0; channel < kChannels; ++channel) {
        ChannelState& state = shared_->channels[channel];
        state.open_handles = open_handles[channel];
        uint32_t holder = state.init_holder;
        if (holder != 0 &&
            (holder > kMaxSlots || !shared_->slots[holder - 1].in_use.load(std::memory_order_relaxed) ||
             shared_->slots[holder - 1].channel != channel))
            state.init_holder = 0;
    }
}

}  // namespace trelix_virtual
