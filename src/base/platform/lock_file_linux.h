#pragma once

#include <errno.h>
#include <fcntl.h>

#include <string>

// What the Linux implementations built on lock files share: where the files live and how they are opened.
namespace nembra::platform::lock_file {

// The lock files of every process live here, whatever TMPDIR says, so that processes with different
// environments find the same files.
inline constexpr const char* kDirectory = "/tmp/";

// open(2), tried again when a signal interrupts it.
inline int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace nembra::platform::lock_file
