/*
 * Provides the Windows side of the same platform layer. Regions are named, pagefile-backed file
 * mappings in the session-local namespace. The robust lock is a named kernel mutex, so the lock
 * storage inside the region is unused. Each doorbell index gets its own named semaphore, and a
 * process is identified by its pid plus its creation time. A named ".init" mutex serialises region
 * creation, so the creator initialises the region before any other opener can map it. Named
 * objects vanish with their last handle, which is why removal, listing and exit cleanup do nothing
 * here.
 */
#include <windows.h>

#include "platform.h"

namespace trelix_virtual::platform {
namespace {

// Named objects of one user session.
std::string object_name(const std::string& name) {
    // The "Local\" namespace scopes names to the current session, so processes in other sessions
    // do not see these objects.
    return "Local\\" + name;
}

// Owns both the view and the mapping handle. The system deletes the mapping once every process has
// closed its handles.
class MappingRegion final : public SharedRegion {
  public:
    MappingRegion(HANDLE mapping, void* address) : mapping_(mapping), address_(address) {}
    ~MappingRegion() override {
        ::UnmapViewOfFile(address_);
        ::CloseHandle(mapping_);
    }
    void* address() const override { return address_; }
    // A named mapping keeps its name while any process has a handle to it; the system removes it once its
    // last handle is closed.
    bool remove_name() override { return false; }

  private:
    HANDLE mapping_;
    void* address_;
};

// Windows mutexes are recursive: the owning thread can acquire again and must release as many
// times as it acquired.
class NamedMutexLock final : public RobustLock {
  public:
    explicit NamedMutexLock(HANDLE mutex) : mutex_(mutex) {}
    ~NamedMutexLock() override { ::CloseHandle(mutex_); }
    LockResult lock() override { return wait(INFINITE); }
    LockResult try_lock() override { return wait(0); }
    void unlock() override { ::ReleaseMutex(mutex_); }

  private:
    LockResult wait(DWORD timeout_ms) {
        switch (::WaitForSingleObject(mutex_, timeout_ms)) {
            case WAIT_OBJECT_0:
                return LockResult::acquired;
            // The owning thread ended without releasing the mutex; ownership passes to this
            // caller, which is the Windows counterpart of EOWNERDEAD.
            case WAIT_ABANDONED:
                return LockResult::acquired_owner_died;
            // Covers WAIT_TIMEOUT from try_lock as well as WAIT_FAILED.
            default:
                return LockResult::failed;
        }
    }

    HANDLE mutex_;
};

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// Supplies the flag value when the headers do not define it.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A waitable timer of the calling thread for waits shorter than the system's tick, made on first use and
// closed when the thread ends. A high-resolution timer where the system has them, a plain one otherwise.
HANDLE thread_timer() {
    struct Timer {
        HANDLE handle = nullptr;
        Timer() {
            handle = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                              TIMER_ALL_ACCESS);
            if (!handle) handle = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        }
        ~Timer() {
            if (handle) ::CloseHandle(handle);
        }
    };
    // thread_local gives each thread its own timer, so concurrent waits never share one, and the
    // timer is destroyed when the thread exits.
    thread_local Timer timer;
    return timer.handle;
}

// One named semaphore per doorbell, opened on first use and kept while the region is mapped.
class SemaphoreDoorbells final : public Doorbells {
  public:
    explicit SemaphoreDoorbells(std::string name) : name_(std::move(name)) {}
    ~SemaphoreDoorbells() override {
        for (auto& semaphore : semaphores_)
            if (HANDLE handle = semaphore.load()) ::CloseHandle(handle);
    }
    // The check skips sleeping when a ring has already come. A ring after the check leaves a
    // permit behind that ends the wait, provided watchers counted this waiter.
    void wait(unsigned index, Doorbell& bell, uint32_t seen, uint32_t timeout_ms) override {
        HANDLE semaphore = get(index);
        if (!semaphore || bell.rings.load(std::memory_order_seq_cst) != seen) return;
        ::WaitForSingleObject(semaphore, timeout_ms == kWaitForever ? INFINITE : timeout_ms);
    }
    void wait_until(unsigned index, Doorbell& bell, uint32_t seen, uint64_t deadline_ns) override {
        HANDLE semaphore = get(index);
        if (!semaphore || bell.rings.load(std::memory_order_seq_cst) != seen) return;
        if (deadline_ns == kNoDeadline) {
            ::WaitForSingleObject(semaphore, INFINITE);
            return;
        }
        uint64_t now = monotonic_ns();
        if (deadline_ns <= now) return;
        HANDLE timer = thread_timer();
        LARGE_INTEGER due;
        // The negative value makes the time relative, and rounding up keeps the timer from firing
        // early: 150 ns left gives (150+99)/100 = 2 units, which is 200 ns.
        due.QuadPart = -static_cast<LONGLONG>((deadline_ns - now + 99) / 100);  // relative, in 100 ns
        // Without a timer, the wait falls back to milliseconds rounded up, so 1.2 ms left becomes
        // 2 ms.
        if (!timer || !::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            ::WaitForSingleObject(semaphore, static_cast<DWORD>((deadline_ns - now + 999999) / 1000000));
            return;
        }
        // Wakes on either a permit or the timer; the timer is cancelled afterwards so nothing
        // stays pending.
        HANDLE both[2] = {semaphore, timer};
        ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        ::CancelWaitableTimer(timer);
    }
    void ring(unsigned index, Doorbell& bell) override {
        if (bell.armed.exchange(0, std::memory_order_seq_cst) == 0) return;
        bell.rings.fetch_add(1, std::memory_order_seq_cst);
        // One permit is released per registered watcher, so every sleeper can wake.
        uint32_t watchers = bell.watchers.load(std::memory_order_seq_cst);
        if (watchers == 0) return;
        // Permits left over from sleepers that timed out only cause early wake-ups later.
        if (HANDLE semaphore = get(index))
            ::ReleaseSemaphore(semaphore, static_cast<LONG>(watchers), nullptr);
    }

  private:
    // Lock-free after the first use, so that a writer and a reader in one process never wait for each other.
    HANDLE get(unsigned index) {
        // An index outside the array has no semaphore, so waits on it return at once and rings
        // skip the wake.
        if (index >= kMaxDoorbells) return nullptr;
        HANDLE semaphore = semaphores_[index].load(std::memory_order_acquire);
        if (semaphore) return semaphore;
        std::string name = object_name(name_ + ".bell" + std::to_string(index));
        // If another process already made the semaphore, this call opens it instead. The name
        // joins the region name with the index, so every process maps the same index to the same
        // semaphore.
        HANDLE opened = ::CreateSemaphoreA(nullptr, 0, 0x7fffffff, name.c_str());
        if (!opened) return nullptr;
        // On failure, semaphore receives the handle the winning thread stored, and that handle is
        // returned.
        if (semaphores_[index].compare_exchange_strong(semaphore, opened)) return opened;
        ::CloseHandle(opened);  // another thread opened it first
        return semaphore;
    }

    static constexpr unsigned kMaxDoorbells = 1024;
    std::string name_;
    std::atomic<HANDLE> semaphores_[kMaxDoorbells];
};

// Returns the creation time as a 64-bit count of 100 ns units, or 0 on failure, which
// process_alive treats as matching any start time.
uint64_t creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::unique_ptr<SharedRegion> open_shared_region(const std::string& name, std::size_t size,
                                                 const std::function<void(void*)>& initialize) {
    // A named mutex makes creation and initialisation one step for every opener.
    HANDLE guard = ::CreateMutexA(nullptr, FALSE, object_name(name + ".init").c_str());
    if (!guard) return nullptr;
    // WAIT_ABANDONED means an earlier opener died holding the guard; this caller owns it now and
    // carries on.
    DWORD waited = ::WaitForSingleObject(guard, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(guard);
        return nullptr;
    }
    std::unique_ptr<SharedRegion> region;
    uint64_t wide = size;
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(wide >> 32),
                             static_cast<DWORD>(wide), object_name(name).c_str());
    if (mapping) {
        // The error code tells whether the mapping already existed, so only its creator runs
        // initialize. For an existing mapping the size arguments are ignored.
        bool fresh = ::GetLastError() != ERROR_ALREADY_EXISTS;
        void* address = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
        MEMORY_BASIC_INFORMATION info{};
        // Rejects a mapping too small to cover size bytes.
        if (address && ::VirtualQuery(address, &info, sizeof info) && info.RegionSize >= size) {
            if (fresh) initialize(address);
            region = std::make_unique<MappingRegion>(mapping, address);
        } else {
            if (address) ::UnmapViewOfFile(address);
            ::CloseHandle(mapping);
        }
    }
    ::ReleaseMutex(guard);
    ::CloseHandle(guard);
    return region;
}

std::unique_ptr<SharedRegion> open_existing_shared_region(const std::string& name, std::size_t size) {
    // Neither creates nor initialises; fails when no process holds the mapping open.
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, object_name(name).c_str());
    if (!mapping) return nullptr;
    void* address = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    MEMORY_BASIC_INFORMATION info{};
    if (!address || !::VirtualQuery(address, &info, sizeof info) || info.RegionSize < size) {
        if (address) ::UnmapViewOfFile(address);
        ::CloseHandle(mapping);
        return nullptr;
    }
    return std::make_unique<MappingRegion>(mapping, address);
}

// Mappings go away with their last handle: nothing is ever left over to look for.
std::vector<std::string> list_shared_regions(const std::string&) {
    return {};
}

bool shared_region_exists(const std::string& name) {
    HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, object_name(name).c_str());
    if (!mapping) return false;
    ::CloseHandle(mapping);
    return true;
}

void initialize_robust_lock(void*) {}

std::unique_ptr<RobustLock> open_robust_lock(void*, const std::string& name) {
    // CreateMutexA opens the existing mutex when another process has already made it.
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, object_name(name + ".lock").c_str());
    if (!mutex) return nullptr;
    return std::make_unique<NamedMutexLock>(mutex);
}

std::unique_ptr<Doorbells> open_doorbells(const std::string& name) {
    return std::make_unique<SemaphoreDoorbells>(name);
}

ProcessIdentity current_process() {
    ProcessIdentity self;
    self.pid = ::GetCurrentProcessId();
    self.start = creation_time(::GetCurrentProcess());
    return self;
}

bool process_alive(const ProcessIdentity& process) {
    HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, process.pid);
    // Access denied means the process exists but cannot be opened, so it counts as alive. Any
    // other failure counts as gone.
    if (!handle) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // A process handle becomes signalled when the process ends, so WAIT_TIMEOUT with a zero
    // timeout means it is still running.
    bool alive = ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT &&
                 (process.start == 0 || creation_time(handle) == process.start);
    ::CloseHandle(handle);
    return alive;
}

uint64_t monotonic_ns() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    // Splitting whole seconds from the remainder avoids overflow. For example, at frequency
    // 10000000 and ticks 25000003: 2·10⁹ + 5000003·10⁹/10⁷ = 2500000300 ns.
    return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
}

std::string get_env(const char* name) {
    char buffer[1024];
    DWORD length = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
    // Returns "" for an unset variable, an empty one, or a value of 1024 characters or more, for
    // which the call reports the size it would need.
    if (length == 0 || length >= sizeof buffer) return "";
    return std::string(buffer, length);
}

// Windows removes named objects with their last handle, so nothing is left behind at exit.
void at_process_exit(void (*)()) {}

void sleep_forever() {
    // Sleep(INFINITE) does not return, and the loop covers the case where it does.
    for (;;) ::Sleep(INFINITE);
}

}  // namespace trelix_virtual::platform
