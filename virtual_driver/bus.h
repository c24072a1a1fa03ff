// This process's view of one namespace of virtual buses: the shared memory, its lock, and the operations
// on slots, channels and bus rings that the driver functions are made of.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "bus_layout.h"
#include "config.h"
#include "platform.h"

namespace trelix_virtual {

// How a handle asks for init access when it is opened.
enum class InitAccess { none, if_free, required };

// What a handle reads: its own slot and channel, and which of its own frames it wants back.
struct ReaderView {
    uint32_t bus = 0;
    uint32_t slot = 0;
    int32_t channel = 0;
    bool local_echo = false;
    bool tx_ack = false;
};

class BusNamespace {
  public:
    // Maps namespace `name`, creating it with the given bus of each channel and way of keeping time when it
    // does not exist yet. Null with `status` set on failure.
    static std::shared_ptr<BusNamespace> open(const std::string& name,
                                              const std::array<uint32_t, 8>& bus_of_channel,
                                              const TimingSettings& timing, int32_t& status);
    // Maps namespace `name` only if it exists; null otherwise.
    static std::shared_ptr<BusNamespace> open_existing(const std::string& name);
    // Whether namespace `name` exists in shared memory now.
    static bool exists(const std::string& name);
    // Unmaps; the last user of all processes removes the namespace.
    ~BusNamespace();
    BusNamespace(const BusNamespace&) = delete;
    BusNamespace& operator=(const BusNamespace&) = delete;

    // Holds the namespace lock; the doorbells collected while it was held ring after it is released. A lock
    // whose holder died is repaired before the guard is handed out.
    class Guard {
      public:
        // With `without_waiting`, ok() is false when another holder has the lock.
        explicit Guard(BusNamespace& bus, bool without_waiting = false);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool ok() const { return ok_; }
        // Freezes the caller at release, still holding the lock (injected fault).
        void hang_on_release() { hang_ = true; }
        // Rings, after release, every member of `bus` that may sleep.
        void wake_bus(uint32_t bus);
        void wake_slot(uint32_t slot) { wake_[slot / 32] |= 1u << (slot % 32); }

      private:
        BusNamespace& bus_;
        bool ok_ = false;
        bool hang_ = false;
        uint32_t wake_[kSlotWords] = {};
    };

    SharedBus& shared() { return *shared_; }
    // Whether the last user removed the namespace; a handle must then be opened in a fresh one. Read it
    // under the lock, before allocating a slot.
    bool closed() const { return shared_->closed.load() != 0; }
    Slot& slot(uint32_t index) { return shared_->slots[index]; }
    uint32_t bus_of(int32_t channel) const { return shared_->bus_of_channel[channel]; }
    // TimingMode of the namespace, fixed when it was created.
    uint32_t timing() const { return shared_->timing; }

    // All of the following need the lock (a Guard).
    // A free slot for a handle on `channel`, or a negative status.
    int32_t allocate_slot(Guard& guard, int32_t channel, InitAccess access);
    void release_slot(Guard& guard, uint32_t slot);
    void bus_on(Guard& guard, uint32_t slot);
    void bus_off(Guard& guard, uint32_t slot);
    // Puts the frame on the bus, or keeps it pending while no other channel's handle is on bus. On a timed
    // bus the frame waits for its turn by arbitration and is delivered when its last bit has passed.
    int32_t write(Guard& guard, uint32_t slot, const Frame& frame);
    // Forgets handles of processes that ended; `force` skips the check's rate limit.
    void reap(Guard& guard, bool force);
    // As reap, with the time already read (`now`, monotonic_ns()).
    void reap(Guard& guard, bool force, uint64_t now);
    // The head of a bus ring, where a handle going on bus starts reading.
    uint32_t head(uint32_t bus) const { return shared_->buses[bus].head.load(std::memory_order_acquire); }

    // Without the lock: the next frame for `view` at or after `cursor`, advancing it. TRELIX_OK with the
    // frame and its time in nanoseconds, TRELIX_ERR_NOMSG when none is there, TRELIX_ERR_OVERRUN when frames
    // were lost (the cursor then points at the oldest frame kept).
    int32_t read(const ReaderView& view, uint32_t& cursor, Frame& frame, uint64_t& time_ns);
    // Whether frames of the bus lie beyond `cursor` (not necessarily for this reader).
    bool has_frames(uint32_t bus, uint32_t cursor) const { return head(bus) != cursor; }

    platform::Doorbells& doorbells() { return *doorbells_; }

    // Timed buses. Whoever holds the lock moves the bus on to the present (every function taking a Guard
    // does); between calls, waiting threads take turns to wake when the next frame ends.
    // Without the lock: moves the bus on if something is due.
    void keep_time(uint32_t bus);
    // With the lock: moves the bus on to the present.
    void catch_up(Guard& guard, uint32_t bus);
    // Without the lock, for a thread about to sleep: the time it should wake at to move the bus on (kNever
    // when nothing is due). `ticket` becomes nonzero when the thread is the one that wakes first; it gives
    // the ticket back with end_wait() after its sleep.
    uint64_t plan_wait(uint32_t bus, uint64_t now, uint32_t& ticket);
    void end_wait(uint32_t bus, uint32_t ticket);
    // Without the lock: whether `channel` is bus-off at `time`.
    bool bus_off_at(int32_t channel, uint64_t time) const;
    // The busy share of the last second of `channel`'s bus in hundredths of a percent.
    uint32_t bus_load(Guard& guard, int32_t channel);
    // Takes `channel` off the bus for `duration_ns` from now: its waiting frames are dropped, it sends and
    // hears nothing until then.
    void start_bus_off(Guard& guard, int32_t channel, uint64_t duration_ns);
    // Error frames at `per_second` (0: none) on `channel`'s bus from now on.
    void set_error_frames(Guard& guard, int32_t channel, uint32_t per_second);
    // Whether a bit rate of `rate` bit/s on `channel` differs from that set on another channel of its bus.
    bool bit_rate_conflict(int32_t channel, uint32_t rate) const;

  private:
    BusNamespace() = default;
    static std::shared_ptr<BusNamespace> attach(std::unique_ptr<platform::SharedRegion> region,
                                                const std::string& full_name);
    // Removes the other namespaces of this word size whose handles all belong to ended processes.
    static void sweep_abandoned(const std::string& own_name);
    void publish(uint32_t bus, uint32_t slot, const Frame& frame, uint64_t time_ns);
    void publish_from(uint32_t bus, uint32_t origin, const Frame& frame, uint64_t time_ns);
    static void initialize_timing(SharedBus& shared, const TimingSettings& timing, uint64_t now);
    int32_t write_timed(Guard& guard, uint32_t slot, const Frame& frame);
    // Moves the timed bus on to `now`: frames whose end has passed are delivered, the next frame is chosen
    // by arbitration, error frames and bus-offs take effect.
    void advance(Guard& guard, uint32_t bus, uint64_t now);
    // Drops the frames waiting on `slot` of a timed bus; the frame on the bus, if it is one of them, is cut.
    void drop_timed_queue(uint32_t slot, uint64_t now);
    void finish_item(Guard& guard, uint32_t bus);
    void account_busy(uint32_t bus, uint64_t from, uint64_t to);
    uint32_t bit_rate(uint32_t bus) const;
    uint64_t wire_ns(uint32_t bus, uint32_t bits) const;
    uint32_t deaf_channels(uint32_t bus, uint64_t time) const;
    // The earliest time from `from` on at which a node of a channel other than `channel` acknowledges.
    uint64_t acknowledged_from(uint32_t bus, int32_t channel, uint64_t from) const;
    void update_due(Guard& guard, uint32_t bus, uint64_t now);
    bool other_node_on_bus(uint32_t bus, int32_t channel) const;
    // Recounts what is derived from the slots, after a holder of the lock died in the middle of a change.
    void rebuild();
    bool in_use_anywhere() const;
    // Marks the namespace closed and removes its name when no handle of any process is left (lock held).
    void remove_if_unused();

    std::unique_ptr<platform::SharedRegion> region_;
    std::unique_ptr<platform::RobustLock> lock_;
    std::unique_ptr<platform::Doorbells> doorbells_;
    SharedBus* shared_ = nullptr;
    platform::ProcessIdentity self_;
};

}  // namespace trelix_virtual
