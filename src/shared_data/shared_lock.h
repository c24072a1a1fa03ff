#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/platform/named_lock.h"

namespace nembra {

// A named lock that excludes every other thread of every process on the machine: the platform's named lock
// (between processes) together with a mutex (between the threads of this process).
class SharedLockImpl {
  public:
    // Opens the lock `name`; null, with the reason logged at error, when it cannot be opened.
    static std::unique_ptr<SharedLockImpl> open(const std::string& name);

    SharedLockImpl(const SharedLockImpl&) = delete;
    SharedLockImpl& operator=(const SharedLockImpl&) = delete;

  private:
    friend class SharedLockGuard;
    explicit SharedLockImpl(platform::NamedLock lock) : lock_(std::move(lock)) {}

    platform::NamedLock lock_;
    std::mutex mutex_;
};

// A held SharedLockImpl. The in-process mutex is taken first and released last: the platform lock alone
// does not keep out another thread of this process. A guard is released by the thread that took it.
class SharedLockGuard {
  public:
    // Waits as long as needed for the lock. Nothing, with the failure logged at error, when the platform
    // lock cannot be taken. A lock whose previous owner ended while holding it is taken, with a warning.
    static std::optional<SharedLockGuard> take(SharedLockImpl& lock);

    SharedLockGuard(SharedLockGuard&& other) noexcept = default;
    SharedLockGuard& operator=(SharedLockGuard&&) = delete;
    SharedLockGuard(const SharedLockGuard&) = delete;
    SharedLockGuard& operator=(const SharedLockGuard&) = delete;
    ~SharedLockGuard();

  private:
    SharedLockGuard(SharedLockImpl& lock, std::unique_lock<std::mutex> held)
        : lock_(&lock), held_(std::move(held)) {}

    SharedLockImpl* lock_;
    std::unique_lock<std::mutex> held_;
};

}  // namespace nembra
