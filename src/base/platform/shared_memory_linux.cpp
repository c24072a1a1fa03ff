/*
 * Creates or attaches a POSIX shared memory object named "/" plus the given name, sized to the
 * caller's data plus a header, and maps it read-write into the process. The header keeps a count
 * of attached instances. create_or_attach raises the count and detach lowers it. The instance that
 * brings the count to zero or below removes the name, so the next create_or_attach makes a fresh
 * object. The destructor calls detach, and a moved-from instance holds no mapping, so it does
 * nothing there.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "base/platform/shared_memory.h"

namespace nembra::platform {
namespace {

// Header bytes 8..11: how many instances are attached.
constexpr std::size_t kAttachCountOffset = 8;

// Reads errno at the moment of the call, so callers build the text before close or shm_unlink can
// overwrite errno.
std::string error_text(const std::string& what) {
    return what + ": " + std::generic_category().message(errno);
}

// memcpy reads the count in native byte order without needing the offset to be aligned for a
// 32-bit access.
std::uint32_t attach_count(const std::byte* mapping) {
    std::uint32_t count;
    std::memcpy(&count, mapping + kAttachCountOffset, sizeof count);
    return count;
}

void set_attach_count(std::byte* mapping, std::uint32_t count) {
    std::memcpy(mapping + kAttachCountOffset, &count, sizeof count);
}

}  // namespace

const SharedTableKind kSharedTableKind = SharedTableKind::Linux;

Result<SharedMemory, std::string> SharedMemory::create_or_attach(const std::string& name,
                                                                 std::size_t data_size) {
    const std::string object = "/" + name;
    const std::size_t total = data_size + kHeaderSize;
    bool created = true;
    // O_EXCL lets only the process that makes the object succeed here, and every other process
    // gets EEXIST and attaches instead. Mode 0600 limits access to the owning user.
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // A new object has size zero until ftruncate, which fills it with zeros. If sizing fails,
        // the name is removed again so no one attaches to the half-made object.
        if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
            std::string text = error_text("Failed to size shared memory " + object);
            ::close(fd);
            ::shm_unlink(object.c_str());
            return fail(std::move(text));
        }
    } else {
        if (errno != EEXIST) return fail(error_text("Failed to create shared memory " + object));
        created = false;
        fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) return fail(error_text("Failed to open shared memory " + object));
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            std::string text = error_text("Failed to read the size of shared memory " + object);
            ::close(fd);
            return fail(std::move(text));
        }
        if (status.st_size == 0) {
            // A creator that ended between creating the object and sizing it left it empty; under the
            // creation lock no other creator is half-way, so it is sized and set up as new.
            if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
                std::string text = error_text("Failed to size empty shared memory " + object);
                ::close(fd);
                return fail(std::move(text));
            }
            created = true;
        } else if (static_cast<std::size_t>(status.st_size) != total) {
            ::close(fd);
            // An existing object whose size differs from data_size plus the header is refused, not
            // mapped, so both sides agree on the layout.
            return fail("Shared memory " + object + " has " + std::to_string(status.st_size) +
                        " bytes instead of " + std::to_string(total));
        }
    }
    void* mapped = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::string text = error_text("Failed to map shared memory " + object);
        ::close(fd);
        // Only the creator removes the name; an attacher leaves the object to the instances
        // already using it.
        if (created) ::shm_unlink(object.c_str());
        return fail(std::move(text));
    }
    auto* mapping = static_cast<std::byte*>(mapped);
    // The creator starts the count at 1, and an attacher adds one, so with two instances attached
    // a third makes it 3.
    set_attach_count(mapping, created ? 1 : attach_count(mapping) + 1);
    return SharedMemory(name, fd, mapping, data_size, created);
}

// The moved-from object is left with handle -1 and no mapping, so its destructor's detach returns
// at once.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      data_size_(other.data_size_),
      created_(other.created_) {}

SharedMemory::~SharedMemory() {
    detach();
}

// Returns nullopt without doing anything when already detached. A name that is already gone
// (ENOENT) is not an error. When both removal and unmapping fail, the first failure is the one
// reported.
std::optional<std::string> SharedMemory::detach() {
    if (mapping_ == nullptr) return std::nullopt;
    std::optional<std::string> failure;
    const std::uint32_t count = attach_count(mapping_);
    if (count <= 1) {
        if (::shm_unlink(("/" + name_).c_str()) != 0 && errno != ENOENT) {
            failure = error_text("Failed to remove shared memory /" + name_);
        }
        set_attach_count(mapping_, 0);
    } else {
        set_attach_count(mapping_, count - 1);
    }
    if (::munmap(mapping_, data_size_ + kHeaderSize) != 0 && !failure)
        failure = "Failed to unmap shared memory";
    mapping_ = nullptr;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    return failure;
}

std::string SharedMemory::location(const std::string& name) {
    return "/dev/shm/" + name;
}

// CLOCK_MONOTONIC does not jump with changes to the wall clock, so differences between two
// readings measure elapsed time.
MonotonicTime monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

}  // namespace nembra::platform
