/*
 * Reads this process's CPU time, context switches, per-thread usage and resident memory from
 * getrusage and the /proc files, and moves standard output to a file at the descriptor level, so
 * output written straight to descriptor 1 is diverted too.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_platform.h"

namespace nembra::bench {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Microseconds are divided by a million, so 2 s and 500000 us give 2.5 s.
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t process_context_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Voluntary and involuntary switches together.
    return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

std::vector<ThreadUsage> thread_usage() {
    std::vector<ThreadUsage> threads;
    std::error_code error;
    // utime and stime in stat count clock ticks; dividing by ticks per second gives seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // With an error code, an unreadable folder ends the loop at once and leaves the list empty
    // instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream file(task.path() / "stat");
        std::string line;
        if (!std::getline(file, line)) continue;
        // "tid (name) state ..." where the name may hold spaces and parentheses: the fields after the last
        // ')' are numbered from 3 (state); utime and stime are the 14th and 15th.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        ThreadUsage usage{task.path().filename().string() + " " + line.substr(open + 1, close - open - 1),
                          static_cast<double>(utime + stime) / ticks, 0};
        std::ifstream status(task.path() / "status");
        for (std::string entry; std::getline(status, entry);) {
            // "voluntary_ctxt_switches:" and "nonvoluntary_ctxt_switches:"
            if (const auto colon = entry.find("ctxt_switches:"); colon != std::string::npos)
                usage.switches += std::stoull(entry.substr(colon + 14));
        }
        threads.push_back(std::move(usage));
    }
    return threads;
}

std::uint64_t process_resident_bytes() {
    std::ifstream file("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(file >> size >> resident)) return 0;
    // The second field of statm counts pages, so it is scaled by the page size.
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::FILE* divert_stdout(const std::string& path) {
    std::fflush(stdout);
    const int original = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If either descriptor could not be had, standard output is left where it was and the report
    // shares it.
    if (original < 0 || file < 0) return stdout;
    // Descriptor 1 now refers to the file; the saved duplicate keeps the original open for the
    // returned stream.
    dup2(file, STDOUT_FILENO);
    close(file);
    return fdopen(original, "w");
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) return {};
    return one + " " + five + " " + fifteen;
}

}  // namespace nembra::bench
