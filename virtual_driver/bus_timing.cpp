// The timed bus: frames take their wire time at the bus's bit rate, one at a time, chosen by arbitration
// among the oldest waiting frame of every handle; error frames and bus-offs take effect at their times.
//
// There is no bus thread. The bus moves on in "bus time" (the monotonic clock) whenever somebody holds the
// lock: every operation first plays the bus forward to the present, deciding each arbitration at the
// moment it happened on the wire (only frames written by then take part), so the outcome does not depend
// on who moves the bus or how late. Between operations, one of the threads waiting in the driver (the
// keeper) sleeps until the next frame ends and then moves the bus on; the others sleep a little longer and
// take over when the keeper is overdue, so that a killed process never stops the bus.
#include <algorithm>
#include <span>

#include "bus.h"
#include "driver_abi/can_wire_time.h"

namespace trelix_virtual {
namespace {

// The bit rate of a bus on which no channel has set one.
constexpr uint32_t kDefaultBitRate = 250000;
// How long after the keeper's wake-up time the other waiters step in.
constexpr uint64_t kKeeperGrace = 2'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMillisecond = 1'000'000;

uint32_t rate_of(const ChannelState& state) {
    if (state.open_handles == 0) return 0;
    if (state.tq_set) return bit_rate_of_quanta(state.tq_arbitration.prescaler, state.tq_arbitration.tq);
    if (state.params_set)
        return static_cast<uint32_t>(state.freq < 0 ? trelix_bit_rate_of_code(state.freq) : state.freq);
    return 0;
}

bool off_at(const TimedChannel& channel, uint64_t time) {
    return time >= channel.off_from.load(std::memory_order_relaxed) &&
           time < channel.off_until.load(std::memory_order_relaxed);
}

// The arbitration field as it goes on the wire, most significant bit first; the smaller number wins, as the
// dominant (0) bit does on the bus. A standard frame: identifier, remote request and identifier extension
// (both dominant). An extended frame: base identifier, substitute remote request and identifier extension
// (both recessive), identifier extension bits and remote request (dominant). So a standard frame beats an
// extended one with the same 11 base bits.
uint64_t arbitration_key(const Frame& frame) {
    if ((frame.flags & TRELIX_MSG_EXT) == 0) return uint64_t{frame.id} << 21;
    return uint64_t{frame.id >> 18} << 21 | uint64_t{1} << 20 | uint64_t{1} << 19 |
           uint64_t{frame.id & 0x3FFFFu} << 1;
}

// Bits `frame` takes on the wire. Frames of more than 8 bytes are timed as classic frames of that length with
// the most stuff bits: each byte beyond 8 adds 8 bits and 2 stuff bits.
uint32_t bits_on_wire(const Frame& frame, bool worst_case) {
    const bool extended = (frame.flags & TRELIX_MSG_EXT) != 0;
    if (frame.length > 8)
        return nembra::can_wire::worst_case_frame_bits(8, extended) + (frame.length - 8) * 10;
    if (worst_case) return nembra::can_wire::worst_case_frame_bits(frame.length, extended);
    return nembra::can_wire::frame_bits(frame.id, extended,
                                        std::span<const uint8_t>(frame.data, frame.length));
}

// The earliest of the error frames waiting for the bus: a handle's written one or the next injected one.
uint64_t next_error_frame(const TimedBus& timed) {
    uint64_t at = timed.error_waiting ? timed.error_since : kNever;
    if (timed.error_period != 0) at = std::min(at, timed.next_error);
    return at;
}

}  // namespace

void BusNamespace::initialize_timing(SharedBus& shared, const TimingSettings& timing, uint64_t now) {
    shared.timing = timing.mode;
    shared.created = now;
    if (timing.mode == kUntimed) return;
    for (BusState& state : shared.buses) {
        TimedBus& timed = state.timed;
        timed.free_at = now;
        timed.error_period = timing.error_frames == 0 ? 0 : kSecond / timing.error_frames;
        timed.next_error = now + timed.error_period;
        // Due at once: the first operation works out what comes next.
        timed.next_due.store(now);
    }
    for (const BusOffWindow& window : timing.bus_off) {
        TimedChannel& channel = shared.timed_channels[window.channel];
        uint64_t from = now + window.at_ms * kMillisecond;
        channel.off_from.store(from);
        channel.off_until.store(from + window.for_ms * kMillisecond);
    }
}

uint32_t BusNamespace::bit_rate(uint32_t bus) const {
    for (int channel = 0; channel < kChannels; ++channel) {
        if (shared_->bus_of_channel[channel] != bus) continue;
        if (uint32_t rate = rate_of(shared_->channels[channel])) return rate;
    }
    return kDefaultBitRate;
}

bool BusNamespace::bit_rate_conflict(int32_t channel, uint32_t rate) const {
    for (int other = 0; other < kChannels; ++other) {
        if (other == channel || shared_->bus_of_channel[other] != shared_->bus_of_channel[channel]) continue;
        uint32_t other_rate = rate_of(shared_->channels[other]);
        if (other_rate != 0 && other_rate != rate) return true;
    }
    return false;
}

uint64_t BusNamespace::wire_ns(uint32_t bus, uint32_t bits) const {
    return uint64_t{bits} * kSecond / bit_rate(bus);
}

bool BusNamespace::bus_off_at(int32_t channel, uint64_t time) const {
    return off_at(shared_->timed_channels[channel], time);
}

uint32_t BusNamespace::deaf_channels(uint32_t bus, uint64_t time) const {
    uint32_t deaf = 0;
    for (int channel = 0; channel < kChannels; ++channel)
        if (shared_->bus_of_channel[channel] == bus && off_at(shared_->timed_channels[channel], time))
            deaf |= 1u << channel;
    return deaf;
}

uint64_t BusNamespace::acknowledged_from(uint32_t bus, int32_t channel, uint64_t from) const {
    const BusState& state = shared_->buses[bus];
    uint64_t earliest = kNever;
    for (int other = 0; other < kChannels; ++other) {
        if (other == channel || state.nodes[other] == 0) continue;
        const TimedChannel& timed = shared_->timed_channels[other];
        uint64_t at = std::max(from, timed.on_since);
        earliest =
            std::min(earliest, off_at(timed, at) ? timed.off_until.load(std::memory_order_relaxed) : at);
    }
    return earliest;
}

void BusNamespace::account_busy(uint32_t bus, uint64_t from, uint64_t to) {
    TimedBus& timed = shared_->buses[bus].timed;
    while (from < to) {
        uint64_t ms = from / kMillisecond;
        uint64_t part = std::min(to, (ms + 1) * kMillisecond) - from;
        LoadBucket& bucket = timed.load[ms % kLoadBuckets];
        if (bucket.ms != static_cast<uint32_t>(ms)) {
            bucket.ms = static_cast<uint32_t>(ms);
            bucket.busy_ns = 0;
        }
        bucket.busy_ns += static_cast<uint32_t>(part);
        from += part;
    }
}

void BusNamespace::finish_item(Guard& guard, uint32_t bus) {
    TimedBus& timed = shared_->buses[bus].timed;
    BusItem& item = timed.current;
    account_busy(bus, item.start, item.end);
    timed.free_at = item.end;
    uint32_t deaf = deaf_channels(bus, item.end) << 24;
    if (item.kind == kDataFrame) {
        Slot& slot = shared_->slots[item.slot];
        uint32_t count = slot.pending_count.load(std::memory_order_relaxed);
        publish_from(bus, item.slot | static_cast<uint32_t>(slot.channel) << 16 | deaf,
                     slot.pending[slot.pending_first], item.end);
        slot.pending_first = (slot.pending_first + 1) % kPendingFrames;
        slot.pending_count.store(count - 1, std::memory_order_seq_cst);
    } else {
        uint32_t channel =
            item.slot == kNoSlot ? 0xFFu : static_cast<uint32_t>(shared_->slots[item.slot].channel);
        publish_from(bus, item.slot | channel << 16 | deaf, item.error, item.end);
    }
    item.kind = kIdle;
    guard.wake_bus(bus);
}

void BusNamespace::drop_timed_queue(uint32_t index, uint64_t now) {
    Slot& slot = shared_->slots[index];
    TimedBus& timed = shared_->buses[slot.bus].timed;
    BusItem& item = timed.current;
    if (item.kind == kDataFrame && item.slot == index) {
        // The frame on the wire is cut off where it is.
        uint64_t cut = std::max(item.start, std::min(now, item.end));
        account_busy(slot.bus, item.start, cut);
        timed.free_at = cut;
        item.kind = kIdle;
    }
    if (timed.error_waiting && timed.error_slot == index) timed.error_waiting = 0;
    slot.pending_first = 0;
    slot.pending_count.store(0, std::memory_order_seq_cst);
}

void BusNamespace::advance(Guard& guard, uint32_t bus, uint64_t now) {
    TimedBus& timed = shared_->buses[bus].timed;
    const BusState& state = shared_->buses[bus];
    const bool worst_case = shared_->timing == kTimedWorstCase;
    // Injected error frames from longer than a second ago are skipped, not all delivered at once.
    if (timed.error_period != 0 && timed.next_error + kSecond < now)
        timed.next_error +=
            ((now - kSecond - timed.next_error) / timed.error_period + 1) * timed.error_period;

    // Frames written before a channel went bus-off are dropped once the bus is free at or after that time.
    auto drop_for_bus_off = [&](uint64_t at) {
        for (int channel = 0; channel < kChannels; ++channel) {
            TimedChannel& off = shared_->timed_channels[channel];
            uint64_t from = off.off_from.load(std::memory_order_relaxed);
            if (shared_->bus_of_channel[channel] != bus || off.queue_dropped || from > at ||
                off.off_until.load(std::memory_order_relaxed) <= from)
                continue;
            off.queue_dropped = 1;
            for (uint32_t index = 0; index < kMaxSlots; ++index) {
                Slot& slot = shared_->slots[index];
                if (!slot.in_use.load(std::memory_order_relaxed) || slot.channel != channel) continue;
                uint32_t count = slot.pending_count.load(std::memory_order_relaxed);
                while (count > 0 && slot.pending_since[slot.pending_first] < from) {
                    slot.pending_first = (slot.pending_first + 1) % kPendingFrames;
                    --count;
                }
                slot.pending_count.store(count, std::memory_order_seq_cst);
            }
            guard.wake_bus(bus);
        }
    };

    for (;;) {
        BusItem& item = timed.current;
        if (item.kind != kIdle) {
            // An error frame destroys the data frame it falls into; the frame goes to arbitration again.
            uint64_t error_at = next_error_frame(timed);
            if (item.kind == kDataFrame && error_at < item.end) {
                if (error_at > now) break;
                error_at = std::max(error_at, item.start);
                account_busy(bus, item.start, error_at);
                item.kind = kIdle;
                timed.free_at = error_at;
                continue;
            }
            if (item.end > now) break;
            finish_item(guard, bus);
            continue;
        }

        // The bus is free since free_at.
        drop_for_bus_off(timed.free_at);
        uint64_t start = kNever, best_key = 0, best_since = 0;
        uint32_t best = kNoSlot;
        for (uint32_t word = 0; word < kSlotWords; ++word) {
            for (uint32_t bits = state.members[word]; bits != 0; bits &= bits - 1) {
                uint32_t index = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
                const Slot& slot = shared_->slots[index];
                if (slot.pending_count.load(std::memory_order_relaxed) == 0) continue;
                uint64_t since = slot.pending_since[slot.pending_first];
                uint64_t at = std::max(timed.free_at, since);
                // A channel that is bus-off sends nothing; a frame needs a node of another channel to
                // acknowledge it.
                if (off_at(shared_->timed_channels[slot.channel], at)) continue;
                at = acknowledged_from(bus, slot.channel, at);
                if (at == kNever) continue;
                uint64_t key = arbitration_key(slot.pending[slot.pending_first]);
                // Frames ready at the same moment arbitrate; equal identifiers go oldest first.
                bool better = at < start ||
                              (at == start && (key < best_key || (key == best_key && since < best_since)));
                if (better) {
                    start = at;
                    best = index;
                    best_key = key;
                    best_since = since;
                }
            }
        }
        // Error frames go first; an injected one comes even on an idle bus.
        uint64_t error_at = next_error_frame(timed);
        if (error_at != kNever) error_at = std::max(error_at, timed.free_at);
        if (error_at <= start && error_at <= now) {
            item.start = error_at;
            item.end = error_at + wire_ns(bus, kErrorFrameBits);
            item.kind = kErrorFrame;
            if (timed.error_waiting && (timed.error_period == 0 || timed.error_since <= timed.next_error)) {
                item.slot = timed.error_slot;
                item.error = timed.error_frame;
                timed.error_waiting = 0;
            } else {
                item.slot = kNoSlot;
                item.error = Frame{};
                item.error.flags = TRELIX_MSG_ERROR_FRAME;
                timed.next_error += timed.error_period;
            }
            continue;
        }
        if (best == kNoSlot || start > now) break;
        const Slot& slot = shared_->slots[best];
        item.kind = kDataFrame;
        item.slot = best;
        item.start = start;
        item.end = start + wire_ns(bus, bits_on_wire(slot.pending[slot.pending_first], worst_case));
    }
    if (timed.current.kind == kIdle) drop_for_bus_off(now);
    update_due(guard, bus, now);
}

void BusNamespace::update_due(Guard& guard, uint32_t bus, uint64_t now) {
    TimedBus& timed = shared_->buses[bus].timed;
    const BusItem& item = timed.current;
    uint64_t due = next_error_frame(timed);
    if (due != kNever) due = std::max(due, timed.free_at);
    // An error frame on the bus runs to its end; a data frame ends or is destroyed by one.
    if (item.kind == kErrorFrame) due = item.end;
    if (item.kind == kDataFrame) due = std::min(std::max(due, item.start), item.end);
    for (int channel = 0; channel < kChannels; ++channel) {
        if (shared_->bus_of_channel[channel] != bus) continue;
        for (uint64_t at : {shared_->timed_channels[channel].off_from.load(std::memory_order_relaxed),
                            shared_->timed_channels[channel].off_until.load(std::memory_order_relaxed)})
            if (at > now) due = std::min(due, at);
    }
    // Waiters that went to sleep without a time to wake must plan again when something comes due earlier.
    if (due < timed.next_due.exchange(due, std::memory_order_seq_cst)) guard.wake_bus(bus);
}

int32_t BusNamespace::write_timed(Guard& guard, uint32_t index, const Frame& frame) {
    Slot& slot = shared_->slots[index];
    if (!slot.on_bus.load(std::memory_order_relaxed)) return TRELIX_ERR_OFFBUS;
    reap(guard, false);
    uint64_t now = platform::monotonic_ns();
    advance(guard, slot.bus, now);
    if (bus_off_at(slot.channel, now)) return TRELIX_ERR_OFFBUS;
    TimedBus& timed = shared_->buses[slot.bus].timed;
    if ((frame.flags & TRELIX_MSG_ERROR_FRAME) != 0) {
        if (timed.error_waiting) return TRELIX_ERR_TXBUFOFL;
        timed.error_waiting = 1;
        timed.error_slot = index;
        timed.error_since = now;
        timed.error_frame = frame;
    } else {
        uint32_t pending = slot.pending_count.load(std::memory_order_relaxed);
        if (pending >= kPendingFrames) return TRELIX_ERR_TXBUFOFL;
        uint32_t place = (slot.pending_first + pending) % kPendingFrames;
        slot.pending[place] = frame;
        slot.pending_since[place] = now;
        slot.pending_count.store(pending + 1, std::memory_order_seq_cst);
    }
    advance(guard, slot.bus, now);
    return TRELIX_OK;
}

void BusNamespace::keep_time(uint32_t bus) {
    if (shared_->timing == kUntimed) return;
    uint64_t due = shared_->buses[bus].timed.next_due.load(std::memory_order_seq_cst);
    if (due == kNever || platform::monotonic_ns() < due) return;
    Guard guard(*this);
    if (guard.ok()) advance(guard, bus, platform::monotonic_ns());
}

void BusNamespace::catch_up(Guard& guard, uint32_t bus) {
    if (shared_->timing != kUntimed) advance(guard, bus, platform::monotonic_ns());
}

uint64_t BusNamespace::plan_wait(uint32_t bus, uint64_t now, uint32_t& ticket) {
    TimedBus& timed = shared_->buses[bus].timed;
    ticket = 0;
    uint64_t due = timed.next_due.load(std::memory_order_seq_cst);
    if (due == kNever) return kNever;
    uint32_t keeper = timed.keeper.load(std::memory_order_seq_cst);
    uint64_t keeper_wake = timed.keeper_wake.load(std::memory_order_seq_cst);
    if (keeper == 0 || now > keeper_wake + kKeeperGrace) {
        uint32_t mine = timed.tickets.fetch_add(1) + 1;
        if (mine == 0) mine = timed.tickets.fetch_add(1) + 1;
        if (timed.keeper.compare_exchange_strong(keeper, mine)) {
            timed.keeper_wake.store(due, std::memory_order_seq_cst);
            ticket = mine;
            return due;
        }
    }
    return std::max(due, timed.keeper_wake.load(std::memory_order_seq_cst)) + kKeeperGrace;
}

void BusNamespace::end_wait(uint32_t bus, uint32_t ticket) {
    if (ticket == 0) return;
    shared_->buses[bus].timed.keeper.compare_exchange_strong(ticket, 0);
}

uint32_t BusNamespace::bus_load(Guard& guard, int32_t channel) {
    uint32_t bus = bus_of(channel);
    uint64_t now = platform::monotonic_ns();
    advance(guard, bus, now);
    const TimedBus& timed = shared_->buses[bus].timed;
    // The last kLoadBuckets - 1 whole milliseconds and the current part of one.
    uint64_t now_ms = now / kMillisecond;
    uint64_t first_ms = now_ms >= kLoadBuckets - 1 ? now_ms - (kLoadBuckets - 1) : 0;
    uint64_t window_start = first_ms * kMillisecond;
    uint64_t busy = 0;
    for (uint64_t ms = first_ms; ms <= now_ms; ++ms) {
        const LoadBucket& bucket = timed.load[ms % kLoadBuckets];
        if (bucket.ms == static_cast<uint32_t>(ms)) busy += bucket.busy_ns;
    }
    if (timed.current.kind != kIdle && timed.current.start < now)
        busy += now - std::max(timed.current.start, window_start);
    uint64_t span = now - window_start;
    if (span == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(10000, (busy * 10000 + span / 2) / span));
}

void BusNamespace::start_bus_off(Guard& guard, int32_t channel, uint64_t duration_ns) {
    uint32_t bus = bus_of(channel);
    uint64_t now = platform::monotonic_ns();
    advance(guard, bus, now);
    TimedChannel& timed = shared_->timed_channels[channel];
    if (duration_ns == 0) {
        // Recovers at once from a bus-off in progress.
        if (off_at(timed, now)) timed.off_until.store(now);
    } else {
        timed.off_from.store(now);
        timed.off_until.store(now + duration_ns);
        timed.queue_dropped = 0;
    }
    advance(guard, bus, now);
    guard.wake_bus(bus);
}

void BusNamespace::set_error_frames(Guard& guard, int32_t channel, uint32_t per_second) {
    uint32_t bus = bus_of(channel);
    uint64_t now = platform::monotonic_ns();
    advance(guard, bus, now);
    TimedBus& timed = shared_->buses[bus].timed;
    timed.error_period = per_second == 0 ? 0 : kSecond / per_second;
    timed.next_error = now + timed.error_period;
    advance(guard, bus, now);
}

}  // namespace trelix_virtual
