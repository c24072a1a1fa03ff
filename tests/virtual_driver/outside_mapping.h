// Maps a namespace's shared memory from outside the driver, as a process that is opening or leaving the
// namespace at that very moment does.
#pragma once

#include <memory>
#include <string>

namespace vd_test {

class OutsideMapping {
  public:
    // Maps the shared memory of bus namespace `name` read-only; null when it does not exist.
    static std::unique_ptr<OutsideMapping> open(const std::string& name);
    // Unmaps it.
    virtual ~OutsideMapping() = default;
};

// The name under which the driver of this build keeps namespace `name` (its regions depend on the word
// size).
inline std::string region_name(const std::string& name) {
    return "trelix_virtual." + std::to_string(sizeof(void*) * 8) + "." + name;
}

}  // namespace vd_test
