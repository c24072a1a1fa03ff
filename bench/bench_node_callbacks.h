// The transmit and address callbacks that the benchmarks' nodes share. A node is any record with a `mutex`,
// a condition variable `changed` and the counters `confirmed`, `failed` and the flag `claimed`; each callback
// updates them under the mutex and wakes the benchmark's waits.
#pragma once

#include <cstdint>
#include <mutex>

#include "nembra.h"

namespace nembra::bench {

template <class Node>
void count_transmit_outcome(std::uint32_t, void* context, std::uint32_t, j1939_id, std::uint64_t,
                            std::uint32_t error) {
    auto* node = static_cast<Node*>(context);
    std::lock_guard lock(node->mutex);
    ++(error ? node->failed : node->confirmed);
    node->changed.notify_all();
}

template <class Node>
void note_claim(std::uint32_t, void* context, std::uint8_t, std::uint8_t claimed) {
    auto* node = static_cast<Node*>(context);
    std::lock_guard lock(node->mutex);
    node->claimed = claimed != 0;
    node->changed.notify_all();
}

}  // namespace nembra::bench
