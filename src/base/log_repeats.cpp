/*
 * Writes each new text at once and counts its repeats in a map from the text to its place in an
 * ordered list; the counts are reported when the period ends.
 */
#include "base/log_repeats.h"

#include <chrono>
#include <utility>

#include "base/str_cat.h"

namespace nembra::log {

namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

RepeatFilter::RepeatFilter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

RepeatFilter::~RepeatFilter() {
    flush();
}

void RepeatFilter::write(Level level, std::string_view target, std::string message) {
    const Instant now = clock_->now();
    // A period is closed by the first line that comes at least a second after it began. flush
    // clears period_start_, so this line opens the next period.
    if (period_start_ && now - *period_start_ >= kPeriod) flush();
    if (!period_start_) period_start_ = now;

    if (auto found = index_.find(message); found != index_.end()) {
        ++texts_[found->second].second.repeats;
        return;
    }
    // Once kTexts texts are followed, new texts are only counted. The first one's level and target
    // label the summary line.
    if (texts_.size() >= kTexts) {
        if (untracked_++ == 0) {
            untracked_level_ = level;
            untracked_target_ = target;
        }
        return;
    }
    log::write(level, target, message);
    index_.emplace(message, texts_.size());
    texts_.emplace_back(std::move(message), Text{level, target, 0});
}

void RepeatFilter::flush() {
    for (const auto& [message, text] : texts_) {
        if (text.repeats > 0) {
            log::write(text.level, text.target, str_cat(message, " ... repeated ", text.repeats, " times"));
        }
    }
    if (untracked_ > 0) {
        log::write(untracked_level_, untracked_target_,
                   str_cat(untracked_, " more log lines not written: more than ", kTexts,
                           " different lines within a second"));
    }
    index_.clear();
    texts_.clear();
    untracked_ = 0;
    period_start_.reset();
}

}  // namespace nembra::log
