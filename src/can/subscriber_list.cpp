/*
 * Fans each batch read from a shared handle out to its subscribers. Channels add and remove
 * Subscriptions under the list mutex and set changed_. The read thread, in deliver, recopies the
 * list only when that flag is set, filters a batch for one subscriber only when BatchKinds shows
 * it holds a kind that subscriber rejects, and calls each sink with no lock held. remove and
 * deliver meet at each subscription's own mutex, where in_call_ and call_ended_ let remove wait
 * out a call that is running.
 */
#include "can/subscriber_list.h"

#include <algorithm>
#include <utility>

#include "driver_abi/driver_api.h"

namespace nembra::trelix {

namespace {

bool echo_frame(std::uint32_t flags) {
    return (flags & TRELIX_MSG_LOCAL_TXECHO) != 0;
}

}  // namespace

// Every frame is either standard or extended, so setting both reject flags rejects every frame.
bool SubscriberFilter::rejects(const CanChannelEvent& event) const {
    const bool extended = is_extended(event.flags);
    return (!extended && reject_standard) || (extended && reject_extended) ||
           (reject_echoes && echo_frame(event.flags));
}

void BatchKinds::add(std::uint32_t flags) {
    if (is_extended(flags))
        extended = true;
    else
        standard = true;
    if (echo_frame(flags)) echoes = true;
}

bool BatchKinds::any_rejected_by(const SubscriberFilter& filter) const {
    return (standard && filter.reject_standard) || (extended && filter.reject_extended) ||
           (echoes && filter.reject_echoes);
}

void SubscriberList::add(std::shared_ptr<Subscription> subscription) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(subscription));
    changed_.store(true, std::memory_order_release);
}

void SubscriberList::remove(const std::shared_ptr<Subscription>& subscription) {
    {
        std::lock_guard lock(mutex_);
        // Matching is by pointer, so only this exact Subscription is erased.
        std::erase(list_, subscription);
        changed_.store(true, std::memory_order_release);
    }
    std::shared_ptr<CanEventSink> sink;
    {
        std::unique_lock lock(subscription->mutex_);
        // From here the read thread finds no sink; a call that is under way is waited for.
        sink = std::move(subscription->sink_);
        subscription->call_ended_.wait(lock, [&] { return !subscription->in_call_; });
    }
    // The sink goes here, outside the subscription's mutex, unless someone else still holds it.
}

void SubscriberList::deliver(std::span<const CanChannelEvent> batch, BatchKinds kinds) {
    // The flag is cleared before the copy is made, so a change that lands during the copy sets it
    // again and is picked up by the next batch.
    if (changed_.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lock(mutex_);
        current_.assign(list_.begin(), list_.end());
    }
    for (const std::shared_ptr<Subscription>& subscription : current_) {
        std::span<const CanChannelEvent> events = batch;
        if (kinds.any_rejected_by(subscription->filter_)) {
            filtered_.clear();
            for (const CanChannelEvent& event : batch) {
                if (!subscription->filter_.rejects(event)) filtered_.push_back(event);
            }
            events = filtered_;
        }
        if (events.empty()) continue;

        CanEventSink* sink = nullptr;
        {
            std::lock_guard lock(subscription->mutex_);
            if (!subscription->sink_ || !subscription->takes_) continue;
            sink = subscription->sink_.get();
            subscription->in_call_ = true;
        }
        // A removal meanwhile waits for this call, so the sink outlives it.
        const bool takes = sink->take(events);
        {
            std::lock_guard lock(subscription->mutex_);
            subscription->in_call_ = false;
            // A sink that once returned false is skipped from then on, though its subscription
            // stays listed until it is removed.
            if (!takes) subscription->takes_ = false;
        }
        subscription->call_ended_.notify_all();
    }
}

}  // namespace nembra::trelix
