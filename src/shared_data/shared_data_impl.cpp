#include "shared_data/shared_data_impl.h"

#include "base/log.h"
#include "base/log_targets.h"
#include "shared_data/shared_lock.h"

namespace nembra {

std::string creation_lock_name(const std::string& name) {
    return name + "_ALLOCK";
}

std::unique_ptr<SharedDataImpl> SharedDataImpl::create(const std::string& name, std::size_t size) {
    if (size == 0) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, "Shared memory ", name, " needs a size above 0");
        return nullptr;
    }
    auto lock = SharedLockImpl::open(creation_lock_name(name));
    if (!lock) return nullptr;
    auto held = SharedLockGuard::take(*lock);
    if (!held) return nullptr;
    auto memory = platform::SharedMemory::create_or_attach(name, size);
    if (!memory) {
        NEMBRA_LOG_ERROR(kSharedDataLogTarget, memory.error());
        return nullptr;
    }
    return std::unique_ptr<SharedDataImpl>(new SharedDataImpl(name, std::move(memory).value()));
}

SharedDataImpl::~SharedDataImpl() {
    // Without the creation lock the attach count could race with another process; leaving the segment is
    // still better than keeping it mapped, so it is left either way.
    auto lock = SharedLockImpl::open(creation_lock_name(name_));
    const auto held = lock ? SharedLockGuard::take(*lock) : std::nullopt;
    if (auto failure = memory_.detach()) NEMBRA_LOG_ERROR(kSharedDataLogTarget, *failure);
}

}  // namespace nembra
