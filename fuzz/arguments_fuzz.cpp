// The tools' command-line parsing, fed argument vectors (NUL-separated in the input): every bad argument
// ends in a UsageError, never in another exception or a crash, and what is accepted is within its bounds;
// hex data accepted parses back from its own hex form to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arguments.h"
#include "fuzz_check.h"

namespace {

using namespace nembra::tools;

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
        text += ' ';
    }
    return text;
}

// Parses the arguments as a tool does: the common options, then a few of the tools' own that take values
// of each kind.
void parse_arguments(std::vector<std::string>& arguments, ChannelCount count) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ArgumentReader reader(static_cast<int>(argv.size() - 1), argv.data());
    CommonOptions common;
    try {
        while (!reader.done()) {
            const std::string option = reader.next();
            if (take_common_option(reader, option, common, count)) continue;
            if (option == "--name") {
                parse_hex_number(option, reader.value(option), UINT64_MAX);
            } else if (option == "--address" || option == "--pgn") {
                const auto max = option == "--pgn" ? 0x3FFFFu : 253u;
                FUZZ_CHECK(parse_number(option, reader.value(option), max) <= max, "%s beyond its bound",
                           option.c_str());
            } else if (option == "--data") {
                const auto bytes = parse_hex_bytes(option, reader.value(option));
                FUZZ_CHECK(parse_hex_bytes(option, hex_of(bytes)) == bytes, "hex bytes do not parse back");
            } else if (option.rfind("--", 0) == 0) {
                throw UsageError("unknown option " + option);
            }
        }
    } catch (const UsageError& error) {
        FUZZ_CHECK(error.what()[0] != '\0', "a usage error without a text");
        return;
    }
    FUZZ_CHECK(count == ChannelCount::Several || common.channels.size() <= 1, "--channel twice");
    for (const auto channel : common.all_channels())
        FUZZ_CHECK(channel >= 0 && channel <= 255, "channel %d", channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments{"nembra-tool"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) arguments.push_back(current);
    auto copy = arguments;
    parse_arguments(arguments, ChannelCount::One);
    parse_arguments(copy, ChannelCount::Several);
    return 0;
}
