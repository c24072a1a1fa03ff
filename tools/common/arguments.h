// Command-line parsing shared by the tools: a reader over argv, the options every tool takes, numbers, hex
// data, and the error that ends a tool with exit code 2.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nembra::tools {

// Exit code for arguments the tool cannot use.
inline constexpr int kExitUsage = 2;

// A bad command line; the text names the argument at fault.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Walks the arguments after the program name. Options are "--name value" or "--name=value".
class ArgumentReader {
  public:
    ArgumentReader(int argc, char** argv)
        : arguments_(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)) {}

    bool done() const { return next_ >= arguments_.size(); }
    // The next argument; for "--name=value" only "--name" (the value is kept for value()).
    std::string next();
    // The value of the option just returned by next(): its "=value" part or the following argument.
    std::string value(const std::string& option);

  private:
    std::vector<std::string> arguments_;
    std::size_t next_ = 0;
    std::string pending_value_;
    bool has_pending_value_ = false;
};

// The options every tool takes, read in one place: --help, --version, --channel and --bitrate.
struct CommonOptions {
    std::vector<std::int32_t> channels;  // as given, in order; empty: CAN channel 0
    std::int32_t bit_rate = 250000;
    bool help = false;
    bool version = false;

    // The CAN channel of a tool that watches one.
    std::int32_t channel() const { return channels.empty() ? 0 : channels.front(); }
    // The CAN channels of a tool that may watch several.
    std::vector<std::int32_t> all_channels() const {
        return channels.empty() ? std::vector<std::int32_t>{0} : channels;
    }
    // True when the tool only prints its help or version and ends.
    bool ends_at_once() const { return help || version; }
};

// Whether --channel may be repeated.
enum class ChannelCount { One, Several };

// Reads `option` (just returned by reader.next()) into `common` when it is one of the common options,
// with its value; false for any other option. A second --channel for a tool of ChannelCount::One is a
// usage error.
bool take_common_option(ArgumentReader& reader, const std::string& option, CommonOptions& common,
                        ChannelCount count);

// The --help text of a tool: the usage line and description, the common options followed by the tool's
// own, and the exit codes. `own_options` and `exit_codes` are lines ending in "\n".
struct ToolHelp {
    const char* usage;        // "Usage: ..." and the description, ending in "\n"
    const char* own_options;  // the tool's option lines, formatted as the common ones
    const char* exit_codes;   // "Exit codes: ..."
    ChannelCount channels = ChannelCount::One;
};
std::string help_text(const ToolHelp& help);

// The program's name and the project's version, for --version.
std::string version_text(const char* program);

// A number in decimal or, with "0x", hexadecimal, from 0 to `max`; UsageError naming `option` otherwise.
std::uint64_t parse_number(const std::string& option, std::string_view text, std::uint64_t max);
// Like parse_number, but hexadecimal with or without "0x" (NAMEs and identifiers are written in hex).
std::uint64_t parse_hex_number(const std::string& option, std::string_view text, std::uint64_t max);
// A bit rate that the interface accepts (0 keeps what another user of the CAN channel set).
std::int32_t parse_bit_rate(const std::string& option, std::string_view text);
// Bytes written as hex digit pairs, optionally separated by spaces, ':', '.' or '-'; UsageError otherwise.
std::vector<std::uint8_t> parse_hex_bytes(const std::string& option, std::string_view text);

}  // namespace nembra::tools
