#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace nembra::test {

// A clock that stands still until a test moves it, so timers are checked exactly at their edges.
// It starts at an arbitrary instant far from the epoch; reading and advancing it are thread-safe.
class FakeClock final : public Clock {
  public:
    FakeClock() : now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    Instant now() const override { return Instant(Instant::duration(now_.load())); }

    void advance(std::chrono::nanoseconds step) {
        now_.fetch_add(std::chrono::duration_cast<Instant::duration>(step).count());
    }

  private:
    std::atomic<Instant::rep> now_;
};

}  // namespace nembra::test
