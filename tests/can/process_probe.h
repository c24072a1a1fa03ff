#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nembra::trelix::test {

// A thread of this process as the system shows it.
struct ThreadInfo {
    std::string name;  // Linux shows at most 15 characters
    int priority;      // Linux: the nice value; Windows: the priority level
};

// The threads of this process; nothing when the platform cannot list them with their names.
std::optional<std::vector<ThreadInfo>> list_threads();

// The threads whose name begins with `prefix`.
std::vector<ThreadInfo> threads_named(const std::vector<ThreadInfo>& threads, const std::string& prefix);

// Caps this process's address space at what it uses now plus `headroom` bytes while it lives, so that
// the next large allocation, a thread stack for example, fails. ok() is false where that cannot be done.
class AddressSpaceCap {
  public:
    // False where a cap cannot be set, or would also break the sanitizers' own reservations.
    static bool supported();

    explicit AddressSpaceCap(std::size_t headroom);
    ~AddressSpaceCap();
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
    unsigned long long old_soft_ = 0;
};

}  // namespace nembra::trelix::test
