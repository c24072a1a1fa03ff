/*
 * Opens named cross-process locks and takes or releases them, logging each failure at error under
 * the shared-data target.
 */
#include "shared_data/shared_lock.h"

#include "base/log.h"
#include "base/log_targets.h"

namespace nembra {

std::unique_ptr<SharedLockImpl> SharedLockImpl::open(const std::string& name) {
    auto opened = platform::NamedLock::open(name);
    if (!opened) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, opened.error());
        return nullptr;
    }
    return std::unique_ptr<SharedLockImpl>(new SharedLockImpl(std::move(opened).value()));
}

std::optional<SharedLockGuard> SharedLockGuard::take(SharedLockImpl& lock) {
    // The in-process mutex goes first; when the platform lock fails, returning drops `held` and
    // unlocks the mutex again.
    std::unique_lock held(lock.mutex_);
    const auto taken = lock.lock_.lock();
    if (!taken) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, platform::NamedLock::kLockFailure);
        return std::nullopt;
    }
    if (*taken == platform::NamedLock::Taken::Abandoned) {
        NEMBRA_LOG_WARN(kSharedDataLogTarget, "Took a shared lock whose owner ended while holding it");
    }
    return SharedLockGuard(lock, std::move(held));
}

SharedLockGuard::~SharedLockGuard() {
    // A moved-from guard holds nothing.
    if (!held_.owns_lock()) return;
    // The failure can only be logged here; the mutex in `held_` is still released after this body.
    if (!lock_->lock_.unlock()) NEMBRA_LOG_ERROR(kSharedDataLogTarget, platform::NamedLock::kUnlockFailure);
}

}  // namespace nembra
