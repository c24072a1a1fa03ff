#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// What the Linux implementations built on lock files share: where the files live and how they are opened.
namespace nembra::platform::lock_file {

// Where the lock files of every process live, whatever TMPDIR says, so that processes with different
// environments find the same files: /run/lock when it is a folder that every user may write to and only
// owners remove from (mode 1777, owned by root, as Debian sets it up), else /tmp. /run/lock is a memory file
// system that no age cleaner visits; /tmp is, after some days, and a lock file removed while held would split
// the processes into two lock groups. The choice depends only on the folder, not on who asks, so that root
// and other users, 32- and 64-bit processes agree.
inline bool shared_folder(const char* path) {
    struct stat folder {};
    return ::lstat(path, &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
           (folder.st_mode & 07777) == 01777;
}

inline const std::string& directory() {
    static const std::string chosen = shared_folder("/run/lock") ? "/run/lock/" : "/tmp/";
    return chosen;
}

inline std::string path_of(const std::string& name) {
    return directory() + name;
}

// open(2), tried again when a signal interrupts it.
inline int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// True while `path` names the open file `fd`: a file removed (by an age cleaner, say) and perhaps created
// anew under its name is another file, and a lock on the old one excludes nobody.
inline bool names_file(const std::string& path, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace nembra::platform::lock_file
