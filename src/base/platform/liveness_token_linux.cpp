#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/platform/liveness_token.h"
#include "base/platform/lock_file_linux.h"

namespace nembra::platform {
namespace {

constexpr int kHoldAttempts = 16;

// flock(2), tried again when a signal interrupts it. True when the lock was taken.
bool lock(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

Result<LivenessToken, std::string> LivenessToken::hold(const std::string& name) {
    const std::string path = lock_file::path_of(name);
    // The holder locks its file exclusively; a look at a token (is_held, remove_free) takes a shared lock
    // for a moment. A look therefore never reads another look as a holder, and a holder tells a look, which
    // it waits out, from another holder, which refuses the token. A file found free is removed under the
    // look's lock, also between our open and our lock: the lock is then on a file that has no name any more,
    // and the name is opened anew.
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        const int fd = lock_file::open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return fail("Failed to open liveness file " + path + ": " +
                        std::generic_category().message(errno));
        }
        if (!lock(fd, LOCK_EX | LOCK_NB)) {
            // Held exclusively by another holder: a shared lock is refused too. Only looks: wait them out.
            if (errno != EWOULDBLOCK || !lock(fd, LOCK_SH | LOCK_NB) || !lock(fd, LOCK_EX)) {
                const int error = errno;
                ::close(fd);
                return fail("Failed to lock liveness file " + path + ": " +
                            std::generic_category().message(error));
            }
        }
        if (lock_file::names_file(path, fd)) return LivenessToken(fd, name);
        ::close(fd);
    }
    return fail("Failed to hold liveness file " + path + ": it was removed at every attempt");
}

bool LivenessToken::is_held(const std::string& name) {
    const std::string path = lock_file::path_of(name);
    const int fd = lock_file::open_retrying(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    // Not free: the holder lives (or the lock cannot be examined, which counts the same). Other looks hold
    // the shared lock as well and do not count.
    const bool free = lock(fd, LOCK_SH | LOCK_NB);
    // The holder ended: its file goes while we hold the lock, so no later look finds it.
    if (free) ::unlink(path.c_str());
    ::close(fd);
    return !free;
}

void LivenessToken::remove_free(const std::string& prefix) {
    DIR* directory = ::opendir(lock_file::directory().c_str());
    if (directory == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    for (const std::string& name : names) is_held(name);  // removes the file when nobody holds it
}

std::optional<std::string> LivenessToken::renew() {
    if (handle_ == kNoHandle || lock_file::names_file(lock_file::path_of(name_), static_cast<int>(handle_)))
        return std::nullopt;
    // Whoever finds the name missing reads the token as free: take it again at once. The old file keeps its
    // lock until the new one is held, and is not removed by name (the name is the new file's).
    auto fresh = hold(name_);
    if (!fresh) return std::move(fresh).error();
    ::close(static_cast<int>(handle_));
    handle_ = std::exchange(fresh.value().handle_, kNoHandle);
    return std::nullopt;
}

void LivenessToken::release() noexcept {
    if (handle_ == kNoHandle) return;
    // Removed while still locked: whoever opens the name afterwards finds nothing, which also reads as free.
    ::unlink(lock_file::path_of(name_).c_str());
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
