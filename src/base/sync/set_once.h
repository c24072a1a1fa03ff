#pragma once

#include <memory>
#include <mutex>

namespace nembra::sync {

// A reference that is set at most once and then kept for the life of the process.
template <class T>
class SetOnce {
  public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // False, leaving the first value in place, when it is already set.
    bool set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace nembra::sync
