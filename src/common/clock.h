#pragma once

#include <chrono>
#include <memory>

namespace nembra {

// Instants of the monotonic clock; all protocol timeouts and deadlines are measured on it.
using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// The time source of the protocol engines and the transmit thread. Production code uses the steady
// clock; tests hand in a clock they advance by hand, so timers are checked exactly at their edges
// without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

// The shared steady clock.
inline std::shared_ptr<const Clock> steady_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace nembra
