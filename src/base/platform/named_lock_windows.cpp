#include <windows.h>

#include "base/platform/named_lock.h"

namespace nembra::platform {
namespace {

HANDLE to_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

const char* const NamedLock::kLockFailure = "Failed to lock mutex";
const char* const NamedLock::kUnlockFailure = "Failed to release mutex";

Result<NamedLock, std::string> NamedLock::open(const std::string& name) {
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        return fail("Failed to create mutex " + name + ": error " + std::to_string(::GetLastError()));
    }
    return NamedLock(reinterpret_cast<std::intptr_t>(mutex), name);
}

std::string NamedLock::directory() {
    // Named mutexes are kernel objects: no file, nothing for a cleaner to remove.
    return {};
}

std::optional<NamedLock::Taken> NamedLock::lock() {
    if (handle_ == kNoHandle) return std::nullopt;
    switch (::WaitForSingleObject(to_handle(handle_), INFINITE)) {
        case WAIT_OBJECT_0:
            return Taken::Free;
        case WAIT_ABANDONED:
            // The owner ended while holding the mutex; the wait made this thread the owner.
            return Taken::Abandoned;
        default:
            return std::nullopt;
    }
}

bool NamedLock::unlock() {
    return handle_ != kNoHandle && ::ReleaseMutex(to_handle(handle_)) != 0;
}

void NamedLock::close() noexcept {
    if (handle_ == kNoHandle) return;
    ::CloseHandle(to_handle(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
