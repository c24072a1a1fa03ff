/*
 * Appends to a log file through a descriptor opened with O_APPEND, so each write lands at the
 * file's current end even when several processes share it. open_append builds the LogFile, append
 * writes until every byte is out, and close hands the descriptor back.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/platform/log_file.h"

namespace nembra::platform {

namespace {
std::string last_error_text() {
    return std::generic_category().message(errno);
}
}  // namespace

Result<LogFile, std::string> LogFile::open_append(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_error_text());
    return LogFile(fd);
}

std::optional<std::string> LogFile::append(std::string_view bytes) {
    if (handle_ == kNoHandle) return std::string("file is closed");
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error_text();
        }
        // A write that moves no bytes and reports no error would loop forever here, so it is
        // reported as a failure instead.
        if (written == 0) return std::string("no bytes written");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

void LogFile::close() noexcept {
    if (handle_ == kNoHandle) return;
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
