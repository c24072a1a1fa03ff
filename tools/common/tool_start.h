// How every tool starts: its arguments (the common ones and its own), --help, --version, a bad command line,
// and the Ctrl-C handler.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "arguments.h"
#include "stop_signal.h"

namespace nembra::tools {

// Parses the arguments with `parse`, whose Options hold the common options in a member `common` (read
// with take_common_option), prints the help, the version or the usage error naming the bad argument, and
// installs the Ctrl-C handler. Gives the options, or nothing with `exit_code` set when the tool is to end
// at once (0 after the help or version, kExitUsage after a bad command line).
template <class Options>
std::optional<Options> start_tool(int argc, char** argv, const char* program, const ToolHelp& help,
                                  Options (*parse)(ArgumentReader&), int& exit_code) {
    Options options;
    try {
        ArgumentReader reader(argc, argv);
        options = parse(reader);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, error.what());
        exit_code = kExitUsage;
        return std::nullopt;
    }
    if (options.common.help || options.common.version) {
        std::fputs(options.common.help ? help_text(help).c_str() : version_text(program).c_str(), stdout);
        std::fflush(stdout);
        exit_code = 0;
        return std::nullopt;
    }
    install_stop_handler();
    return options;
}

}  // namespace nembra::tools
