/*
 * Names threads through SetThreadDescription, found at run time, and maps the 0..99 priority scale
 * onto five Windows thread priority levels.
 */
#include <windows.h>

#include <algorithm>

#include "base/platform/thread_priority.h"

namespace nembra::platform {

namespace {
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
}

void set_current_thread_name(const std::string& name) {
    // Windows before 10 (1607) lacks SetThreadDescription; the thread then stays unnamed.
    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    if (kernel32 == nullptr) return;
    auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "SetThreadDescription")));
    if (set_description == nullptr) return;
    // With -1 as the length, the first call returns the size needed including the terminating NUL.
    // A result of 0 means conversion failed, and the thread stays unnamed.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (length <= 0) return;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
    set_description(::GetCurrentThread(), wide.c_str());
}

bool set_current_thread_priority(int priority) {
    static constexpr int kLevels[] = {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                                      THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL,
                                      THREAD_PRIORITY_HIGHEST};
    // Each band of 20 selects one level: 45 / 20 = 2 gives NORMAL, and 99 / 20 = 4 gives HIGHEST.
    // The clamp keeps the index within 0..4.
    int level = kLevels[std::clamp(priority, 0, 99) / 20];
    return ::SetThreadPriority(::GetCurrentThread(), level) != 0;
}

}  // namespace nembra::platform
