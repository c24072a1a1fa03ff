#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nembra::test {

struct EnvVar {
    std::string name;
    std::string value;
};

// A process started by a test. Destroying it kills the process if it still runs and reaps it.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;

    // Starts `program` with `arguments`, in this process's environment plus (overriding) `extra_env`, its
    // standard output going to the file `output_file` and its standard error to `error_file` (each created or
    // emptied) when one is named. Null when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<EnvVar>& extra_env = {},
                                               const std::string& output_file = {},
                                               const std::string& error_file = {});
    // Starts this executable running the one GoogleTest test `test_name` ("Suite.Name"; a disabled test may
    // be named, so that child roles do not run on their own). The child shares this process's virtual bus
    // namespace.
    static std::unique_ptr<ChildProcess> start_test(const std::string& test_name,
                                                    const std::vector<EnvVar>& extra_env = {});

    // The exit code once the process ended within `timeout`; nothing while it still runs.
    virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
    // Ends the process at once (SIGKILL or TerminateProcess) and reaps it.
    virtual void kill() = 0;
    // Asks the process to stop as Ctrl-C (`interrupt`, SIGINT) or a request to terminate (SIGTERM) does on
    // Linux; false where no such signal can be sent to it (Windows).
    virtual bool signal_stop(bool interrupt) = 0;
};

// Path of the running executable.
std::string current_executable();

}  // namespace nembra::test
