/*
 * Runs one GoogleTest test of this same executable as a child process, adding an environment
 * marker to whatever `extra_env` the caller gives.
 */
#include "child_process.h"

namespace nembra::test {

std::unique_ptr<ChildProcess> ChildProcess::start_test(const std::string& test_name,
                                                       const std::vector<EnvVar>& extra_env) {
    std::vector<EnvVar> env = extra_env;
    env.push_back({"NEMBRA_TEST_INHERIT_NAMESPACE", "1"});
    return start(current_executable(), {"--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"},
                 env);
}

}  // namespace nembra::test
