#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace nembra::trelix {

// The bytes of one CAN frame, held inline (no allocation per frame). A frame carries at most 64 bytes.
class FrameData {
  public:
    static constexpr std::size_t kCapacity = 64;

    FrameData() = default;
    // Copies at most kCapacity bytes.
    explicit FrameData(std::span<const std::uint8_t> bytes) { assign(bytes); }

    void assign(std::span<const std::uint8_t> bytes) {
        length_ = static_cast<std::uint8_t>(bytes.size() < kCapacity ? bytes.size() : kCapacity);
        if (length_ > 0) std::memcpy(bytes_.data(), bytes.data(), length_);
    }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t> span() const { return {bytes_.data(), length_}; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    bool operator==(const FrameData& other) const {
        return length_ == other.length_ && std::memcmp(bytes_.data(), other.bytes_.data(), length_) == 0;
    }

  private:
    std::uint8_t length_ = 0;
    std::array<std::uint8_t, kCapacity> bytes_{};
};

// What a CAN channel's read thread and its writers broadcast to subscribers.
struct CanChannelEvent {
    enum class Kind : std::uint8_t {
        Frame = 0,        // an ordinary received frame
        ErrorFrame = 1,   // a frame with the error flag 0x20
        TxConfirmed = 2,  // a frame written with a tag was transmitted
        TxFailed = 3,     // a frame written with a tag failed
    };

    Kind kind = Kind::Frame;
    std::uint32_t tx_tag = 0;  // TxConfirmed / TxFailed only
    std::uint32_t id = 0;
    FrameData data;
    std::uint32_t flags = 0;
    std::uint64_t timestamp = 0;  // the driver's time of the read, or the timer read after the write
};

// Error of the two writes: text, driver status, and the timer value read after the failed attempt (0 when
// it could not be read).
struct TrelixWriteError {
    std::string message;
    std::int32_t status = 0;
    std::uint64_t timestamp = 0;

    // "status: message [timestamp]".
    std::string display() const;
};

}  // namespace nembra::trelix
