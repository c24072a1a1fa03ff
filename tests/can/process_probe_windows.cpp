/*
 * Lists this process's threads with their descriptions and priority levels; the address-space cap
 * does nothing here, and supported() is false. list_threads looks up GetThreadDescription at run
 * time and returns nothing when kernel32 lacks it. It then walks a system-wide thread snapshot,
 * keeping only threads owned by this process. A thread that cannot be opened is skipped, and one
 * whose description cannot be read keeps an empty name.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "process_probe.h"

namespace nembra::trelix::test {

namespace {

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::string narrow(const wchar_t* wide) {
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The returned length counts the terminating NUL, so 1 means an empty text; the string is
    // sized one shorter, and the second call's NUL lands in std::string's own terminator slot.
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

std::optional<std::vector<ThreadInfo>> list_threads() {
    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    auto get_description = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "GetThreadDescription")));
    // Without this function no thread names can be read, which the header defines as nothing.
    if (get_description == nullptr) return std::nullopt;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<ThreadInfo> threads;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of every process, so this owner check keeps only ours.
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        ThreadInfo info{};
        PWSTR description = nullptr;
        // The description is freed with LocalFree only after it was read successfully.
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            info.name = narrow(description);
            ::LocalFree(description);
        }
        info.priority = ::GetThreadPriority(thread);
        ::CloseHandle(thread);
        threads.push_back(info);
    }
    ::CloseHandle(snapshot);
    return threads;
}

// Windows has no per-process address-space cap to set from inside.
bool AddressSpaceCap::supported() {
    return false;
}
AddressSpaceCap::AddressSpaceCap(std::size_t) {}
AddressSpaceCap::~AddressSpaceCap() = default;

}  // namespace nembra::trelix::test
