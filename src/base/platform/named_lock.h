#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace nembra::platform {

// A lock that every process of the machine finds by its name. Linux: an exclusive advisory lock (flock) on
// the file `name` in directory() (/run/lock, else /tmp; whatever TMPDIR says, so that every process locks
// the same file); the file is created with permission bits 0666 less the umask, opened without following a
// symbolic link and never removed by the library. A lock taken on a file that has lost its name meanwhile
// (an age cleaner removed it) is let go, and the name opened and locked anew. Windows: the named mutex
// `name`.
//
// The lock keeps other processes out. It does not reliably keep out other threads of this process that use
// the same object (a Linux file lock belongs to the open file, which all threads share): callers pair it
// with an in-process mutex taken first.
class NamedLock {
  public:
    enum class Taken {
        Free,       // the lock was free or released normally
        Abandoned,  // its previous owner ended while holding it (Windows); the lock is held all the same
    };

    // Opens (creating when missing) the lock `name`. On failure: a text for the log.
    static Result<NamedLock, std::string> open(const std::string& name);

    NamedLock(NamedLock&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)), name_(std::move(other.name_)) {}
    NamedLock& operator=(NamedLock&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNoHandle);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    // Closing releases the lock if it is still held.
    ~NamedLock() { close(); }

    // Waits as long as needed for the lock. Nothing on failure (the caller logs kLockFailure).
    std::optional<Taken> lock();
    // Releases the lock; on Windows from the thread that took it. False on failure (the caller logs
    // kUnlockFailure).
    bool unlock();

    // Where the locks' files live (Linux, ending in '/'); empty where locks are named kernel objects
    // (Windows).
    static std::string directory();

    // Log texts of a failed lock and unlock on this system.
    static const char* const kLockFailure;
    static const char* const kUnlockFailure;

  private:
    NamedLock(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void close() noexcept;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
    std::string name_;
};

}  // namespace nembra::platform
