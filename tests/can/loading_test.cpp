// Loading the driver by file name. A process keeps the driver once loaded, so each case runs in a child: a
// copy of this test executable in a folder of its own, where only what the case puts there can be found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "can/can_channel.h"
#include "can/trelix_dll.h"
#include "child_process.h"
#include "process_env.h"

namespace nembra::trelix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDriverSourceVariable = "NEMBRA_TEST_DRIVER_SOURCE";

// The driver file in `folder`, under whichever of the names this platform's build gives it.
fs::path driver_in(const fs::path& folder) {
    for (const char* name : kDriverFileNames) {
        if (fs::exists(folder / name)) return folder / name;
    }
    return {};
}

fs::path own_folder() {
    return fs::path(nembra::test::current_executable()).parent_path();
}

// A folder with a copy of this executable (and, when given, a driver file) that is removed afterwards.
class Sandbox {
  public:
    explicit Sandbox(const fs::path& driver = {}) {
        static std::atomic<int> counter{0};
        folder_ = fs::temp_directory_path() / ("nembra_load_" + std::to_string(nembra::test::process_id()) +
                                               "_" + std::to_string(counter++));
        fs::create_directories(folder_);
        fs::path executable(nembra::test::current_executable());
        executable_ = folder_ / executable.filename();
        fs::copy_file(executable, executable_);
        if (!driver.empty()) fs::copy_file(driver, folder_ / driver.filename());
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs one disabled test of the copy; its exit code.
    std::optional<int> run(const std::string& test_name,
                           const std::vector<nembra::test::EnvVar>& env = {}) const {
        auto child = nembra::test::ChildProcess::start(
            executable_.string(), {"--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"}, env);
        if (!child) return std::nullopt;
        return child->wait_for(120s);
    }

  private:
    fs::path folder_;
    fs::path executable_;
};

void expect_load_error(const std::string& message) {
    const TrelixError expected{kStatusLoadFailed, message};
    auto initialized = initialize_library();
    ASSERT_FALSE(initialized);
    EXPECT_EQ(initialized.error(), expected);
    auto opened = CanChannel::open(0, 0, true, false, false, false, 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
    auto u32 = get_channel_data_u32(0, 6);
    ASSERT_FALSE(u32);
    EXPECT_EQ(u32.error(), expected);
    auto u64 = get_channel_data_u64(0, 7);
    ASSERT_FALSE(u64);
    EXPECT_EQ(u64.error(), expected);
}

TEST(Loading, WithNeitherFileEveryCallFailsAndALaterOneLoadsAgain) {
    fs::path driver = driver_in(own_folder());
    ASSERT_FALSE(driver.empty()) << "no driver beside " << nembra::test::current_executable();
    Sandbox sandbox;
    EXPECT_EQ(
        sandbox.run("LoadingChild.DISABLED_NoDriverThenDriver", {{kDriverSourceVariable, driver.string()}}),
        0);
}

TEST(LoadingChild, DISABLED_NoDriverThenDriver) {
    expect_load_error("Failed to load trelix library!");
    // The driver appears: the next call loads it.
    fs::path source = nembra::test::get_env(kDriverSourceVariable);
    ASSERT_FALSE(source.empty());
    fs::copy_file(source, own_folder() / source.filename());
    ASSERT_TRUE(initialize_library());
    auto channel_number = get_channel_data_u32(3, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD);
    ASSERT_TRUE(channel_number);
    EXPECT_EQ(channel_number.value(), 3u);
}

TEST(Loading, DriverLackingAFunctionIsRefusedAsAWhole) {
    fs::path driver = driver_in(own_folder() / "no_timer");
    ASSERT_FALSE(driver.empty()) << "no driver variant without vxReadTimer";
    Sandbox sandbox(driver);
    // Each refused load maps and unmaps the driver, whose own C++ runtime leaves its start-up allocations
    // behind; the leak checker of a sanitizer build would fail the child for that foreign memory.
    std::string asan_options = nembra::test::get_env("ASAN_OPTIONS");
    EXPECT_EQ(
        sandbox.run("LoadingChild.DISABLED_DriverWithoutTimer",
                    {{"ASAN_OPTIONS", asan_options + (asan_options.empty() ? "" : ":") + "detect_leaks=0"}}),
        0);
}

TEST(LoadingChild, DISABLED_DriverWithoutTimer) {
    expect_load_error("Failed to get function!");
    expect_load_error("Failed to get function!");  // tried again, refused again
}

TEST(LoadingChild, DISABLED_NoDriver) {
    expect_load_error("Failed to load trelix library!");
}

TEST(LoadingChild, DISABLED_Driver) {
    ASSERT_TRUE(initialize_library());
    auto channel_number = get_channel_data_u32(3, TRELIX_CHANNELDATA_CHAN_NO_ON_CARD);
    ASSERT_TRUE(channel_number);
    EXPECT_EQ(channel_number.value(), 3u);
}

// The driver file named by the environment variable is the only one tried; an empty variable counts as
// unset. The child fails to load the variant without vxReadTimer, so its error shows which file it loaded.
TEST(Loading, DriverNamedByTheEnvironmentIsTheOnlyOneTried) {
    const fs::path driver = driver_in(own_folder());
    const fs::path no_timer = driver_in(own_folder() / "no_timer");
    ASSERT_FALSE(driver.empty() || no_timer.empty());
    struct Case {
        const char* what;
        bool driver_beside;
        std::string variable;
        const char* child;
    };
    const Case cases[] = {
        {"named file before the one beside", true, no_timer.string(), "DriverWithoutTimer"},
        {"named file missing: no other tried", true, (own_folder() / "missing" / driver.filename()).string(),
         "NoDriver"},
        {"named file with none beside", false, driver.string(), "Driver"},
        {"empty variable: the one beside", true, "", "Driver"},
    };
    std::string asan_options = nembra::test::get_env("ASAN_OPTIONS");
    asan_options += (asan_options.empty() ? "" : ":") + std::string("detect_leaks=0");  // as above
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox(c.driver_beside ? driver : fs::path());
        EXPECT_EQ(sandbox.run(std::string("LoadingChild.DISABLED_") + c.child,
                              {{kDriverLibraryVariable, c.variable}, {"ASAN_OPTIONS", asan_options}}),
                  0);
    }
}

}  // namespace
}  // namespace nembra::trelix
