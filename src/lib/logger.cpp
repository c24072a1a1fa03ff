#include "lib/logger.h"
#include "base/log_targets.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/platform/standard_output.h"
#include "base/version.h"

namespace nembra {

namespace {

constexpr const char* kAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";

// Reports a failed write where the user can still see it. Standard error is unbuffered.
void report_write_failure(const char* output, const std::string& reason) {
    std::fprintf(stderr, "nembra: could not write a log line to %s: %s\n", output, reason.c_str());
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level,
                            std::string_view target, std::string_view message) {
    using namespace std::chrono;
    const auto in_ms = floor<milliseconds>(time);
    const auto day = floor<days>(in_ms);
    const year_month_day date{day};
    const hh_mm_ss time_of_day{in_ms - day};
    char stamp[48];
    std::snprintf(
        stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time_of_day.hours().count()), static_cast<int>(time_of_day.minutes().count()),
        static_cast<int>(time_of_day.seconds().count()), static_cast<int>(time_of_day.subseconds().count()));
    return str_cat(stamp, " [", log::level_name(level), "][", target, "] ", message, "\n");
}

bool ProcessLogger::enabled(log::Level level) const {
    return level <= log::Level::Info;
}

void ProcessLogger::write(log::Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::lock_guard lock(mutex_);
    // The time is read under the lock so that the lines of the file are in time order.
    const std::string line = format_log_line(std::chrono::system_clock::now(), level, target, message);
    stdout_state_.track("standard output", platform::write_standard_output(line));
    file_state_.track(kLogFileName, file_.append(line));
}

void ProcessLogger::OutputState::track(const char* output, const std::optional<std::string>& error) {
    if (!error) {
        failing = false;
        return;
    }
    if (failing) return;
    failing = true;
    report_write_failure(output, *error);
}

std::int32_t start_log() {
    auto file = platform::LogFile::open_append(kLogFileName);
    if (!file.ok()) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Error creating log file: ", file.error());
        return -1;
    }
    auto logger = std::make_unique<ProcessLogger>(std::move(file).value());
    if (!log::install(logger.get())) {
        NEMBRA_LOG_ERROR(kLibraryLogTarget, "Failed to initialize logging: ", kAlreadyInstalled);
        return -1;  // the new logger and its file are released here
    }
    // Any thread may log until the process ends, so the installed logger is never destroyed; the
    // process-wide logger slot keeps it reachable.
    static_cast<void>(logger.release());
    NEMBRA_LOG_INFO(kLibraryLogTarget, "Logging started");
    // Every log file tells which build wrote it; without a logger the library prints nothing.
    NEMBRA_LOG_INFO(kLibraryLogTarget, "Version ", kVersion);
    return 0;
}

}  // namespace nembra
