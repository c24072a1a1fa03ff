/*
 * Appends to a log file through a Win32 handle opened with append-only access, so each write goes
 * to the current end of the file. open_append builds the LogFile, append writes in chunks until
 * all bytes are out, and error_text turns system error codes into log text.
 */
#include <windows.h>

#include "base/platform/log_file.h"

namespace nembra::platform {

namespace {

std::string error_text(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    // When the system has no text for the code, the number is shown instead, e.g. "error 5".
    std::string text = length > 0 ? std::string(buffer, length) : "error " + std::to_string(code);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System message text may end with a line break and a period; they are stripped so the text
    // fits inside one log line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Result<LogFile, std::string> LogFile::open_append(const std::string& path) {
    // Append-only access makes every write land at the current end of the file, as O_APPEND does.
    HANDLE file =
        ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(error_text(::GetLastError()));
    return LogFile(reinterpret_cast<std::intptr_t>(file));
}

std::optional<std::string> LogFile::append(std::string_view bytes) {
    if (handle_ == kNoHandle) return std::string("file is closed");
    while (!bytes.empty()) {
        // WriteFile takes a DWORD length, so at most 0x40000000 bytes (1 GiB) go out per call;
        // e.g. 3 GiB takes three calls.
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
            return error_text(::GetLastError());
        }
        if (written == 0) return std::string("no bytes written");
        bytes.remove_prefix(written);
    }
    return std::nullopt;
}

void LogFile::close() noexcept {
    if (handle_ == kNoHandle) return;
    ::CloseHandle(as_handle(handle_));
    handle_ = kNoHandle;
}

}  // namespace nembra::platform
