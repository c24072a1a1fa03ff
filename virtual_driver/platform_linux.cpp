/*
 * Provides the Linux side of the platform layer. Named regions are POSIX shared-memory objects
 * mapped into the process. The robust lock is a process-shared pthread mutex that sits in storage
 * the caller supplies. Doorbells are futex waits on counter words in that shared memory. A process
 * is identified by its pid together with its start time from /proc. Creation of a region happens
 * under an exclusive flock, so exactly one opener sizes and initialises it while the others wait
 * and then map the finished object. initialize_robust_lock must have run on a lock's storage
 * before a PthreadRobustLock locks it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace trelix_virtual::platform {
namespace {

std::string shm_name(const std::string& name) {
    // POSIX shared-memory names take a single leading slash, so "bus" becomes "/bus". On Linux
    // that object shows up as /dev/shm/bus, which is the form list_shared_regions returns.
    return "/" + name;
}

// Owns one mapping and unmaps it on destruction. The object's name survives until remove_name
// unlinks it, so other processes can still open it after this object is gone.
class PosixRegion final : public SharedRegion {
  public:
    PosixRegion(std::string name, void* address, std::size_t size)
        : name_(std::move(name)), address_(address), size_(size) {}
    ~PosixRegion() override { ::munmap(address_, size_); }
    void* address() const override { return address_; }
    // Unlinking removes only the name; mappings already made here or in other processes stay valid
    // until they are unmapped.
    bool remove_name() override {
        // A name that is gone already (ENOENT) leaves the same outcome.
        ::shm_unlink(name_.c_str());
        return true;
    }

  private:
    std::string name_;
    void* address_;
    std::size_t size_;
};

// Wraps a mutex that lives in storage it does not own. There is no destructor, so the mutex
// outlives this wrapper.
class PthreadRobustLock final : public RobustLock {
  public:
    explicit PthreadRobustLock(void* storage) : mutex_(static_cast<pthread_mutex_t*>(storage)) {}
    LockResult lock() override { return outcome(::pthread_mutex_lock(mutex_)); }
    LockResult try_lock() override { return outcome(::pthread_mutex_trylock(mutex_)); }
    void unlock() override { ::pthread_mutex_unlock(mutex_); }

  private:
    LockResult outcome(int result) {
        if (result == 0) return LockResult::acquired;
        // The previous holder died while holding the lock, and the caller now owns it. Marking it
        // consistent lets later lockers use it normally; without that, unlocking would leave it
        // unrecoverable. acquired_owner_died tells the caller to repair the data the lock
        // protects.
        if (result == EOWNERDEAD) {
            ::pthread_mutex_consistent(mutex_);
            return LockResult::acquired_owner_died;
        }
        return LockResult::failed;
    }

    pthread_mutex_t* mutex_;
};

long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    // The word lives in memory shared between processes, so no FUTEX_PRIVATE_FLAG.
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

class FutexDoorbells final : public Doorbells {
  public:
    // FUTEX_WAIT sleeps only while rings still equals seen, so a ring arriving after seen was read
    // is not lost. A relative timeout of 2500 ms becomes {2 s, 500000000 ns}.
    void wait(unsigned, Doorbell& bell, uint32_t seen, uint32_t timeout_ms) override {
        if (timeout_ms == kWaitForever) {
            futex(bell.rings, FUTEX_WAIT, seen, nullptr);
            return;
        }
        timespec timeout{static_cast<time_t>(timeout_ms / 1000),
                         static_cast<long>(timeout_ms % 1000) * 1000000L};
        futex(bell.rings, FUTEX_WAIT, seen, &timeout);
    }
    // The deadline is on the monotonic clock, the same clock monotonic_ns reads. For example,
    // 3000000123 ns becomes {3 s, 123 ns}.
    void wait_until(unsigned, Doorbell& bell, uint32_t seen, uint64_t deadline_ns) override {
        if (deadline_ns == kNoDeadline) {
            futex(bell.rings, FUTEX_WAIT, seen, nullptr);
            return;
        }
        // An absolute time on the monotonic clock, which FUTEX_WAIT_BITSET takes without a clock flag.
        timespec at{static_cast<time_t>(deadline_ns / 1000000000u),
                    static_cast<long>(deadline_ns % 1000000000u)};
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell.rings), FUTEX_WAIT_BITSET, seen, &at, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
    }
    // Clearing armed means repeated rings before the next arm cost one atomic exchange. The
    // counter is raised before watchers is checked, so a waiter holding an older seen value fails
    // its FUTEX_WAIT check even if it has not slept yet. The wake wakes all sleepers, and it is
    // skipped when nobody watches.
    void ring(unsigned, Doorbell& bell) override {
        if (bell.armed.exchange(0, std::memory_order_seq_cst) == 0) return;
        bell.rings.fetch_add(1, std::memory_order_seq_cst);
        if (bell.watchers.load(std::memory_order_seq_cst) != 0)
            futex(bell.rings, FUTEX_WAKE, INT_MAX, nullptr);
    }
};

// Start time of a process in clock ticks since boot and whether it still runs (not a zombie), from
// /proc/<pid>/stat. False when the process does not exist.
bool read_process_stat(uint32_t pid, uint64_t& start, bool& running) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    // A single read of at most 1023 bytes leaves room for the terminator written below.
    ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (length <= 0) return false;
    buffer[length] = '\0';
    // The command name in parentheses may hold spaces; the fields after the last ')' are plain.
    const char* rest = std::strrchr(buffer, ')');
    if (!rest) return false;
    char state = 0;
    unsigned long long start_ticks = 0;
    // Fields 3 (state) .. 22 (starttime); 4..21 are skipped.
    if (std::sscanf(rest + 1,
                    " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &start_ticks) != 2)
        return false;
    start = start_ticks;
    // 'Z' is a zombie, and 'X' and 'x' are dead; any other state counts as running.
    running = state != 'Z' && state != 'X' && state != 'x';
    return true;
}

}  // namespace

namespace {

// Opens, creating it when `initialize` is given, under the region's file lock.
std::unique_ptr<SharedRegion> open_region(const std::string& name, std::size_t size,
                                          const std::function<void(void*)>* initialize) {
    std::string path = shm_name(name);
    // O_CREAT is passed only when initialize is given; mode 0600 limits access to the owning user.
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC | (initialize ? O_CREAT : 0), 0600);
    if (fd < 0) return nullptr;
    // The file lock makes creation and initialisation one step for every opener; it goes away with the
    // process if the creator dies.
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* address = MAP_FAILED;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        // A size of zero marks an object nobody has sized yet, so the opener that finds it sizes
        // and initialises it while holding the lock.
        bool fresh = initialize && info.st_size == 0;
        // When ftruncate fails, the -1 casts to SIZE_MAX below, which never equals size, so
        // nothing is mapped and the result is nullptr.
        if (fresh && ::ftruncate(fd, static_cast<off_t>(size)) != 0) fresh = false, info.st_size = -1;
        // An existing object whose size differs from the requested layout gives nullptr rather
        // than a mapping of the wrong length.
        if (fresh || static_cast<std::size_t>(info.st_size) == size) {
            address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (address != MAP_FAILED && fresh) (*initialize)(address);
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (address == MAP_FAILED) return nullptr;
    // The mapping stays valid after the descriptor has been closed.
    return std::make_unique<PosixRegion>(path, address, size);
}

}  // namespace

std::unique_ptr<SharedRegion> open_shared_region(const std::string& name, std::size_t size,
                                                 const std::function<void(void*)>& initialize) {
    return open_region(name, size, &initialize);
}

std::unique_ptr<SharedRegion> open_existing_shared_region(const std::string& name, std::size_t size) {
    return open_region(name, size, nullptr);
}

// Returns names as they appear in /dev/shm, without the leading slash that shm_name adds.
std::vector<std::string> list_shared_regions(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* folder = ::opendir("/dev/shm");
    if (!folder) return names;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(folder);
    return names;
}

bool shared_region_exists(const std::string& name) {
    // Checks only that the name exists, not its size or whether it has been initialised.
    int fd = ::shm_open(shm_name(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Process-shared lets the mutex work across separate mappings of the region. Robust makes a
// holder's death show up as EOWNERDEAD rather than as a lock that is never released.
void initialize_robust_lock(void* storage) {
    static_assert(sizeof(pthread_mutex_t) <= kRobustLockStorage);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(static_cast<pthread_mutex_t*>(storage), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

// The name is unused here; all lock state lives in storage.
std::unique_ptr<RobustLock> open_robust_lock(void* storage, const std::string&) {
    return std::make_unique<PthreadRobustLock>(storage);
}

// The name is unused; all doorbell state lives in the Doorbell words themselves.
std::unique_ptr<Doorbells> open_doorbells(const std::string&) {
    return std::make_unique<FutexDoorbells>();
}

ProcessIdentity current_process() {
    ProcessIdentity self;
    self.pid = static_cast<uint32_t>(::getpid());
    bool running = true;
    // If /proc cannot be read, start is 0, which process_alive treats as matching any start time.
    if (!read_process_stat(self.pid, self.start, running)) self.start = 0;
    return self;
}

bool process_alive(const ProcessIdentity& process) {
    uint64_t start = 0;
    bool running = false;
    if (!read_process_stat(process.pid, start, running)) {
        // No entry: the process is gone (or /proc is missing, and then the id is all there is to ask).
        return ::kill(static_cast<pid_t>(process.pid), 0) == 0 || errno == EPERM;
    }
    // Guards against pid reuse: a recorded start of 1234 against a live process with start 5678 on
    // the same pid gives false.
    return running && (process.start == 0 || start == process.start);
}

uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

std::string get_env(const char* name) {
    const char* value = ::getenv(name);
    // An unset variable and an empty one both give "".
    return value ? value : "";
}

// The cleanup runs on normal exit (exit or a return from main), but not on _exit or on a fatal
// signal.
void at_process_exit(void (*cleanup)()) {
    ::atexit(cleanup);
}

void sleep_forever() {
    // pause returns after each handled signal, so the loop goes back to sleep.
    for (;;) ::pause();
}

}  // namespace trelix_virtual::platform
