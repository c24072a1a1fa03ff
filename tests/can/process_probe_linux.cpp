/*
 * Lists this process's threads from /proc/self/task and caps its address space through RLIMIT_AS.
 * list_threads takes each thread's name from comm and its nice value from field 19 of stat,
 * skipping threads that end mid-read. AddressSpaceCap lowers the soft limit to the current size
 * plus headroom, and its destructor restores the saved soft limit only when setting it succeeded.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_probe.h"

namespace nembra::trelix::test {

std::optional<std::vector<ThreadInfo>> list_threads() {
    std::vector<ThreadInfo> threads;
    std::error_code error;
    // The error_code overload yields an empty loop instead of throwing when the directory cannot
    // be opened; the check after the loop then returns nullopt.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream stat(task.path() / "stat");
        ThreadInfo info{};
        if (!std::getline(comm, info.name)) continue;  // the thread ended meanwhile
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the name in parentheses: state is field 3, nice field 19.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 19 && fields >> field; ++number) {
            if (number == 19) info.priority = std::stoi(field);
        }
        threads.push_back(info);
    }
    if (error) return std::nullopt;
    return threads;
}

bool AddressSpaceCap::supported() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;  // the sanitizers reserve address space of their own as they go
#else
    return true;
#endif
}

AddressSpaceCap::AddressSpaceCap(std::size_t headroom) {
    if (!supported()) return;
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(statm >> pages)) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    old_soft_ = limit.rlim_cur;
    // The first number in statm is the total size in pages: 5000 pages of 4096 bytes plus 1048576
    // bytes of headroom gives a soft limit of 21528576 bytes.
    limit.rlim_cur =
        static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + headroom);
    ok_ = ::setrlimit(RLIMIT_AS, &limit) == 0;
}

AddressSpaceCap::~AddressSpaceCap() {
    if (!ok_) return;
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_soft_);
    ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace nembra::trelix::test
