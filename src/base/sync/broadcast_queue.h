#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// What a batch receive got: Value when at least one event was appended, Lagged with `missed` events lost
// (nothing appended), or Closed.
struct BroadcastBatch {
    BroadcastStatus status;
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

    // The slots are reserved, not made: they are made as the ring first needs them, so that a queue that
    // carries few events never touches (and keeps resident) the memory of all of them.
    explicit BroadcastShared(std::size_t cap) : capacity(cap) { slots.reserve(cap); }

    std::mutex mutex;
    std::condition_variable arrived;
    const std::size_t capacity;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next event sent
    // Sequence number of the event in slot 0. Whenever every receiver has read everything, the next event
    // starts again at slot 0: receivers that keep up use the first few slots over and over, which stay in
    // the cache, instead of walking through all of them.
    std::uint64_t base = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::size_t waiting = 0;  // receivers blocked in a wait; senders wake only these
    // Every receiver blocked now was woken since it began to wait: later events need no wake-up of their
    // own, which spares a writer that outpaces a waking receiver a system call per event.
    bool woken = false;
    // Events held and not yet received, counted once for each receiver that has still to take them.
    std::size_t unread = 0;
    // Senders waiting for the receivers to catch up (wait_for_backlog), and the backlog they wait for.
    std::condition_variable drained;
    std::size_t throttled = 0;
    std::size_t resume_at = 0;

    Slot& slot_of(std::uint64_t seq) { return slots[(seq - base) % capacity]; }

    // Stores one event for `receivers` receivers.
    void push(T&& value, std::size_t readers) {
        if (unread == 0) base = tail;  // everything held was read: start at slot 0 again
        const std::size_t index = (tail - base) % capacity;
        if (index == slots.size()) slots.emplace_back();  // made as the ring first reaches it
        Slot& slot = slots[index];
        unread =
            unread - slot.remaining + readers;  // an overwritten event is lost to whoever had not read it
        slot.seq = tail;
        slot.remaining = readers;
        slot.value = std::move(value);
        ++tail;
    }

    // Waits on `arrived`, counted as waiting.
    template <class Wait>
    auto wait(Wait&& how) {
        ++waiting;
        woken = false;
        auto result = how();
        --waiting;
        return result;
    }

    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

    // Marks the events from `from` on as read by one receiver that is going away.
    void release_from(std::uint64_t from) {
        for (std::uint64_t seq = std::max(from, oldest()); seq < tail; ++seq) {
            Slot& slot = slot_of(seq);
            if (slot.seq == seq && slot.remaining > 0) {
                --unread;
                if (--slot.remaining == 0) slot.value.reset();
            }
        }
        wake_throttled();
    }

    // Wakes the senders waiting in wait_for_backlog once the backlog is down to what they wait for.
    void wake_throttled() {
        if (throttled > 0 && unread <= resume_at) drained.notify_all();
    }

    // Waits until the backlog is at most `low_water` or the queue closed (no sender left), but not past
    // `deadline`; false when the deadline ended the wait.
    bool wait_for_backlog(std::size_t low_water, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        const auto done = [&] { return unread <= low_water || senders == 0; };
        if (done()) return true;
        // Several waiters: the receivers wake them all at the highest mark any of them waits for.
        resume_at = throttled == 0 ? low_water : std::max(resume_at, low_water);
        ++throttled;
        const bool came_down = drained.wait_until(lock, deadline, done);
        --throttled;
        return came_down;
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The backlog of a broadcast queue (events sent and not yet received, summed over the receivers), watched
// without being a sender: the queue closes for its receivers when the last sender goes, whoever watches.
template <class T>
class BroadcastBacklog {
  public:
    explicit BroadcastBacklog(std::shared_ptr<detail::BroadcastShared<T>> shared)
        : shared_(std::move(shared)) {}

    std::size_t value() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->unread;
    }

    // Waits until the backlog is at most `low_water` or the queue has closed, but not past `deadline`;
    // false when the deadline ended the wait.
    bool wait_for(std::size_t low_water, std::chrono::steady_clock::time_point deadline) const {
        return shared_->wait_for_backlog(low_water, deadline);
    }

  private:
    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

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
    std::size_t send(T value) { return send_batch(std::span<T>(&value, 1)); }

    // Sends the events of `values` in order (moving them out) under one lock, and wakes the receivers that
    // wait once for all of them; returns the number of receivers they went to.
    std::size_t send_batch(std::span<T> values) { return send_all(values).receivers; }

    // As send, and returns backlog() as it was right after the event went in, under the same lock.
    std::size_t send_then_backlog(T value) { return send_all(std::span<T>(&value, 1)).backlog; }

    // A new receiver that sees every event sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

    // The events sent and not yet received, summed over the receivers (with one receiver: how far it is
    // behind).
    std::size_t backlog() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->unread;
    }

    // Waits until backlog() is at most `low_water`, but not past `deadline`; true when the backlog came down
    // (or was down already), false when the deadline ended the wait. Senders that wait hold back nothing
    // else: other senders and the receivers go on.
    bool wait_for_backlog(std::size_t low_water, std::chrono::steady_clock::time_point deadline) const {
        return shared_->wait_for_backlog(low_water, deadline);
    }

    // The queue's backlog, to watch and wait on without keeping the queue open as a sender copy would.
    BroadcastBacklog<T> backlog_watch() const { return BroadcastBacklog<T>(shared_); }

  private:
    struct Sent {
        std::size_t receivers;
        std::size_t backlog;
    };

    Sent send_all(std::span<T> values) {
        Sent sent;
        bool wake;
        {
            std::lock_guard lock(shared_->mutex);
            sent.receivers = shared_->receivers;
            if (sent.receivers == 0 || values.empty()) {
                sent.backlog = shared_->unread;
                return sent;
            }
            for (T& value : values) shared_->push(std::move(value), sent.receivers);
            sent.backlog = shared_->unread;
            wake = shared_->waiting > 0 && !shared_->woken;
            if (wake) shared_->woken = true;
        }
        if (wake) shared_->arrived.notify_all();
        return sent;
    }

    void reset() {
        if (!shared_) return;
        bool last;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) {
            shared_->arrived.notify_all();
            shared_->drained.notify_all();  // a backlog watch waits no longer on a closed queue
        }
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
            shared_->wait([&] {
                shared_->arrived.wait(lock);
                return true;
            });
        }
    }

    // Waits without limit for events, then appends every event available, at most `max`, to `out` in
    // order. A lag report or the close comes alone, before any later event.
    BroadcastBatch recv_batch(std::vector<T>& out, std::size_t max) {
        std::unique_lock lock(shared_->mutex);
        auto& s = *shared_;
        for (;;) {
            if (next_ < s.oldest()) {
                const std::uint64_t missed = s.oldest() - next_;
                next_ = s.oldest();
                return {BroadcastStatus::Lagged, missed};
            }
            if (next_ < s.tail) {
                for (std::size_t n = 0; n < max && next_ < s.tail; ++n) out.push_back(take_next());
                s.wake_throttled();
                return {BroadcastStatus::Value, 0};
            }
            if (s.senders == 0) return {BroadcastStatus::Closed, 0};
            s.wait([&] {
                s.arrived.wait(lock);
                return true;
            });
        }
    }

    // As recv, but gives Timeout when nothing came within `timeout`.
    template <class Rep, class Period>
    BroadcastItem<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto item = take(lock)) return std::move(*item);
            if (shared_->wait([&] { return shared_->arrived.wait_until(lock, deadline); }) ==
                std::cv_status::timeout) {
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
            BroadcastItem<T> item{BroadcastStatus::Value, take_next(), 0};
            s.wake_throttled();
            return item;
        }
        if (s.senders == 0) return BroadcastItem<T>{BroadcastStatus::Closed, std::nullopt, 0};
        return std::nullopt;
    }

    // The event at `next_`, which is held; the last receiver to read a slot moves its event out. Called
    // with the lock held.
    T take_next() {
        auto& slot = shared_->slot_of(next_);
        ++next_;
        --shared_->unread;
        if (--slot.remaining == 0) {
            T value = std::move(*slot.value);
            slot.value.reset();
            return value;
        }
        return *slot.value;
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
