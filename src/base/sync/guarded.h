#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace nembra::sync {

// A value together with the mutex that guards it; the value is reached only through lock().
template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Access to the value while the lock is held.
    class Locked {
      public:
        Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

      private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked lock() { return Locked(std::unique_lock(mutex_), value_); }

  private:
    std::mutex mutex_;
    T value_;
};

// A guarded value shared between its users (the engine, its threads, the entry points).
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... Args>
Shared<T> make_shared_guarded(Args&&... args) {
    return std::make_shared<Guarded<T>>(std::forward<Args>(args)...);
}

}  // namespace nembra::sync
