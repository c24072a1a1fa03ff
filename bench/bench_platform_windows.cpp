/*
 * Takes CPU time and the working set from the Windows process APIs and diverts standard output
 * through the C runtime's descriptors; context switches, thread usage and the load average are
 * reported as unknown.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "bench_platform.h"

namespace nembra::bench {

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    auto seconds = [](const FILETIME& time) {
        ULARGE_INTEGER ticks;
        ticks.LowPart = time.dwLowDateTime;
        ticks.HighPart = time.dwHighDateTime;
        return static_cast<double>(ticks.QuadPart) / 1e7;  // 100 ns units
    };
    return seconds(kernel) + seconds(user);
}

std::uint64_t process_context_switches() {
    return 0;
}

std::vector<ThreadUsage> thread_usage() {
    return {};
}

std::uint64_t process_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    // The working set, the pages resident in RAM now, stands for resident memory.
    return counters.WorkingSetSize;
}

std::FILE* divert_stdout(const std::string& path) {
    std::fflush(stdout);
    const int original = _dup(_fileno(stdout));
    const int file = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
    // On failure standard output stays where it was and the report shares it.
    if (original < 0 || file < 0) return stdout;
    // Standard output's descriptor now refers to the file; the saved duplicate keeps the original
    // open for the returned stream.
    _dup2(file, _fileno(stdout));
    _close(file);
    return _fdopen(original, "w");
}

std::string load_average() {
    return {};
}

}  // namespace nembra::bench
