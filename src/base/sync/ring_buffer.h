#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace nembra::sync {

// A first-in first-out sequence in one circular block of storage. It grows by doubling when full and keeps
// its storage while it is in use, so a queue that is filled and drained over and over allocates nothing once
// it has grown to its working size. A large storage goes when the buffer runs empty after a fill that used
// little of it: traffic that keeps filling it keeps it, a burst that has passed lets it go.
template <class T>
class RingBuffer {
  public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Items the storage holds without growing.
    std::size_t capacity() const { return slots_.size(); }
    // Whether the storage stays however little of it a fill uses: only a small one does.
    bool storage_kept() const { return slots_.size() <= kKeptWhenDrained; }

    void push_back(const T& value) { push_back(T(value)); }
    void push_back(T&& value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & mask()].emplace(std::move(value));
        if (++size_ > peak_) peak_ = size_;
    }

    // Builds an item at the back in place.
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == slots_.size()) grow();
        T& item = slots_[(head_ + size_) & mask()].emplace(std::forward<Args>(args)...);
        if (++size_ > peak_) peak_ = size_;
        return item;
    }

    T& front() { return *slots_[head_]; }
    // The item `index` places behind the front.
    T& operator[](std::size_t index) { return *slots_[(head_ + index) & mask()]; }

    void pop_front() {
        slots_[head_].reset();
        head_ = (head_ + 1) & mask();
        if (--size_ == 0) drained();
    }

    // Removes every item.
    void clear() {
        if (size_ == 0) return;
        for (std::size_t n = 0; n < size_; ++n) slots_[(head_ + n) & mask()].reset();
        size_ = 0;
        drained();
    }

    void swap(RingBuffer& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(peak_, other.peak_);
    }

  private:
    // Storage of at most this many items is kept when the buffer runs empty.
    static constexpr std::size_t kKeptWhenDrained = 4096;

    // The buffer ran empty: it starts from the front of its storage again, which goes if the fill used
    // little.
    void drained() {
        head_ = 0;
        if (slots_.size() > kKeptWhenDrained && peak_ <= slots_.size() / 4)
            std::vector<std::optional<T>>().swap(slots_);
        peak_ = 0;
    }

    // The storage holds a power of two of items (16, doubled as it grows), so a position wraps with a mask
    // rather than a division.
    std::size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<std::optional<T>> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t n = 0; n < size_; ++n) larger[n] = std::move(slots_[(head_ + n) & mask()]);
        slots_.swap(larger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t peak_ = 0;  // most items held since the buffer last ran empty
};

}  // namespace nembra::sync
