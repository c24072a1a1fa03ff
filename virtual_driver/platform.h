// What the virtual driver needs from the operating system, one small interface per concern; the Linux and
// Windows implementations live in platform_linux.cpp and platform_windows.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trelix_virtual::platform {

// Waits given this value never time out.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// A deadline that never comes.
inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// A named region of shared memory mapped read-write into this process; unmapped on destruction.
class SharedRegion {
  public:
    virtual ~SharedRegion() = default;
    virtual void* address() const = 0;
    // Takes the name away so that the next open creates a fresh region; existing mappings stay valid. False
    // where the name cannot be taken away: the system keeps it for as long as anybody maps the region and
    // removes the region by itself once nobody does, so that the next open finds this region while it is
    // mapped anywhere.
    virtual bool remove_name() = 0;
};

// Opens the region `name`, creating it zero-filled with `size` bytes if it does not exist. `initialize`
// runs exactly once, on a freshly created region, before any other opener can see it. Returns null on
// failure (also when an existing region has another size).
std::unique_ptr<SharedRegion> open_shared_region(const std::string& name, std::size_t size,
                                                 const std::function<void(void*)>& initialize);
// Maps the existing region `name` if it has `size` bytes; null when it does not exist or differs.
std::unique_ptr<SharedRegion> open_existing_shared_region(const std::string& name, std::size_t size);
// Whether a region of that name exists now.
bool shared_region_exists(const std::string& name);
// Names of the existing regions that start with `prefix`, where regions outlive their processes (empty
// where the system removes them with their last user).
std::vector<std::string> list_shared_regions(const std::string& prefix);

// Mutual exclusion between processes that survives the death of its holder: the next locker learns
// that the holder died and may repair what it guards.
enum class LockResult { acquired, acquired_owner_died, failed };

class RobustLock {
  public:
    virtual ~RobustLock() = default;
    virtual LockResult lock() = 0;
    // lock() without waiting: `failed` when another holder has it.
    virtual LockResult try_lock() = 0;
    virtual void unlock() = 0;
};

// Bytes reserved for the lock inside the shared region.
inline constexpr std::size_t kRobustLockStorage = 64;
// Prepares `storage` (kRobustLockStorage bytes inside a freshly created region) for the lock.
void initialize_robust_lock(void* storage);
// The lock kept in `storage`; `name` names it where the system keeps locks outside the region.
std::unique_ptr<RobustLock> open_robust_lock(void* storage, const std::string& name);

// A doorbell in shared memory: `rings` changes with every ring; `watchers` counts the threads that may be
// about to sleep on it; `armed` is set by each of them and cleared by the ring that wakes them, so that
// further rings cost nothing until somebody may sleep again.
struct Doorbell {
    std::atomic<uint32_t> rings;
    std::atomic<uint32_t> watchers;
    std::atomic<uint32_t> armed;
};

// The doorbells of one region, numbered by their index in it.
class Doorbells {
  public:
    virtual ~Doorbells() = default;
    // Sleeps until `bell.rings` differs from `seen` or `timeout_ms` passes (may return early). The caller
    // reads `seen`, counts itself in `bell.watchers`, sets `bell.armed`, then reads its condition, and leaves
    // `watchers` after this returns.
    virtual void wait(unsigned index, Doorbell& bell, uint32_t seen, uint32_t timeout_ms) = 0;
    // wait() until a time of monotonic_ns() (kNever for no limit), to the precision of the system's timers
    // rather than whole milliseconds.
    virtual void wait_until(unsigned index, Doorbell& bell, uint32_t seen, uint64_t deadline_ns) = 0;
    // Changes `bell.rings` and wakes its sleepers, if it is armed.
    virtual void ring(unsigned index, Doorbell& bell) = 0;
};

std::unique_ptr<Doorbells> open_doorbells(const std::string& name);

// A process, told apart from a later process that reuses its id by its start time.
struct ProcessIdentity {
    uint32_t pid = 0;
    uint64_t start = 0;
};

ProcessIdentity current_process();
// False once the process has ended (also while it waits to be reaped by its parent).
bool process_alive(const ProcessIdentity& process);

// Tells the processor that the caller is polling (lets a sibling hardware thread run, saves power).
inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
// Nanoseconds of a clock that never goes back and is the same in every process of the machine.
uint64_t monotonic_ns();
// The variable's value, or an empty string when it is not set.
std::string get_env(const char* name);
// Runs `cleanup` when the process exits normally, where exit leaves shared objects behind otherwise.
void at_process_exit(void (*cleanup)());
// Never returns (used by injected faults that freeze a caller).
[[noreturn]] void sleep_forever();

}  // namespace trelix_virtual::platform
