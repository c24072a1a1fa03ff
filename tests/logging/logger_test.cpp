/*
 * Tests the logger's line format, level filtering, file appending and write-failure handling.
 * `format_log_line` is checked against fixed times, with no file involved. `ProcessLoggerTest`
 * gives each test a fresh temporary directory: `SetUp` clears it first and `TearDown` removes it.
 * The tests then open `LogFile`s there, wrap them in a `ProcessLogger` that writes each line to
 * standard output and the file, and read the file back once the logger is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/logger.h"
#include "process_env.h"

namespace nembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(LogLine, FormatIsUtcWithMillisecondsThenLevelTargetAndMessage) {
    struct Case {
        system_clock::time_point time;
        log::Level level;
        const char* target;
        const char* message;
        const char* line;
    };
    // The 999us in the second case must not round the milliseconds up to .008. The epoch case
    // shows an empty message still keeps the space after the head.
    const Case cases[] = {
        {sys_days{2026y / December / 7} + 9h + 16min + 48s + 123ms, log::Level::Info, "nembra",
         "Logging started", "2026-12-07T09:16:48.123Z [INFO][nembra] Logging started\n"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 7ms + 999us, log::Level::Warn, "nembra::tp",
         "TP session timed out", "2024-02-29T23:59:59.007Z [WARN][nembra::tp] TP session timed out\n"},
        {system_clock::time_point{}, log::Level::Error, "trelix", "",
         "1970-01-01T00:00:00.000Z [ERROR][trelix] \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.time, c.level, c.target, c.message), c.line);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A logger built directly (not installed) over a file in a fresh directory.
class ProcessLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart.
        dir = fs::temp_directory_path() / ("nembra_logger_" + std::to_string(test::process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
};

TEST_F(ProcessLoggerTest, WritesInfoAndAboveOnly) {
    const fs::path path = dir / kLogFileName;
    {
        // The inner scope destroys the logger and its file before the content is read back.
        auto file = platform::LogFile::open_append(path.string());
        ASSERT_TRUE(file.ok()) << file.error();
        ProcessLogger logger(std::move(file).value());
        EXPECT_TRUE(logger.enabled(log::Level::Error));
        EXPECT_TRUE(logger.enabled(log::Level::Warn));
        EXPECT_TRUE(logger.enabled(log::Level::Info));
        EXPECT_FALSE(logger.enabled(log::Level::Debug));
        EXPECT_FALSE(logger.enabled(log::Level::Trace));

        testing::internal::CaptureStdout();
        logger.write(log::Level::Debug, "nembra", "dropped");
        logger.write(log::Level::Trace, "nembra", "dropped");
        logger.write(log::Level::Info, "nembra", "kept");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[INFO][nembra] kept"), std::string::npos) << out;
        EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    }
    const std::string content = read_file(path);
    EXPECT_EQ(content.find("dropped"), std::string::npos) << content;
    // The UTC stamp "YYYY-MM-DDTHH:MM:SS.mmmZ" is 24 characters, so substr(24) starts at the space
    // after it; the size check keeps substr in range.
    ASSERT_GE(content.size(), 25u);
    EXPECT_EQ(content.substr(24), " [INFO][nembra] kept\n");
}

TEST_F(ProcessLoggerTest, OpeningAnExistingFileAppends) {
    const fs::path path = dir / kLogFileName;
    // The temporary stream is closed at the end of this statement, before the file is reopened.
    std::ofstream(path, std::ios::binary) << "earlier\n";
    {
        auto file = platform::LogFile::open_append(path.string());
        ASSERT_TRUE(file.ok()) << file.error();
        // append returns an error only on failure, so an empty result means the line was written.
        EXPECT_FALSE(file.value().append("later\n").has_value());
    }
    EXPECT_EQ(read_file(path), "earlier\nlater\n");
}

TEST_F(ProcessLoggerTest, OpeningADirectoryFailsWithTheSystemsText) {
    auto file = platform::LogFile::open_append(dir.string());
    ASSERT_FALSE(file.ok());
    // Only the presence of a message is checked, since its wording depends on the system.
    EXPECT_FALSE(file.error().empty());
}

// A file that refuses every write: the failure is reported once on standard error and logging goes on.
TEST(ProcessLoggerWriteFailure, IsReportedAndSurvived) {
    // Every write to this device fails for lack of space.
    auto file = platform::LogFile::open_append("/dev/full");
    if (!file.ok()) GTEST_SKIP() << "no always-full device on this system";
    ProcessLogger logger(std::move(file).value());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logger.write(log::Level::Error, "nembra", "first");
    logger.write(log::Level::Error, "nembra", "second");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("first"), std::string::npos);
    EXPECT_NE(out.find("second"), std::string::npos);
    // A lasting failure is reported once, with the system's own text, not once per line.
    const std::string report = "nembra: could not write a log line to nembra.log: ";
    const std::size_t first = err.find(report);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching again past the first report shows that the second failed write added no second
    // report.
    EXPECT_EQ(err.find(report, first + report.size()), std::string::npos) << err;
}

}  // namespace
}  // namespace nembra
