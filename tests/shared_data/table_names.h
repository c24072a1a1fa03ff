// Names of shared tables for tests: each test uses tables of its own, so that parallel test runs and
// earlier crashed runs never meet.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "process_env.h"
#if !defined(_WIN32)
#include "base/platform/lock_file_linux.h"
#endif

namespace nembra::test {

inline constexpr const char* kTableVariable = "NEMBRA_SHARED_TABLE";

// Where the library keeps the lock files and liveness marks of shared tables; empty where there are none.
inline std::string lock_folder() {
#if defined(_WIN32)
    return {};
#else
    return platform::lock_file::directory();
#endif
}

// A table name that no other test process uses. Its lock files, and a segment that a killed process left,
// are removed when the test ends.
class TableName {
  public:
    TableName() {
        static std::atomic<int> counter{0};
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        name_ = "nembra_test_" + std::to_string(process_id()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(now % 1000000007);
    }
    ~TableName() {
        std::error_code ignored;
        const std::string folder = lock_folder();
        if (folder.empty()) return;
        for (const char* suffix : {"_LOCK", "_ALLOCK"})
            std::filesystem::remove(folder + name_ + suffix, ignored);
        // Liveness files of clients whose process ended without destroying its channels.
        const std::string clients = name_ + "_CLIENT_";
        for (const auto& file : std::filesystem::directory_iterator(folder, ignored)) {
            if (file.path().filename().string().rfind(clients, 0) == 0)
                std::filesystem::remove(file.path(), ignored);
        }
        // A killed process leaves a Linux segment behind, counted as still attached.
        std::filesystem::remove("/dev/shm/" + name_, ignored);
    }
    TableName(const TableName&) = delete;
    TableName& operator=(const TableName&) = delete;

    const std::string& str() const { return name_; }

  private:
    std::string name_;
};

// A file in the system's temporary folder, removed when the test ends; child processes report through it.
class ReportFile {
  public:
    explicit ReportFile(const std::string& stem)
        : path_((std::filesystem::temp_directory_path() / (stem + ".report")).string()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ~ReportFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::string& path() const { return path_; }

    // Waits until the file exists; false after `patience`.
    bool wait_until_present(std::chrono::milliseconds patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!std::filesystem::exists(path_)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    std::string path_;
};

}  // namespace nembra::test
