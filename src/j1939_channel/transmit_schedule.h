#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "internal_types/j1939_channel_event.h"

namespace nembra {

// Most frames the transmit thread keeps waiting for their instant; beyond it, new ones are refused.
inline constexpr std::size_t kTransmitScheduleBound = 4096;

// The transmit thread's time-keeping: frames waiting for their instant, ordered earliest first, and the
// deadlines of the address-claim and transport-protocol timers. Owned by the thread alone.
class TransmitSchedule {
  public:
    // Keeps a frame until its send_at. Frames with equal instants leave in the order they came. The caller
    // refuses frames while the schedule is full.
    void push(J1939TxItem item);
    bool full() const { return heap_.size() >= kTransmitScheduleBound; }
    // The earliest waiting frame, taken out, when its instant is not after `now`.
    std::optional<J1939TxItem> pop_due(Instant now);
    std::size_t delayed_count() const { return heap_.size(); }

    // The send_at of the earliest waiting frame.
    std::optional<Instant> heap_deadline() const;
    std::optional<Instant> ac_deadline() const { return ac_deadline_; }
    std::optional<Instant> tp_deadline() const { return tp_deadline_; }

    // What the address-claim timer step returned: its next instant, or none.
    void set_ac_deadline(std::optional<Instant> deadline) { ac_deadline_ = deadline; }
    // What the transport protocol's timeout step returned: its next instant, or none.
    void set_tp_deadline(std::optional<Instant> deadline) { tp_deadline_ = deadline; }
    // The transport protocol asks to be called at `deadline` at the latest: an earlier pending deadline
    // stays.
    void request_tp_timeout(Instant deadline);

    // True when the deadline is present and not after `now`.
    bool ac_due(Instant now) const { return ac_deadline_ && *ac_deadline_ <= now; }
    bool tp_due(Instant now) const { return tp_deadline_ && *tp_deadline_ <= now; }

    // The earliest of the three deadlines, or none: the thread then waits without limit.
    std::optional<Instant> next_wake() const;

  private:
    struct Delayed {
        J1939TxItem item;
        std::uint64_t order;  // arrival number, so that equal instants keep their order
    };
    // Heap order: the entry that must leave first is on top.
    static bool leaves_later(const Delayed& a, const Delayed& b);

    std::vector<Delayed> heap_;
    std::uint64_t next_order_ = 0;
    std::optional<Instant> ac_deadline_;
    std::optional<Instant> tp_deadline_;
};

}  // namespace nembra
