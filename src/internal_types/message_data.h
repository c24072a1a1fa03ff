#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

namespace nembra {

// The bytes of a J1939 message. Up to the 8 bytes of one CAN frame they are held inline, so a received
// single-frame message costs no heap allocation; longer messages (the transport protocol's, up to 1785
// bytes) keep theirs on the heap.
class MessageData {
  public:
    static constexpr std::size_t kInline = 8;

    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    MessageData() = default;
    // `count` bytes of `value`.
    explicit MessageData(std::size_t count, std::uint8_t value = 0) {
        resize(count);
        std::fill(begin(), end(), value);
    }
    template <class Iterator,
              class = std::enable_if_t<std::is_base_of_v<
                  std::input_iterator_tag, typename std::iterator_traits<Iterator>::iterator_category>>>
    MessageData(Iterator first, Iterator last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<Iterator>::iterator_category>) {
            resize(static_cast<std::size_t>(std::distance(first, last)));
            std::copy(first, last, begin());
        } else {
            for (; first != last; ++first) push_back(*first);
        }
    }
    MessageData(std::initializer_list<std::uint8_t> bytes) : MessageData(bytes.begin(), bytes.end()) {}
    explicit MessageData(std::span<const std::uint8_t> bytes) : MessageData(bytes.begin(), bytes.end()) {}
    MessageData(const std::vector<std::uint8_t>& bytes) : MessageData(bytes.begin(), bytes.end()) {}

    MessageData(const MessageData& other) : MessageData(other.begin(), other.end()) {}
    MessageData(MessageData&& other) noexcept { take(other); }
    MessageData& operator=(const MessageData& other) {
        if (this != &other) {
            resize(other.size_);
            if (size_ > 0) std::memmove(data(), other.data(), size_);
        }
        return *this;
    }
    MessageData& operator=(MessageData&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~MessageData() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* data() { return bytes_; }
    const std::uint8_t* data() const { return bytes_; }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }

    // Replaces the bytes with the `count` bytes at `bytes`, of which at least kInline may be read however
    // small `count` is (a CAN frame's buffer). Up to kInline bytes the copy has a fixed length, so a received
    // single frame costs no call for a length known only at run time.
    void assign_padded(const std::uint8_t* bytes, std::size_t count) {
        if (count <= kInline) {
            release();
            std::memcpy(inline_, bytes, kInline);
        } else {
            reserve(count);
            std::memcpy(bytes_, bytes, count);
        }
        size_ = static_cast<std::uint32_t>(count);
    }

    // New bytes are 0.
    void resize(std::size_t count) {
        reserve(count);
        if (count > size_) std::memset(data() + size_, 0, count - size_);
        size_ = static_cast<std::uint32_t>(count);
    }
    void push_back(std::uint8_t byte) {
        if (size_ == capacity_) reserve(std::max<std::size_t>(2 * capacity_, kInline));
        data()[size_++] = byte;
    }

    bool operator==(const MessageData& other) const {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
    }
    bool operator==(const std::vector<std::uint8_t>& other) const {
        return size_ == other.size() && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
    }

  private:
    bool on_heap() const { return bytes_ != inline_; }

    void reserve(std::size_t count) {
        if (count <= capacity_) return;
        auto* bytes = new std::uint8_t[count];
        if (size_ > 0) std::memcpy(bytes, data(), size_);
        release();
        bytes_ = bytes;
        capacity_ = static_cast<std::uint32_t>(count);
    }
    void release() {
        if (on_heap()) delete[] bytes_;
        bytes_ = inline_;
        capacity_ = kInline;
    }
    // Takes the bytes of `other`, which is left empty; this one holds nothing of its own.
    void take(MessageData& other) {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (other.on_heap()) {
            bytes_ = other.bytes_;
        } else {
            // All kInline bytes, whatever the size: a copy of fixed length is a single move of a register.
            std::memcpy(inline_, other.inline_, kInline);
            bytes_ = inline_;
        }
        other.bytes_ = other.inline_;
        other.size_ = 0;
        other.capacity_ = kInline;
    }

    std::uint8_t inline_[kInline] = {};
    std::uint8_t* bytes_ = inline_;  // inline_, or the heap block of a longer message
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInline;
};

}  // namespace nembra
