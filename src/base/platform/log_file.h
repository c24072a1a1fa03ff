#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace nembra::platform {

// A file written only at its end. Several processes may append to the same file.
class LogFile {
  public:
    // Opens `path` for appending, creating it when missing with permission bits 0666 (less the process's
    // umask where the system has one). An existing file is never truncated. On failure: the system's error
    // text.
    static Result<LogFile, std::string> open_append(const std::string& path);

    LogFile(LogFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
    LogFile& operator=(LogFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNoHandle);
        }
        return *this;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    // Appends all of `bytes` at the end of the file, in one system call unless the system writes less.
    // On failure: the system's error text.
    std::optional<std::string> append(std::string_view bytes);

  private:
    explicit LogFile(std::intptr_t handle) : handle_(handle) {}
    // Releases the handle, if any.
    void close() noexcept;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
};

}  // namespace nembra::platform
