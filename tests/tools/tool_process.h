// Running the command-line tools as programs from a test: their output in files, waits on that output,
// and their exit codes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_env.h"
#include "raw_node.h"

namespace nembra::test {

using namespace std::chrono_literals;

// Files that take a tool's standard output and standard error.
struct OutputFiles {
    std::string out;
    std::string err;
};

// A tool built beside this test executable.
inline std::string program(const std::string& file_name) {
    const std::string path = current_executable();
    return path.substr(0, path.find_last_of("/\\") + 1) + file_name;
}

// Files the tests write, removed when each test ends.
inline std::vector<std::string>& scratch_files() {
    static std::vector<std::string> files;
    return files;
}

// A file name of this test process, in the working directory.
inline std::string scratch(const std::string& name) {
    scratch_files().push_back("tools_test_" + std::to_string(process_id()) + "_" + name);
    return scratch_files().back();
}

class ToolsTest : public testing::Test {
  protected:
    void TearDown() override {
        for (const std::string& file : scratch_files()) std::remove(file.c_str());
        scratch_files().clear();
    }
};

// The whole file, with line ends as "\n" whatever the platform writes (Windows programs end lines with
// "\r\n").
inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    std::erase(content, '\r');
    return content;
}

inline std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto byte : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// A tool running in the background, its output in files.
struct Running {
    std::unique_ptr<ChildProcess> process;
    OutputFiles output;

    std::string out() const { return read_file(output.out); }
    std::string err() const { return read_file(output.err); }
    // Waits until `text` shows up in the output file (`in_err`: the error file); false after the patience.
    bool wait_for_text(const std::string& text, bool in_err = false) const {
        return wait_for_file_text(in_err ? output.err : output.out, text);
    }
    static bool wait_for_file_text(const std::string& path, const std::string& text) {
        const auto deadline = SteadyClock::now() + kPatience;
        while (SteadyClock::now() < deadline) {
            if (read_file(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// Starts `path` with its output in files named after `label`.
inline Running start_program(const std::string& path, const std::vector<std::string>& arguments,
                             const std::string& label) {
    Running running;
    running.output = {scratch(label + ".out"), scratch(label + ".err")};
    running.process = ChildProcess::start(path, arguments, {}, running.output.out, running.output.err);
    EXPECT_TRUE(running.process) << "cannot start " << path;
    return running;
}

// Starts one of the tools.
inline Running start(const std::string& tool, const std::vector<std::string>& arguments,
                     const std::string& label) {
    return start_program(program(tool), arguments, label);
}

// Runs a tool to its end; its exit code, -1 when it did not end within the patience.
inline int finish(const Running& running) {
    return running.process ? running.process->wait_for(kPatience).value_or(-1) : -1;
}

}  // namespace nembra::test
