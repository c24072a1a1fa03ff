/*
 * Starts and watches child processes on Windows. ChildProcess::start builds an environment block
 * and a quoted command line, opens any named output files as inheritable handles for the child's
 * standard streams, and wraps the process handle in a WindowsChild. WindowsChild keeps the exit
 * code once a wait succeeds or a kill finishes, and returns it later without touching the process
 * again. signal_stop always answers false.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "child_process.h"

namespace nembra::test {
namespace {

class WindowsChild final : public ChildProcess {
  public:
    explicit WindowsChild(HANDLE process) : process_(process) {}
    ~WindowsChild() override {
        if (!exit_code_) kill();
        ::CloseHandle(process_);
    }

    std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
        if (exit_code_) return exit_code_;
        // The cap keeps a very long timeout from turning into INFINITE, which would wait forever.
        DWORD wait_ms = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
        // A timeout and a failed wait both yield nothing.
        if (::WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        exit_code_ = static_cast<int>(code);
        return exit_code_;
    }

    void kill() override {
        if (exit_code_) return;
        ::TerminateProcess(process_, 137);
        ::WaitForSingleObject(process_, INFINITE);
        // The code is recorded directly instead of being read back from the process.
        exit_code_ = 137;
    }

    // A console control event reaches every process of a console group, the test's own among them.
    bool signal_stop(bool) override { return false; }

  private:
    HANDLE process_;
    std::optional<int> exit_code_;
};

// An argument without spaces, tabs or quotes passes unchanged. Any other argument, including an
// empty one, is wrapped in quotes, with a backslash before each inner quote: a"b becomes "a\"b".
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string result = "\"";
    for (char c : argument) {
        if (c == '"') result += '\\';
        result += c;
    }
    return result + "\"";
}

// Environment variable names on Windows match regardless of case, so both sides of the override
// check are uppercased.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(::toupper(c)); });
    return text;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<EnvVar>& extra_env,
                                                  const std::string& output_file,
                                                  const std::string& error_file) {
    // Environment block: this process's variables, less those overridden, then the extra ones.
    std::string block;
    if (char* strings = ::GetEnvironmentStringsA()) {
        for (const char* entry = strings; *entry; entry += std::strlen(entry) + 1) {
            std::string text = entry;
            // The search for '=' starts at index 1 because some entries begin with '=', such as
            // the per-drive current directories.
            std::string name = upper(text.substr(0, text.find('=', 1)));
            bool overridden = false;
            for (const EnvVar& var : extra_env) overridden = overridden || upper(var.name) == name;
            if (!overridden) block += text + '\0';
        }
        ::FreeEnvironmentStringsA(strings);
    }
    // Each entry ends with a zero byte, and the extra zero appended next ends the block.
    for (const EnvVar& var : extra_env) block += var.name + "=" + var.value + '\0';
    block += '\0';
    // The program is also the command line's first token, quoted like the arguments.
    std::string command = quoted(program);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Named files are opened inheritable and handed over as the child's standard handles.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const auto open_file = [&](const std::string& path) {
        // An empty path means the stream is not redirected.
        if (path.empty()) return INVALID_HANDLE_VALUE;
        return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE output = open_file(output_file);
    const HANDLE error = open_file(error_file);
    // With STARTF_USESTDHANDLES, all three handles are taken from startup, so a stream that is not
    // redirected gets this process's own handle.
    const bool redirect = output != INVALID_HANDLE_VALUE || error != INVALID_HANDLE_VALUE;
    if (redirect) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = error != INVALID_HANDLE_VALUE ? error : ::GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    // Handles are inherited only when redirecting. No CREATE_UNICODE_ENVIRONMENT flag is passed,
    // so the block is read as ANSI text.
    const BOOL created = ::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, redirect, 0,
                                          block.data(), nullptr, &startup, &info);
    // The child holds its own copies of the files' handles.
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    if (error != INVALID_HANDLE_VALUE) ::CloseHandle(error);
    if (!created) return nullptr;
    ::CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess);
}

std::string current_executable() {
    char path[MAX_PATH];
    // The returned length is the number of characters copied, so no terminator search is needed.
    DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

}  // namespace nembra::test
