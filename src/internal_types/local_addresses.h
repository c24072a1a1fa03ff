#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "internal_types/j1939_message.h"

namespace nembra {

// The source addresses the clients of one J1939 channel hold (their claims are Claimed), each with its
// respond flag (0: transfers addressed to it are received silently, 1: answered). The address-claim engine
// writes it as claims change state, under its own lock; the transport protocol reads it, under its own, to
// know the addresses it sends from and answers for. Without a lock of its own: every slot is atomic.
//
// The receive work asks it, before any lock, whether a transport-protocol frame can concern the channel at
// all (`may_concern`): every session of the engines runs from or to an address the channel held when the
// session began, so a frame to another node, while every address the channel dropped has had its sessions
// ended (`settle`), concerns none of them.
class LocalAddresses {
  public:
    // `address` is held, with `respond`.
    void hold(std::uint8_t address, std::uint8_t respond) {
        const auto previous = slots_[address].exchange(static_cast<std::uint8_t>(kHeld + (respond != 0)));
        if (previous == kFree) held_count_.fetch_add(1);
    }
    // `address` is not held (any more). Counted before and after, so that a reader that sees the slot free
    // sees the drop begun, and `settle` accounts only for drops whose slot change it can see.
    void drop(std::uint8_t address) {
        if (slots_[address].load() == kFree) return;
        drops_begun_.fetch_add(1);
        if (slots_[address].exchange(kFree) != kFree) held_count_.fetch_sub(1);
        drops_done_.fetch_add(1);
    }
    // The drops completed so far; the transport protocol reads it before it ends the sessions of addresses
    // no longer held, and passes it to `settle` afterwards.
    std::uint32_t drops_done() const { return drops_done_.load(); }
    // The sessions of every address dropped up to `done` (a value of `drops_done`) have ended.
    void settle(std::uint32_t done) { drops_settled_.store(done); }
    // Whether a transport-protocol frame to `destination` may concern a session or a transfer of this
    // channel: one to the global address, to an address held, or any while a dropped address may still have
    // sessions.
    bool may_concern(std::uint8_t destination) const {
        if (destination == kGlobalAddress || slots_[destination].load() != kFree) return true;
        return drops_begun_.load() != drops_settled_.load();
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
    // Drops begun and completed, and the completed count up to which their sessions have ended; they only
    // grow (wrapping), so that an old `settle` never hides a later drop.
    std::atomic<std::uint32_t> drops_begun_{0};
    std::atomic<std::uint32_t> drops_done_{0};
    std::atomic<std::uint32_t> drops_settled_{0};
};

}  // namespace nembra
