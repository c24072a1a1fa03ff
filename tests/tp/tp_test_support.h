#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace nembra::test {

// Records every log line of this test process; installed once as the process-wide logger.
class RecordingLogger final : public log::Logger {
  public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };

    // The process's recorder, installed on first use and emptied.
    static RecordingLogger& fresh() {
        static RecordingLogger* logger = [] {
            auto* created = new RecordingLogger;  // lives as long as the process, like every logger
            log::install(created);
            return created;
        }();
        logger->clear();
        return *logger;
    }

    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace nembra::test
