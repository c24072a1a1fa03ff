/*
 * Collects every log line of the process into a mutex-guarded vector so tests can inspect it.
 * instance installs one heap-allocated capture as the logger on its first call. write appends a
 * line and wakes any waiters, and wait_for sleeps on the condition variable until a matching
 * message is present or the timeout passes.
 */
#include "log_capture.h"

#include <algorithm>

namespace nembra::trelix::test {

LogCapture& LogCapture::instance() {
    // The lambda runs once under thread-safe static initialisation, so install happens a single
    // time; nothing here deletes the object.
    static LogCapture* capture = [] {
        auto* created = new LogCapture;
        log::install(created);
        return created;
    }();
    return *capture;
}

void LogCapture::write(log::Level level, std::string_view target, std::string_view message) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(Line{level, std::string(target), std::string(message)});
    }
    // Notifying after the lock is released lets a woken wait_for take the mutex at once.
    written_.notify_all();
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(const std::string& message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                  [&](const Line& line) { return line.message == message; }));
}

bool LogCapture::wait_for(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so a message already captured returns true
    // at once, and a spurious wake simply rechecks.
    return written_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& line) { return line.message == message; });
    });
}

}  // namespace nembra::trelix::test
