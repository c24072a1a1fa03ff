#pragma once

#include <chrono>

#include "base/clock.h"

namespace nembra::fuzz {

// A clock that moves only when the input says so, so that every run of one input takes the same path.
class StepClock final : public Clock {
  public:
    Instant now() const override { return now_; }
    void advance(Millis step) { now_ += step; }

  private:
    Instant now_ = Instant(std::chrono::hours(1000));
};

}  // namespace nembra::fuzz
