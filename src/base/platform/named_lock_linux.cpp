#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "base/platform/lock_file_linux.h"
#include "base/platform/named_lock.h"

namespace nembra::platform {

const char* const NamedLock::kLockFailure = "Failed to lock file";
const char* const NamedLock::kUnlockFailure = "Failed to unlock file";

namespace {

constexpr int kOpenAttempts = 3;
// A lock file that loses its name between our open and our lock, again and again: give up after so many.
constexpr int kLockAttempts = 16;

// Opens the lock file `path`, creating it when missing; -1 on failure, errno telling why.
int open_lock_file(const std::string& path) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    // An existing file is opened without O_CREAT: in a sticky folder with protected_regular set, O_CREAT on
    // another user's file is refused even though the file may be opened. A file that vanishes or appears
    // between the two attempts is tried again.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = lock_file::open_retrying(path, kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = lock_file::open_retrying(path, kFlags | O_CREAT | O_EXCL, 0666);
            if (fd < 0 && errno == EEXIST) continue;
        }
        return fd;
    }
    return -1;
}

}  // namespace

std::string NamedLock::directory() {
    return lock_file::directory();
}

Result<NamedLock, std::string> NamedLock::open(const std::string& name) {
    const std::string path = lock_file::path_of(name);
    const int fd = open_lock_file(path);
    if (fd < 0)
        return fail("Failed to open lock file " + path + ": " + std::generic_category().message(errno));
    return NamedLock(fd, name);
}

std::optional<NamedLock::Taken> NamedLock::lock() {
    if (handle_ == kNoHandle) return std::nullopt;
    const std::string path = lock_file::path_of(name_);
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        int result;
        do {
            result = ::flock(static_cast<int>(handle_), LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return std::nullopt;
        if (lock_file::names_file(path, static_cast<int>(handle_))) return Taken::Free;
        // The file lost its name: whoever opens the name now locks another file. Follow the name.
        const int fd = open_lock_file(path);
        if (fd < 0) {
            ::flock(static_cast<int>(handle_), LOCK_UN);
            return std::nullopt;
        }
        ::close(static_cast<int>(handle_));
        handle_ = fd;
    }
    ::flock(static_cast<int>(handle_), LOCK_UN);
    return std::nullopt;
}

bool NamedLock::unlock() {
    return handle_ != kNoHandle && ::flock(static_cast<int>(handle_), LOCK_UN) == 0;
}

void NamedLock::close() noexcept {
    if (handle_ == kNoHandle) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
