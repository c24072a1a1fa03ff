#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nembra::sync {

// What a broadcast receiver got.
enum class BroadcastStatus {
    Value,    // `value` holds the next event
    Lagged,   // the receiver fell behind; `missed` events were lost, the next receive continues with the
              // oldest event still held
    Closed,   // every sender is gone and everything queued has been received
    Timeout,  // nothing arrived within the wait (timed receives only)
};

template <class T>
struct BroadcastItem {
    BroadcastStatus status;
    std::optional<T> value;
    std::uint64_t missed = 0;
};

namespace detail {

// The ring shared by all senders and receivers of one broadcast queue. Events carry a sequence number;
// each receiver keeps the sequence number of the next event it wants. A slot remembers how many receivers
// still have to read it, so the last reader moves the event out instead of copying it.
template <class T>
struct BroadcastShared {
    struct Slot {
        std::uint64_t seq = 0;
        std::size_t remaining = 0;
        std::optional<T> value;
    };

    explicit BroadcastShared(std::size_t cap) : capacity(cap), slots(cap) {}

    std::mutex mutex;
    std::condition_variable arrived;
    const std::size_t capacity;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next event sent
    std::size_t senders = 0;
    std::size_t receivers = 0;

    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

    // Marks the events from `from` on as read by one receiver that is going away.
    void release_from(std::uint64_t from) {
        for (std::uint64_t seq = std::max(from, oldest()); seq < tail; ++seq) {
            Slot& slot = slots[seq % capacity];
            if (slot.seq == seq && slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
        }
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sending end of a bounded broadcast queue. Copies share the queue; the queue closes for receivers when
// the last copy is gone. Sending never blocks: a receiver more than `capacity` events behind loses the
// oldest, and with no receiver subscribed the event is dropped.
template <class T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared)
        : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.shared_) {}
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~BroadcastSender() { reset(); }

    // Sends to every receiver subscribed now; returns the number of receivers the event went to.
    std::size_t send(T value) {
        std::size_t receivers;
        {
            std::lock_guard lock(shared_->mutex);
            receivers = shared_->receivers;
            if (receivers == 0) return 0;
            auto& slot = shared_->slots[shared_->tail % shared_->capacity];
            slot.seq = shared_->tail;
            slot.remaining = receivers;
            slot.value = std::move(value);
            ++shared_->tail;
        }
        shared_->arrived.notify_all();
        return receivers;
    }

    // A new receiver that sees every event sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  private:
    void reset() {
        if (!shared_) return;
        bool last;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->arrived.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

// Receiving end of a broadcast queue; move-only.
template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : shared_(std::move(other.shared_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { reset(); }

    // Waits without limit for the next event, a lag report, or the close.
    BroadcastItem<T> recv() {
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto item = take(lock)) return std::move(*item);
            shared_->arrived.wait(lock);
        }
    }

    // As recv, but gives Timeout when nothing came within `timeout`.
    template <class Rep, class Period>
    BroadcastItem<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto item = take(lock)) return std::move(*item);
            if (shared_->arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto late = take(lock)) return std::move(*late);
                return {BroadcastStatus::Timeout, std::nullopt, 0};
            }
        }
    }

    // Never waits: Timeout when nothing is there.
    BroadcastItem<T> try_recv() {
        std::unique_lock lock(shared_->mutex);
        if (auto item = take(lock)) return std::move(*item);
        return {BroadcastStatus::Timeout, std::nullopt, 0};
    }

  private:
    friend class BroadcastSender<T>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared)
        : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        next_ = shared_->tail;
    }

    std::optional<BroadcastItem<T>> take(std::unique_lock<std::mutex>&) {
        auto& s = *shared_;
        if (next_ < s.oldest()) {
            std::uint64_t missed = s.oldest() - next_;
            next_ = s.oldest();
            return BroadcastItem<T>{BroadcastStatus::Lagged, std::nullopt, missed};
        }
        if (next_ < s.tail) {
            auto& slot = s.slots[next_ % s.capacity];
            ++next_;
            if (--slot.remaining == 0) {
                BroadcastItem<T> item{BroadcastStatus::Value, std::move(slot.value), 0};
                slot.value.reset();
                return item;
            }
            return BroadcastItem<T>{BroadcastStatus::Value, slot.value, 0};
        }
        if (s.senders == 0) return BroadcastItem<T>{BroadcastStatus::Closed, std::nullopt, 0};
        return std::nullopt;
    }

    void reset() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->release_from(next_);
            --shared_->receivers;
        }
        shared_.reset();
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
    std::uint64_t next_ = 0;
};

// A new broadcast queue holding at most `capacity` events per receiver, with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_queue(std::size_t capacity) {
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
    BroadcastSender<T> sender(shared);
    BroadcastReceiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace nembra::sync
