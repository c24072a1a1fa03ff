/*
 * Frames wait in a binary heap kept by the std heap algorithms, with the earliest send_at on top
 * and ties broken by arrival number. next_wake merges that top with the address-claim and
 * transport-protocol deadlines into the single instant the thread sleeps until.
 */
#include "j1939_channel/transmit_schedule.h"

#include <algorithm>
#include <utility>

namespace nembra {

// Used as the heap's less-than, "leaves later" puts the earliest frame on top. Two frames due at
// instant 5 with orders 3 and 4 leave as 3, then 4.
bool TransmitSchedule::leaves_later(const Delayed& a, const Delayed& b) {
    if (a.item.send_at != b.item.send_at) return a.item.send_at > b.item.send_at;
    return a.order > b.order;
}

void TransmitSchedule::push(J1939TxItem item) {
    heap_.push_back(Delayed{std::move(item), next_order_++});
    std::push_heap(heap_.begin(), heap_.end(), leaves_later);
}

std::optional<J1939TxItem> TransmitSchedule::pop_due(Instant now) {
    if (heap_.empty() || heap_.front().item.send_at > now) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), leaves_later);
    J1939TxItem item = std::move(heap_.back().item);
    heap_.pop_back();
    return item;
}

std::optional<Instant> TransmitSchedule::heap_deadline() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().item.send_at;
}

void TransmitSchedule::request_tp_timeout(Instant deadline) {
    if (!tp_deadline_ || deadline < *tp_deadline_) tp_deadline_ = deadline;
}

std::optional<Instant> TransmitSchedule::next_wake() const {
    std::optional<Instant> wake = heap_deadline();
    for (const auto& deadline : {ac_deadline_, tp_deadline_}) {
        if (deadline && (!wake || *deadline < *wake)) wake = deadline;
    }
    return wake;
}

}  // namespace nembra
