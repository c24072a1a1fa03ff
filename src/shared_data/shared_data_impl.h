#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/platform/shared_memory.h"

namespace nembra {

// A named shared-memory segment that the first process creates and later processes attach to. Creation,
// attachment and destruction are serialised across processes by the creation lock `name` + "_ALLOCK".
// The last instance to go removes the segment (on Windows the system does).
class SharedDataImpl {
  public:
    // Creates the segment `name` with `size` bytes of data (zero-filled), or attaches to an existing one of
    // the same size. Null, with the reason logged at error, when `size` is 0, the creation lock cannot be
    // opened or taken, or the segment cannot be created, mapped or attached (another size); an existing
    // segment is then left as it was.
    static std::unique_ptr<SharedDataImpl> create(const std::string& name, std::size_t size);

    SharedDataImpl(const SharedDataImpl&) = delete;
    SharedDataImpl& operator=(const SharedDataImpl&) = delete;
    ~SharedDataImpl();

    const std::string& name() const { return name_; }
    // The data region of `size()` bytes.
    std::byte* data() const { return memory_.data(); }
    std::size_t size() const { return memory_.data_size(); }
    // True when this instance created the segment, whose data the caller then initialises.
    bool created() const { return memory_.created(); }

  private:
    SharedDataImpl(std::string name, platform::SharedMemory memory)
        : name_(std::move(name)), memory_(std::move(memory)) {}

    std::string name_;
    platform::SharedMemory memory_;
};

// The name of the lock that serialises creation, attachment and destruction of the segment `name`.
std::string creation_lock_name(const std::string& name);

}  // namespace nembra
