#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace nembra::platform {

// A named segment of memory that the processes of the machine share: a 64-byte header followed by the
// data region. The header tells attachers apart from a segment of another size. Creating, attaching and
// detaching must be serialised across processes by the caller (a named lock); the header is then read and
// written without races.
//
// Linux: the POSIX shared-memory object "/" + name, created with permission bits 0600; header bytes 8..11
// count the attached instances, and the last one to detach removes the object. A process that ends without
// detaching leaves the count too high, so the object stays and the next creator attaches to it.
// Windows: a mapping of the paging file named `name`; header bytes 0..7 hold the data size, and the system
// removes the mapping when its last handle closes.
class SharedMemory {
  public:
    static constexpr std::size_t kHeaderSize = 64;

    // Creates the segment `name` with `data_size` bytes of data (zero-filled), or attaches to it when it
    // exists with exactly that data size. An empty segment (Linux: its creator ended before sizing it) is
    // sized and counts as created. On failure, including a segment of another size: a text for the log, and
    // the segment is left as it was.
    static Result<SharedMemory, std::string> create_or_attach(const std::string& name, std::size_t data_size);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&&) = delete;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    // Detaches if detach() was not called.
    ~SharedMemory();

    // True when create_or_attach made a new segment.
    bool created() const { return created_; }
    // The data region, after the header.
    std::byte* data() const { return mapping_ + kHeaderSize; }
    std::size_t data_size() const { return data_size_; }

    // Where the segment `name` lives, for the log: a path (Linux) or the name of a kernel object (Windows).
    static std::string location(const std::string& name);

    // Leaves the segment (Linux: counts this instance out, removes the object when it was the last, unmaps;
    // Windows: unmaps and closes the handle). Nothing on success, else the log text of the first failure;
    // the segment is unusable afterwards either way.
    std::optional<std::string> detach();

  private:
    SharedMemory(std::string name, std::intptr_t handle, std::byte* mapping, std::size_t data_size,
                 bool created)
        : name_(std::move(name)),
          handle_(handle),
          mapping_(mapping),
          data_size_(data_size),
          created_(created) {}

    std::string name_;
    std::intptr_t handle_;
    std::byte* mapping_;
    std::size_t data_size_;
    bool created_;
};

// An instant of the system's raw monotonic clock (Linux CLOCK_MONOTONIC; Windows the performance counter),
// which all processes of the machine read alike.
struct MonotonicTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 .. 999 999 999
};
MonotonicTime monotonic_now();

// How the shared tables of this system are laid out. Tables are shared only between processes of one kind.
enum class SharedTableKind { Linux, Windows };
extern const SharedTableKind kSharedTableKind;

}  // namespace nembra::platform
