#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "driver_abi/driver_api.h"

namespace nembra::trelix {

// The bytes of one CAN frame, held inline (no allocation per frame), at most the driver's frame length.
class FrameData {
  public:
    static constexpr std::size_t kCapacity = TRELIX_MAX_FRAME_DATA;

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

}  // namespace nembra::trelix
