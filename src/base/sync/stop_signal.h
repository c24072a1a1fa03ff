#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace nembra::sync {

namespace detail {
struct StopShared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
};
}  // namespace detail

// One-shot stop signal. Sending it, or dropping the sender, tells the receiver to stop.
class StopSender {
  public:
    explicit StopSender(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            send();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { send(); }

    void send() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopped = true;
        }
        shared_->changed.notify_all();
        shared_.reset();
    }

  private:
    std::shared_ptr<detail::StopShared> shared_;
};

class StopReceiver {
  public:
    explicit StopReceiver(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}

    // True once the signal was sent or its sender is gone; never waits.
    bool stopped() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->stopped;
    }

    // Waits at most `timeout` for the signal; true when it came.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, timeout, [&] { return shared_->stopped; });
    }

  private:
    std::shared_ptr<detail::StopShared> shared_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
    auto shared = std::make_shared<detail::StopShared>();
    return {StopSender(shared), StopReceiver(shared)};
}

}  // namespace nembra::sync
