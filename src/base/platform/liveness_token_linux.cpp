#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "base/platform/liveness_token.h"
#include "base/platform/lock_file_linux.h"

namespace nembra::platform {
namespace {

constexpr int kHoldAttempts = 16;

bool try_lock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// True while `path` names the open file `fd`.
bool names_file(const std::string& path, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace

Result<LivenessToken, std::string> LivenessToken::hold(const std::string& name) {
    const std::string path = lock_file::kDirectory + name;
    // A file found free is removed under its lock (is_held, remove_free), also between our open and our
    // lock: the lock is then on a file that has no name any more, and the name is opened anew.
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        const int fd = lock_file::open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return fail("Failed to open liveness file " + path + ": " +
                        std::generic_category().message(errno));
        }
        if (!try_lock(fd)) {
            const int error = errno;
            ::close(fd);
            return fail("Failed to lock liveness file " + path + ": " +
                        std::generic_category().message(error));
        }
        if (names_file(path, fd)) return LivenessToken(fd, name);
        ::close(fd);
    }
    return fail("Failed to hold liveness file " + path + ": it was removed at every attempt");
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

void LivenessToken::remove_free(const std::string& prefix) {
    DIR* directory = ::opendir(lock_file::kDirectory);
    if (directory == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    for (const std::string& name : names) is_held(name);  // removes the file when nobody holds it
}

void LivenessToken::release() noexcept {
    if (handle_ == kNoHandle) return;
    // Removed while still locked: whoever opens the name afterwards finds nothing, which also reads as free.
    ::unlink((lock_file::kDirectory + name_).c_str());
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
