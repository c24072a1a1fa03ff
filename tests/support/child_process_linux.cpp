/*
 * Starts and watches child processes on Linux. ChildProcess::start builds the environment and
 * argument arrays, optionally points standard output and error at files through posix_spawn file
 * actions, and wraps the new pid in a LinuxChild. LinuxChild waits on a process file descriptor
 * when the kernel provides one and otherwise polls. It reaps with waitpid and keeps the exit code,
 * so once the child is reaped, wait_for returns that code and kill and signal_stop do nothing. The
 * destructor kills and reaps a child that was never reaped.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace nembra::test {
namespace {

class LinuxChild final : public ChildProcess {
  public:
    // pidfd_open yields -1 where it is not supported, which leaves pidfd_ negative and makes
    // wait_for fall back to short sleeps.
    explicit LinuxChild(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~LinuxChild() override {
        // Killing and reaping here keeps an unfinished child from running on after the test or
        // lingering unreaped.
        if (!exit_code_) kill();
        if (pidfd_ >= 0) ::close(pidfd_);
    }

    std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
        if (exit_code_) return exit_code_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Each round reaps first: poll only signals that the child ended, and a child that
            // ended before the poll must still be seen.
            if (reap(WNOHANG)) return exit_code_;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A zero or negative timeout still gets the single non-blocking check above.
            if (left.count() <= 0) return std::nullopt;
            if (pidfd_ >= 0) {
                // Readable once the child has ended.
                pollfd poll_fd{pidfd_, POLLIN, 0};
                ::poll(&poll_fd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            } else {
                // Kernels without process file descriptors: look again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    void kill() override {
        if (exit_code_) return;
        ::kill(pid_, SIGKILL);
        // Blocks until the killed child is gone, so exit_code_ is always set when kill returns.
        reap(0);
    }

    bool signal_stop(bool interrupt) override {
        // Once the child has been reaped, no signal is sent, because its pid may already belong to
        // another process.
        return !exit_code_ && ::kill(pid_, interrupt ? SIGINT : SIGTERM) == 0;
    }

  private:
    bool reap(int options) {
        int status = 0;
        pid_t result;
        do {
            // Retried when a signal interrupts the call.
            result = ::waitpid(pid_, &status, options);
        } while (result < 0 && errno == EINTR);
        if (result != pid_) return false;
        // A child ended by a signal reports 128 plus the signal number, e.g. SIGKILL (9) gives
        // 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_;
    int pidfd_;
    std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<EnvVar>& extra_env,
                                                  const std::string& output_file,
                                                  const std::string& error_file) {
    std::vector<std::string> env_strings;
    // An entry's name is its text up to '='. Entries whose name appears in extra_env are dropped,
    // and the extra variables are appended after the rest, so the caller's values win.
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const EnvVar& var : extra_env) overridden = overridden || var.name == name;
        if (!overridden) env_strings.push_back(text);
    }
    for (const EnvVar& var : extra_env) env_strings.push_back(var.name + "=" + var.value);
    std::vector<char*> env;
    // These pointers point into env_strings, which stays alive until after posix_spawn has copied
    // them.
    for (std::string& text : env_strings) env.push_back(text.data());
    env.push_back(nullptr);
    // The program path is also passed as argv[0].
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!output_file.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!error_file.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    // posix_spawn takes the path as given, without searching PATH. It returns an error number
    // instead of setting errno, and any nonzero result yields null.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return nullptr;
    return std::make_unique<LinuxChild>(pid);
}

std::string current_executable() {
    char path[PATH_MAX];
    // readlink does not add a terminating zero, so the returned length bounds the string; a
    // failure yields an empty path.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace nembra::test
