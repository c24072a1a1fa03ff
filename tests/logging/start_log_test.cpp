// start_log installs the process-wide logger, which cannot be removed again, so every scenario runs in a
// child process (a death-test child) in a directory of its own. A scenario reports what it found wrong on
// standard error and exits with 0 only when everything held.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

#include "base/str_cat.h"
#include "base/version.h"
#include "lib/logger.h"
#include "process_env.h"

namespace nembra {
namespace {

namespace fs = std::filesystem;

// Carries the scenario directory from the test to the child that re-runs it.
constexpr const char* kDirVariable = "NEMBRA_LOG_TEST_DIR";
constexpr const char* kStdoutCopy = "stdout.txt";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> lines_of(std::string text) {
    std::erase(text, '\r');  // standard output on Windows is in text mode
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct LogLine {
    std::string level;
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// Splits a line of the log format; nothing when the line does not have the format. Only the head is
// matched with a pattern: the message may be long.
std::optional<LogLine> parse(const std::string& line) {
    static const std::regex head_format(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[(ERROR|WARN|INFO)\]\[([a-z0-9_:]+)\]$)");
    const std::size_t head_end = line.find("] ", line.find("]["));
    if (head_end == std::string::npos) return std::nullopt;
    const std::string head = line.substr(0, head_end + 1);
    std::smatch match;
    if (!std::regex_match(head, match, head_format)) return std::nullopt;
    return LogLine{match[1], match[2], line.substr(head_end + 2)};
}

// Collects what a scenario found wrong.
class Problems {
  public:
    void check(bool holds, const std::string& what) {
        if (!holds) text_ += what + "\n";
    }
    // Every line of `content` has the log format and the lines are `expected`.
    void check_lines(const std::string& content, const std::vector<LogLine>& expected,
                     const std::string& name) {
        const auto lines = lines_of(content);
        check(lines.size() == expected.size(),
              str_cat(name, ": ", lines.size(), " lines, expected ", expected.size(), ":\n", content));
        for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
            const auto parsed = parse(lines[i]);
            check(parsed.has_value() && *parsed == expected[i],
                  str_cat(name, ": unexpected line ", lines[i]));
        }
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

const LogLine kStarted{"INFO", "nembra", "Logging started"};
// Logged right after kStarted.
const LogLine kVersionLine{"INFO", "nembra", str_cat("Version ", kVersion)};

// Runs in the child: the scenario in `dir` with standard output going to a file there, then exits.
template <class Scenario>
[[noreturn]] void run_child(const fs::path& dir, Scenario scenario) {
    fs::current_path(dir);
    if (std::freopen(kStdoutCopy, "wb", stdout) == nullptr) std::abort();
    Problems problems;
    scenario(problems);
    std::fflush(stdout);
    std::fputs(problems.text().c_str(), stderr);
    std::exit(problems.text().empty() ? 0 : 1);
}

#if defined(__linux__)
int make_pipe(int fds[2]) {
    return ::pipe(fds);
}
int duplicate(int fd) {
    return ::dup(fd);
}
int duplicate_to(int fd, int target) {
    return ::dup2(fd, target);
}
int close_fd(int fd) {
    return ::close(fd);
}
#else
int make_pipe(int fds[2]) {
    return ::_pipe(fds, 4096, _O_BINARY);
}
int duplicate(int fd) {
    return ::_dup(fd);
}
int duplicate_to(int fd, int target) {
    return ::_dup2(fd, target);
}
int close_fd(int fd) {
    return ::_close(fd);
}
#endif

constexpr const char* kStderrCopy = "stderr.txt";

// Runs in the child: the scenario in `dir` with standard output going to a pipe whose reader is already
// gone and standard error going to a file there, then exits.
template <class Scenario>
[[noreturn]] void run_child_with_closed_stdout(const fs::path& dir, Scenario scenario) {
    fs::current_path(dir);
    int fds[2];
    if (make_pipe(fds) != 0) std::abort();
    std::fflush(stdout);
    if (duplicate_to(fds[1], 1) < 0) std::abort();
    close_fd(fds[1]);
    close_fd(fds[0]);
    const int saved_stderr = duplicate(2);
    if (saved_stderr < 0 || std::freopen(kStderrCopy, "wb", stderr) == nullptr) std::abort();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    Problems problems;
    scenario(problems);
    std::fflush(stderr);
    if (duplicate_to(saved_stderr, 2) < 0) std::abort();
    std::fputs(problems.text().c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(problems.text().empty() ? 0 : 1);
}

class StartLog : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const std::string inherited = test::get_env(kDirVariable);
        if (!inherited.empty()) {  // the child re-running this test: use the parent's directory
            dir = inherited;
            return;
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / str_cat("nembra_start_log_", test::process_id(), "_", info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        test::set_env(kDirVariable, dir.string());
        owner = true;
    }
    void TearDown() override {
        if (!owner) return;
        test::set_env(kDirVariable, "");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    bool owner = false;
};

// Each scenario below runs in a child, in the test's directory.

#if defined(__linux__)
// New files get mode 0666 less the umask.
void check_file_mode(Problems& p) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto mode = static_cast<unsigned>(fs::status(kLogFileName).permissions());
    p.check(mode == (0666u & ~mask), str_cat("file mode ", mode, " is not 0666 less the umask"));
}
#else
void check_file_mode(Problems&) {}  // Windows files have no mode bits
#endif

void formatted_lines(Problems& p) {
    p.check(start_log() == 0, "start_log failed");
    p.check(log::installed() != nullptr, "no logger installed");
    NEMBRA_LOG_ERROR("nembra::j1939_channel", "first ", 1);
    NEMBRA_LOG_WARN("nembra::tp", "second");
    NEMBRA_LOG_INFO("trelix", "third");
    NEMBRA_LOG_DEBUG("nembra", "not written");
    std::fflush(stdout);
    const std::string file = read_file(kLogFileName);
    p.check_lines(file,
                  {kStarted,
                   kVersionLine,
                   {"ERROR", "nembra::j1939_channel", "first 1"},
                   {"WARN", "nembra::tp", "second"},
                   {"INFO", "trelix", "third"}},
                  "log file");
    p.check(lines_of(read_file(kStdoutCopy)) == lines_of(file), "standard output differs from the file");
    check_file_mode(p);
}

void extends_earlier_file(Problems& p) {
    p.check(start_log() == 0, "start_log failed");
    const auto lines = lines_of(read_file(kLogFileName));
    p.check(lines.size() == 3 && lines[0] == "line of an earlier run" && parse(lines[1]) == kStarted &&
                parse(lines[2]) == kVersionLine,
            "earlier content not kept: " + read_file(kLogFileName));
}

void second_call(Problems& p) {
    fs::current_path("first");
    p.check(start_log() == 0, "first start_log failed");
    fs::current_path("../second");
    p.check(start_log() == -1, "second start_log did not fail");
    NEMBRA_LOG_INFO("nembra", "after the second call");
    fs::current_path("..");
    p.check_lines(
        read_file("first/nembra.log"),
        {kStarted,
         kVersionLine,
         {"ERROR", "nembra",
          "Failed to initialize logging: attempted to set a logger after the logging system was already "
          "initialized"},
         {"INFO", "nembra", "after the second call"}},
        "first log file");
    p.check(read_file("second/nembra.log").empty(), "second log file was written");
}

void uncreatable_file(Problems& p) {
    fs::current_path("blocked");
    p.check(start_log() == -1, "start_log did not fail");
    p.check(log::installed() == nullptr, "a logger was installed");
    fs::current_path("../writable");
    p.check(start_log() == 0, "start_log failed after an earlier failure");
    p.check_lines(read_file(kLogFileName), {kStarted, kVersionLine}, "log file");
}

constexpr int kThreads = 6;
constexpr int kLines = 200;

// Every 40th line is longer than any output buffer.
std::string filler(int thread, int n) {
    return std::string(n % 40 == 0 ? 9000 : static_cast<std::size_t>(n), static_cast<char>('a' + thread));
}

void many_threads(Problems& p) {
    p.check(start_log() == 0, "start_log failed");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) NEMBRA_LOG_INFO("nembra", t, " ", n, " ", filler(t, n));
        });
    }
    for (auto& thread : threads) thread.join();
    std::fflush(stdout);

    const std::string file = read_file(kLogFileName);
    p.check(lines_of(read_file(kStdoutCopy)) == lines_of(file), "standard output differs from the file");
    const auto lines = lines_of(file);
    p.check(lines.size() == 2 + kThreads * kLines, str_cat(lines.size(), " lines"));
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto parsed = parse(lines[i]);
        int t = -1, n = -1;
        std::string fill;
        std::istringstream words(parsed ? parsed->message : "");
        words >> t >> n >> fill;
        const bool whole = parsed && t >= 0 && t < kThreads && n == next[t] && fill == filler(t, n);
        p.check(whole, str_cat("broken or out-of-order line ", i));
        if (!whole) return;
        ++next[t];
    }
}

#if defined(__linux__)
bool pipe_signal_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The process keeps its SIGPIPE disposition and mask, and a SIGPIPE of the application's own stays pending
// while the logger's own is never left behind.
void check_pipe_signal(Problems& p) {
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    ::raise(SIGPIPE);  // the application's own, blocked and pending
    NEMBRA_LOG_INFO("nembra", "with a signal pending");
    p.check(pipe_signal_pending(), "the application's pending SIGPIPE was taken");
    const timespec no_wait{0, 0};
    p.check(::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE, "no SIGPIPE to take back");
    NEMBRA_LOG_INFO("nembra", "with the signal blocked");
    p.check(!pipe_signal_pending(), "the logger left its own SIGPIPE pending");

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigset_t mask_after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    p.check(sigismember(&mask_after, SIGPIPE) == sigismember(&previous, SIGPIPE), "signal mask changed");
    struct sigaction after {};
    ::sigaction(SIGPIPE, nullptr, &after);
    p.check(after.sa_handler == before.sa_handler, "SIGPIPE disposition changed");
}
#endif

void closed_standard_output(Problems& p) {
#if defined(__linux__)
    ::signal(SIGPIPE, SIG_DFL);  // a broken pipe ends the process unless the logger avoids the signal
#endif
    p.check(start_log() == 0, "start_log failed");
    NEMBRA_LOG_WARN("nembra", "first");
    NEMBRA_LOG_INFO("nembra", "second");
    std::vector<LogLine> expected{
        kStarted, kVersionLine, {"WARN", "nembra", "first"}, {"INFO", "nembra", "second"}};
#if defined(__linux__)
    check_pipe_signal(p);
    expected.push_back({"INFO", "nembra", "with a signal pending"});
    expected.push_back({"INFO", "nembra", "with the signal blocked"});
#endif
    p.check_lines(read_file(kLogFileName), expected, "log file");
    const auto reports = lines_of(read_file(kStderrCopy));
    p.check(reports.size() == 1 && reports[0].find("standard output") != std::string::npos,
            "standard error does not report the failure once: " + read_file(kStderrCopy));
}

TEST_F(StartLog, StandardOutputWithoutReaderIsReportedOnceAndLoggingGoesOn) {
    EXPECT_EXIT(run_child_with_closed_stdout(dir, closed_standard_output), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLog, WritesFormattedLinesOfInfoAndAboveToStandardOutputAndTheFile) {
    EXPECT_EXIT(run_child(dir, formatted_lines), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLog, ExtendsALogFileOfAnEarlierRun) {
    // Written again, identically, by the child re-running this test.
    std::ofstream(dir / kLogFileName, std::ios::binary) << "line of an earlier run\n";
    EXPECT_EXIT(run_child(dir, extends_earlier_file), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLog, SecondCallIsRefusedThroughTheFirstLogger) {
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    EXPECT_EXIT(run_child(dir, second_call), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLog, LogFileThatCannotBeCreatedInstallsNoLogger) {
    // A directory in the way of the log file makes opening it fail, whatever the process's privileges.
    fs::create_directories(dir / "blocked" / kLogFileName);
    fs::create_directories(dir / "writable");
    EXPECT_EXIT(run_child(dir, uncreatable_file), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartLog, LinesFromManyThreadsAreNeverInterleaved) {
    EXPECT_EXIT(run_child(dir, many_threads), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nembra
