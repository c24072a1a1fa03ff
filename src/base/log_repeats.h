#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace nembra::log {

// Keeps floods of identical lines, such as one per frame a peer sends, out of the log. Time is cut into
// periods of one second, each starting with the first line after the previous one ended. The first time a
// text comes in a period it is written; the same text again in that period is only counted. Once the period
// is over (noticed at the next line, or when the filter is flushed or destroyed), every text that came again
// is followed by one line: the text and " ... repeated N times", at its level and target. At most kTexts
// different texts are followed per period; further ones are counted and reported as one line.
//
// Not thread-safe: its owner serialises the calls (a thread of its own, or the mutex of the engine).
class RepeatFilter {
  public:
    static constexpr std::size_t kTexts = 256;

    explicit RepeatFilter(std::shared_ptr<const Clock> clock);
    // Reports what the current period counted.
    ~RepeatFilter();
    RepeatFilter(const RepeatFilter&) = delete;
    RepeatFilter& operator=(const RepeatFilter&) = delete;

    // A line to write. `target` names a text that outlives the filter (the log target constants do).
    void write(Level level, std::string_view target, std::string message);
    // Ends the current period, reporting what it counted.
    void flush();

  private:
    struct Text {
        Level level;
        std::string_view target;
        std::uint64_t repeats = 0;
    };

    std::shared_ptr<const Clock> clock_;
    std::optional<Instant> period_start_;
    std::unordered_map<std::string, std::size_t> index_;  // text -> its place in texts_
    std::vector<std::pair<std::string, Text>> texts_;     // in the order they first came
    std::uint64_t untracked_ = 0;                         // lines beyond kTexts different texts
    Level untracked_level_ = Level::Warn;
    std::string_view untracked_target_;
};

}  // namespace nembra::log

// Logs a line through a RepeatFilter; the arguments are evaluated only when a logger is installed and
// accepts the level.
#define NEMBRA_LOG_REPEATS(filter, level, target, ...)                                                    \
    do {                                                                                                  \
        if (::nembra::log::enabled(level)) (filter).write(level, target, ::nembra::str_cat(__VA_ARGS__)); \
    } while (0)

#define NEMBRA_LOG_REPEATS_ERROR(filter, target, ...) \
    NEMBRA_LOG_REPEATS(filter, ::nembra::log::Level::Error, target, __VA_ARGS__)
#define NEMBRA_LOG_REPEATS_WARN(filter, target, ...) \
    NEMBRA_LOG_REPEATS(filter, ::nembra::log::Level::Warn, target, __VA_ARGS__)
#define NEMBRA_LOG_REPEATS_INFO(filter, target, ...) \
    NEMBRA_LOG_REPEATS(filter, ::nembra::log::Level::Info, target, __VA_ARGS__)
