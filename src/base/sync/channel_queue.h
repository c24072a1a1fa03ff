#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sync/ring_buffer.h"

namespace nembra::sync {

// What a timed receive got.
enum class RecvStatus {
    Value,         // an item
    Timeout,       // nothing within the wait
    Disconnected,  // every sender is gone and the queue is empty
};

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;
};

// Outcome of a send that may be refused for lack of room.
enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelShared {
    explicit ChannelShared(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable arrived;
    RingBuffer<T> items;
    const std::size_t capacity;
    std::uint64_t dropped = 0;  // items dropped because the queue was full, not yet reported
    std::size_t senders = 0;
    std::size_t waiting = 0;  // receiving threads blocked in a wait; senders wake only these
    // Every receiving thread blocked now was woken since it last found the queue empty: later items need no
    // wake-up of their own, which spares a sender that outpaces a waking receiver a system call per item.
    bool woken = false;
    bool receiver_alive = true;

    // Appends an item, dropping the oldest when the queue is full.
    void push(T&& value) {
        if (items.size() >= capacity) {
            items.pop_front();
            ++dropped;
        }
        items.push_back(std::move(value));
    }

    // Appends the items of `values` in order, dropping the oldest when the queue is full, and empties
    // `values`. Into an empty queue that takes them all, the two storages change places, so no item moves,
    // as long as both are small: a large one, which goes once it runs empty after a light fill, stays where
    // it grew rather than being let go and grown again at the other end.
    void push_all(RingBuffer<T>& values) {
        if (items.empty() && values.size() <= capacity && items.storage_kept() && values.storage_kept()) {
            items.swap(values);
            return;
        }
        for (; !values.empty(); values.pop_front()) push(std::move(values.front()));
    }

    // Moves up to `max` items to the back of `out` in order; an empty `out` that takes them all changes
    // storage with the queue instead, both storages being small (as in push_all). The count moved.
    std::size_t take_into(RingBuffer<T>& out, std::size_t max) {
        const std::size_t n = std::min(max, items.size());
        if (out.empty() && n == items.size() && items.storage_kept() && out.storage_kept()) {
            out.swap(items);
            return n;
        }
        for (std::size_t taken = 0; taken < n; ++taken, items.pop_front())
            out.push_back(std::move(items.front()));
        return n;
    }

    std::size_t take_into(std::vector<T>& out, std::size_t max) {
        std::size_t n = 0;
        for (; n < max && !items.empty(); ++n, items.pop_front()) out.push_back(std::move(items.front()));
        return n;
    }

    bool ready() const { return !items.empty() || senders == 0; }

    // ready(), for a receiver that waits (again) when it is false: the next item has to wake it.
    bool ready_or_wait() {
        if (ready()) return true;
        woken = false;
        return false;
    }

    // Whether a sender that just queued items wakes the waiting receivers; counts the wake-up as done.
    bool take_wake() {
        if (waiting == 0 || woken) return false;
        woken = true;
        return true;
    }

    // Waits on `arrived` until `ready()` or, with a deadline, until the deadline; false on the deadline.
    template <class Deadline>
    bool wait(std::unique_lock<std::mutex>& lock, const Deadline* deadline) {
        while (!ready_or_wait()) {
            ++waiting;
            bool timed_out = false;
            if (deadline) {
                timed_out = arrived.wait_until(lock, *deadline) == std::cv_status::timeout;
            } else {
                arrived.wait(lock);
            }
            --waiting;
            if (timed_out && !ready()) return false;
        }
        return true;
    }
};

}  // namespace detail

// Sending end of a multi-producer queue; copies share it. Sending never blocks. It fails (returns false)
// once the receiver is gone. A bounded queue that is full drops its oldest item to make room and counts it.
template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    bool send(T value) { return send_batch(std::span<T>(&value, 1)); }

    // Sends the items of `values` in order (moving them out) under one lock, waking a waiting receiver once
    // for all of them. False, sending none, once the receiver is gone.
    bool send_batch(std::span<T> values) {
        bool dropped;
        return send_batch(values, dropped);
    }

    // As send_batch; `dropped` tells, under the same lock, whether items dropped for lack of room wait to be
    // counted by take_dropped.
    bool send_batch(std::span<T> values, bool& dropped) {
        bool wake;
        {
            std::lock_guard lock(shared_->mutex);
            dropped = shared_->dropped > 0;
            if (!shared_->receiver_alive) return false;
            for (T& value : values) shared_->push(std::move(value));
            dropped = shared_->dropped > 0;
            wake = !values.empty() && shared_->take_wake();
        }
        if (wake) shared_->arrived.notify_all();
        return true;
    }

    // As send_batch, from a ring buffer, which it leaves empty (also when sending fails): an empty queue
    // takes the whole batch by changing storage with it.
    bool send_batch(RingBuffer<T>& values, bool& dropped) {
        bool wake;
        {
            std::lock_guard lock(shared_->mutex);
            dropped = shared_->dropped > 0;
            if (!shared_->receiver_alive) {
                values.clear();
                return false;
            }
            wake = !values.empty() && shared_->take_wake();
            shared_->push_all(values);
            dropped = shared_->dropped > 0;
        }
        if (wake) shared_->arrived.notify_all();
        return true;
    }

    // Sends `value` unless `limit` items or more are queued already: Full (the value is dropped) then, and
    // Closed once the receiver is gone. Items sent with plain `send` count towards the limit too.
    SendStatus send_within(T value, std::size_t limit) {
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return SendStatus::Closed;
            if (shared_->items.size() >= limit) return SendStatus::Full;
            shared_->push(std::move(value));
            if (!shared_->take_wake()) return SendStatus::Sent;
        }
        shared_->arrived.notify_all();
        return SendStatus::Sent;
    }

    // True while the receiving end exists.
    bool receiver_alive() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_alive;
    }

    // Items dropped for lack of room since the last call; the count restarts at 0.
    std::uint64_t take_dropped() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->dropped, 0);
    }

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

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

// Receiving end; move-only. Dropping it makes every later send fail.
template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Waits without limit; nothing when every sender is gone and the queue is drained.
    std::optional<T> recv() {
        std::unique_lock lock(shared_->mutex);
        shared_->wait(lock, static_cast<const std::chrono::steady_clock::time_point*>(nullptr));
        return pop(lock).value;
    }

    // Waits without limit, then appends every item queued, at most `max`, to `out` in order. False, with
    // nothing appended, once every sender is gone and the queue is drained.
    // `out` is a vector or a ring buffer; an empty ring buffer that takes everything queued changes storage
    // with the queue, so that no item moves.
    template <class Out>
    bool recv_batch(Out& out, std::size_t max) {
        return recv_batch_until(out, max, static_cast<const std::chrono::steady_clock::time_point*>(nullptr))
                   .status == RecvStatus::Value;
    }

    // As recv_batch, but waits until `deadline` at most (without limit when it is null): Value when items
    // were appended, Timeout when none came, Disconnected once every sender is gone and the queue is drained.
    template <class Out, class Deadline>
    Received<std::size_t> recv_batch_until(Out& out, std::size_t max, const Deadline* deadline) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->wait(lock, deadline)) return {RecvStatus::Timeout, std::nullopt};
        if (shared_->items.empty()) return {RecvStatus::Disconnected, std::nullopt};
        return {RecvStatus::Value, shared_->take_into(out, max)};
    }

    // Waits until `deadline` at most.
    template <class Clock, class Duration>
    Received<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->wait(lock, &deadline)) return {RecvStatus::Timeout, std::nullopt};
        return pop(lock);
    }

    // Waits until `clock` reads `deadline` at most; a clock that tests move by hand wakes the wait as it
    // moves.
    Received<T> recv_until(const Clock& clock, Instant deadline) {
        std::unique_lock lock(shared_->mutex);
        // Counted as waiting throughout: the lock is free only while the clock waits.
        ++shared_->waiting;
        const bool ready =
            clock.wait_until(lock, shared_->arrived, deadline, [&] { return shared_->ready_or_wait(); });
        --shared_->waiting;
        if (!ready) return {RecvStatus::Timeout, std::nullopt};
        return pop(lock);
    }

    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Takes an item only if one is there, without waiting: a timed wait whose deadline has passed still
    // sleeps until the kernel's timer fires, tens of microseconds later.
    Received<T> try_recv() {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->ready()) return {RecvStatus::Timeout, std::nullopt};
        return pop(lock);
    }

    // Items dropped for lack of room since the last call.
    std::uint64_t take_dropped() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->dropped, 0);
    }

  private:
    Received<T> pop(std::unique_lock<std::mutex>&) {
        if (shared_->items.empty()) return {RecvStatus::Disconnected, std::nullopt};
        Received<T> out{RecvStatus::Value, std::move(shared_->items.front())};
        shared_->items.pop_front();
        return out;
    }

    void reset() {
        if (!shared_) return;
        RingBuffer<T> leftover;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            leftover.swap(shared_->items);  // released outside the lock
        }
        shared_.reset();
    }

    std::shared_ptr<detail::ChannelShared<T>> shared_;
};

// A new multi-producer queue. `capacity` bounds it (oldest items dropped); unbounded by default.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel_queue(
    std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
    auto shared = std::make_shared<detail::ChannelShared<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace nembra::sync
