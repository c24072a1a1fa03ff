// What the benchmarks need from the operating system, one implementation per platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nembra::bench {

// CPU time (user + system) this process has used so far, in seconds, all threads together.
double process_cpu_seconds();

// Context switches of this process's threads so far (each time a thread went to sleep or was put off the
// CPU); 0 where unknown.
std::uint64_t process_context_switches();

// What one thread of this process has used so far: its id and name ("id name"), CPU time (user + system)
// in seconds and context switches.
struct ThreadUsage {
    std::string name;
    double cpu_seconds = 0;
    std::uint64_t switches = 0;
};

// Each thread's usage so far; empty where unknown.
std::vector<ThreadUsage> thread_usage();

// Memory of this process resident in RAM now, in bytes; 0 where unknown.
std::uint64_t process_resident_bytes();

// Sends everything later written to standard output (by this process and the libraries in it) to the file
// `path`, and returns a stream on the original standard output for the program's own report.
std::FILE* divert_stdout(const std::string& path);

// The machine's load averages over 1, 5 and 15 minutes as text, or an empty text where unknown.
std::string load_average();

}  // namespace nembra::bench
