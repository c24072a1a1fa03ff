#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace nembra {

// Instants of the monotonic clock; all protocol timeouts and deadlines are measured on it.
using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// The time source of the protocol engines and the transmit thread, and what their waits for an instant go
// through. Production code uses the steady clock; tests hand in a clock they advance by hand, which wakes
// the waits for its instants, so timers are checked exactly at their edges without sleeping.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;

    // Waits on `cv`, whose mutex `lock` holds on entry and on return, until `ready()` holds or this clock
    // reads `deadline` or later; yields ready(). Whoever changes what ready() reads notifies `cv` under the
    // mutex. This version waits out the distance to `deadline` on the steady clock, which suits clocks that
    // run at its pace.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            const std::function<bool()>& ready) const {
        return cv.wait_for(lock, deadline - now(), ready);
    }
};

class SteadyClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) const override {
        return cv.wait_until(lock, deadline, ready);
    }
};

// The shared steady clock.
inline std::shared_ptr<const Clock> steady_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace nembra
