#pragma once

#include <string_view>

#include "base/log.h"

namespace nembra::fuzz {

// Accepts every level and drops the lines, so that the code that builds log lines runs too, without the
// output slowing the fuzzer down.
class QuietLogger final : public log::Logger {
  public:
    bool enabled(log::Level) const override { return true; }
    void write(log::Level, std::string_view, std::string_view message) override { bytes_ += message.size(); }

  private:
    std::size_t bytes_ = 0;
};

inline void install_quiet_logger() {
    static QuietLogger logger;
    log::install(&logger);
}

}  // namespace nembra::fuzz
