#include <windows.h>

#include "base/platform/liveness_token.h"

namespace nembra::platform {

Result<LivenessToken, std::string> LivenessToken::hold(const std::string& name) {
    // A kernel object lives while a handle to it is open and every handle closes when its process ends,
    // whichever thread opened it.
    // is_held() in another process opens the event for a moment, and while it does the event exists: a
    // name that stays taken for half a second has a real holder, one that comes free was only looked at.
    for (int attempt = 0;; ++attempt) {
        HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        if (event == nullptr) {
            return fail("Failed to create liveness event " + name + ": error " +
                        std::to_string(::GetLastError()));
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return LivenessToken(reinterpret_cast<std::intptr_t>(event), name);
        ::CloseHandle(event);
        if (attempt >= 500) return fail("Liveness event " + name + " is held already");
        ::Sleep(1);
    }
}

bool LivenessToken::is_held(const std::string& name) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (event != nullptr) {
        ::CloseHandle(event);
        return true;
    }
    // Any other failure than a missing object (access denied, say) counts as held.
    return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::optional<std::string> LivenessToken::renew() {
    // A named event has no file that could be removed under it.
    return std::nullopt;
}

void LivenessToken::remove_free(const std::string&) {
    // A named event goes with the last handle to it, also when its holder ended without closing it.
}

void LivenessToken::release() noexcept {
    if (handle_ == kNoHandle) return;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
