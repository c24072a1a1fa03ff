/*
 * Opens the POSIX shared-memory object "/" plus the region name read-only, maps all of its current
 * size and closes the descriptor at once. The mapping outlives the descriptor, and PosixMapping
 * unmaps it with the size it was made with.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "outside_mapping.h"

namespace vd_test {
namespace {

class PosixMapping final : public OutsideMapping {
  public:
    PosixMapping(void* address, std::size_t size) : address_(address), size_(size) {}
    ~PosixMapping() override { ::munmap(address_, size_); }

  private:
    void* address_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<OutsideMapping> OutsideMapping::open(const std::string& name) {
    const int fd = ::shm_open(("/" + region_name(name)).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat status {};
    void* address = MAP_FAILED;
    // A failed fstat or an empty object leaves MAP_FAILED, so open returns null rather than
    // mapping zero bytes.
    if (::fstat(fd, &status) == 0 && status.st_size > 0)
        address = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) return nullptr;
    return std::make_unique<PosixMapping>(address, static_cast<std::size_t>(status.st_size));
}

}  // namespace vd_test
