#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "platform/liveness_token.h"
#include "platform/lock_file_linux.h"

namespace nembra::platform {
namespace {

bool try_lock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

Result<LivenessToken, std::string> LivenessToken::hold(const std::string& name) {
    const std::string path = lock_file::kDirectory + name;
    const int fd = lock_file::open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail("Failed to open liveness file " + path + ": " + std::generic_category().message(errno));
    }
    if (!try_lock(fd)) {
        const int error = errno;
        ::close(fd);
        return fail("Failed to lock liveness file " + path + ": " + std::generic_category().message(error));
    }
    return LivenessToken(fd, name);
}

bool LivenessToken::is_held(const std::string& name) {
    const std::string path = lock_file::kDirectory + name;
    const int fd = lock_file::open_retrying(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    // Not free: the holder lives (or the lock cannot be examined, which counts the same).
    const bool free = try_lock(fd);
    // The holder ended: its file goes while we hold the lock, so no later look finds it.
    if (free) ::unlink(path.c_str());
    ::close(fd);
    return !free;
}

void LivenessToken::release() noexcept {
    if (handle_ == kNoHandle) return;
    // Removed while still locked: whoever opens the name afterwards finds nothing, which also reads as free.
    ::unlink((lock_file::kDirectory + name_).c_str());
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
