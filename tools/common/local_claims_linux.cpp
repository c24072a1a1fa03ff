#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/platform/lock_file_linux.h"
#include "local_claims.h"

namespace nembra::tools {
namespace {

// Where the library keeps its lock files and liveness marks, whatever TMPDIR says.
const std::string& lock_directory() {
    return platform::lock_file::directory();
}

// A name that the library would accept for a table (and that cannot leave the folder).
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The process that holds the exclusive file lock on `path` (a liveness mark), from /proc/locks; nothing
// when nobody holds it. `alive` is left unknown when the file cannot be examined.
void find_holder(const std::string& path, LocalClaim& claim) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        if (errno == ENOENT) claim.alive = false;  // removed: its holder ended
        return;
    }
    std::ifstream locks("/proc/locks");
    if (!locks) return;
    claim.alive = false;
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long pid = 0;
        fields >> number >> kind >> advisory >> mode >> pid >> device;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
        if (inode != file.st_ino || major_number != major(file.st_dev) || minor_number != minor(file.st_dev))
            continue;
        claim.alive = true;
        claim.pid = pid;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, claim.process);
        return;
    }
}

}  // namespace

LocalTable read_local_table(const std::string& name) {
    LocalTable table;
    if (!valid_name(name)) {
        table.problem = "'" + name + "' names no shared table";
        return table;
    }
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno != ENOENT) table.problem = "cannot open the table: " + std::string(std::strerror(errno));
        return table;
    }
    table.found = true;
    const std::size_t size = kClaimTableHeader + kLinuxClaimTable.data_size;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) != size) {
        ::close(fd);
        table.problem = "the table has another size than this tool reads";
        return table;
    }
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        table.problem = "cannot map the table: " + std::string(std::strerror(errno));
        return table;
    }
    std::uint8_t copy[kClaimTableHeader + kLinuxClaimTable.data_size];
    // A shared lock on the table's lock file keeps writers out while the records are copied; without the
    // file (nobody ever locked it) the copy is taken as it is.
    const int lock = ::open((lock_directory() + name + "_LOCK").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock >= 0) {
        while (::flock(lock, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    std::memcpy(copy, mapping, size);
    if (lock >= 0) ::close(lock);  // closing releases the lock
    ::munmap(mapping, size);

    table.claims = parse_claim_table(kLinuxClaimTable, copy + kClaimTableHeader);
    for (LocalClaim& claim : table.claims) {
        find_holder(lock_directory() + name + "_CLIENT_" + std::to_string(claim.client), claim);
    }
    return table;
}

}  // namespace nembra::tools
