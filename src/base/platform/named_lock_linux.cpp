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

Result<NamedLock, std::string> NamedLock::open(const std::string& name) {
    const std::string path = lock_file::kDirectory + name;
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    // An existing file is opened without O_CREAT: in a sticky /tmp with protected_regular set, O_CREAT on
    // another user's file is refused even though the file may be opened. A file that vanishes or appears
    // between the two attempts is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = lock_file::open_retrying(path, kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = lock_file::open_retrying(path, kFlags | O_CREAT | O_EXCL, 0666);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) break;
        return NamedLock(fd);
    }
    return fail("Failed to open lock file " + path + ": " + std::generic_category().message(errno));
}

std::optional<NamedLock::Taken> NamedLock::lock() {
    if (handle_ == kNoHandle) return std::nullopt;
    int result;
    do {
        result = ::flock(static_cast<int>(handle_), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::nullopt;
    return Taken::Free;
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
