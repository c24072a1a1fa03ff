#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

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

namespace detail {

template <class T>
struct ChannelShared {
    explicit ChannelShared(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    const std::size_t capacity;
    std::uint64_t dropped = 0;  // items dropped because the queue was full, not yet reported
    std::size_t senders = 0;
    bool receiver_alive = true;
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

    bool send(T value) {
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            if (shared_->items.size() >= shared_->capacity) {
                shared_->items.pop_front();
                ++shared_->dropped;
            }
            shared_->items.push_back(std::move(value));
        }
        shared_->arrived.notify_one();
        return true;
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
        shared_->arrived.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
        return pop(lock).value;
    }

    // Waits until `deadline` at most.
    template <class Clock, class Duration>
    Received<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->arrived.wait_until(lock, deadline,
                                         [&] { return !shared_->items.empty() || shared_->senders == 0; })) {
            return {RecvStatus::Timeout, std::nullopt};
        }
        return pop(lock);
    }

    // Waits until `clock` reads `deadline` at most; a clock that tests move by hand wakes the wait as it
    // moves.
    Received<T> recv_until(const Clock& clock, Instant deadline) {
        std::unique_lock lock(shared_->mutex);
        if (!clock.wait_until(lock, shared_->arrived, deadline,
                              [&] { return !shared_->items.empty() || shared_->senders == 0; })) {
            return {RecvStatus::Timeout, std::nullopt};
        }
        return pop(lock);
    }

    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    Received<T> try_recv() { return recv_for(std::chrono::nanoseconds(0)); }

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
        std::deque<T> leftover;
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
