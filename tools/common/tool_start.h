// How every tool starts: its arguments, --help, a bad command line, and the Ctrl-C handler.
#pragma once

#include <cstdio>
#include <optional>

#include "arguments.h"
#include "stop_signal.h"

namespace nembra::tools {

// Parses the arguments with `parse` (which sets `help` for --help), prints the help or the usage error
// naming the bad argument, and installs the Ctrl-C handler. Gives the options, or nothing with `exit_code`
// set when the tool is to end at once (0 after the help, kExitUsage after a bad command line).
template <class Options>
std::optional<Options> start_tool(int argc, char** argv, const char* program, const char* help_text,
                                  Options (*parse)(int, char**, bool&), int& exit_code) {
    bool help = false;
    Options options;
    try {
        options = parse(argc, argv, help);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, error.what());
        exit_code = kExitUsage;
        return std::nullopt;
    }
    if (help) {
        std::fputs(help_text, stdout);
        exit_code = 0;
        return std::nullopt;
    }
    install_stop_handler();
    return options;
}

}  // namespace nembra::tools
