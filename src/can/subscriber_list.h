#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "can/can_channel_event.h"
#include "can/can_event_sink.h"

namespace nembra::trelix {

// What a subscriber of a shared read handle does not want: frames with an 11-bit or a 29-bit identifier,
// local echoes (frames that a handle of the same CAN channel wrote).
struct SubscriberFilter {
    bool reject_standard = false;
    bool reject_extended = false;
    bool reject_echoes = false;

    bool rejects(const CanChannelEvent& event) const;
};

// The kinds of frame a batch holds, gathered while it is read, so that the fan-out copies a batch only for
// a subscriber that would drop some of it.
struct BatchKinds {
    bool standard = false;
    bool extended = false;
    bool echoes = false;

    void add(std::uint32_t flags);
    bool any_rejected_by(const SubscriberFilter& filter) const;
};

// One CAN channel's place at a shared read handle: its sink and what it filters out.
class Subscription {
  public:
    Subscription(std::shared_ptr<CanEventSink> sink, SubscriberFilter filter)
        : filter_(filter), sink_(std::move(sink)) {}

  private:
    friend class SubscriberList;

    const SubscriberFilter filter_;
    // Guards the three below; held only for a moment, never while the sink runs.
    std::mutex mutex_;
    std::condition_variable call_ended_;
    std::shared_ptr<CanEventSink> sink_;  // null once the subscription was removed
    bool in_call_ = false;                // the read thread is in the sink
    bool takes_ = true;                   // false once the sink declined a batch
};

// The subscribers of a shared read handle. Channels add and remove theirs; the read thread hands each batch
// to every subscriber in turn, each filtered to what it accepts, without any lock held while a sink runs
// (a sink may wait for locks that a writer holds while that writer waits for its channel's handle).
class SubscriberList {
  public:
    void add(std::shared_ptr<Subscription> subscription);
    // Takes `subscription` off the list and lets go of its sink. Returns once the read thread is not in that
    // sink and will never call it again; it waits for a batch in that sink to be taken, but never for one in
    // another subscriber's sink.
    void remove(const std::shared_ptr<Subscription>& subscription);

    // The read thread: hands `batch`, whose frames are of `kinds`, to every subscriber that wants any of it.
    void deliver(std::span<const CanChannelEvent> batch, BatchKinds kinds);

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscription>> list_;  // guarded by mutex_
    std::atomic<bool> changed_{false};                 // list_ changed since the read thread copied it
    // The read thread's own: its copy of the list, renewed only when the list changed, and the room for a
    // filtered batch.
    std::vector<std::shared_ptr<Subscription>> current_;
    std::vector<CanChannelEvent> filtered_;
};

}  // namespace nembra::trelix
