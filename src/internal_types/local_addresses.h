#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

namespace nembra {

// The source addresses the clients of one J1939 channel hold (their claims are Claimed), each with its
// respond flag (0: transfers addressed to it are received silently, 1: answered). The address-claim engine
// writes it as claims change state, under its own lock; the transport protocol reads it, under its own, to
// know the addresses it sends from and answers for. Without a lock of its own: every slot is atomic.
class LocalAddresses {
  public:
    // `address` is held, with `respond`.
    void hold(std::uint8_t address, std::uint8_t respond) {
        const auto previous = slots_[address].exchange(static_cast<std::uint8_t>(kHeld + (respond != 0)));
        if (previous == kFree) held_count_.fetch_add(1);
    }
    // `address` is not held (any more).
    void drop(std::uint8_t address) {
        if (slots_[address].exchange(kFree) != kFree) held_count_.fetch_sub(1);
    }
    // The respond flag of a held address; none when the address is not held.
    std::optional<std::uint8_t> respond_of(std::uint8_t address) const {
        const std::uint8_t slot = slots_[address].load();
        if (slot == kFree) return std::nullopt;
        return static_cast<std::uint8_t>(slot - kHeld);
    }
    bool empty() const { return held_count_.load() == 0; }
    // Every held address with its respond flag.
    std::map<std::uint8_t, std::uint8_t> held() const {
        std::map<std::uint8_t, std::uint8_t> addresses;
        for (unsigned address = 0; address < slots_.size(); ++address) {
            if (auto respond = respond_of(static_cast<std::uint8_t>(address)))
                addresses.emplace(static_cast<std::uint8_t>(address), *respond);
        }
        return addresses;
    }

  private:
    // A slot holds kFree, or kHeld plus the respond flag.
    static constexpr std::uint8_t kFree = 0;
    static constexpr std::uint8_t kHeld = 1;

    std::array<std::atomic<std::uint8_t>, 256> slots_{};
    std::atomic<int> held_count_{0};
};

}  // namespace nembra
