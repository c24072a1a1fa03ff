/*
 * Parses a tool's command line: ArgumentReader hands out arguments one at a time and splits
 * "--name=value", so value() returns the part after '=' or else consumes the next argument.
 * take_common_option consumes the options all tools share and leaves any other option to the
 * caller. The number and hex-byte parsers check every character themselves and report each bad or
 * out-of-range value as a UsageError naming the option.
 */
#include "arguments.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/version.h"
#include "driver_abi/driver_api.h"

namespace nembra::tools {

// Callers check done() first, since next_ is not bounds-checked here; clearing the flag keeps an
// "=value" left by the previous option from reaching value() for a later one.
std::string ArgumentReader::next() {
    std::string argument = arguments_[next_++];
    has_pending_value_ = false;
    // Only "--" arguments are split: "--channel=3" returns "--channel" and keeps "3", while
    // "--bitrate=" keeps an empty value that the number parsers reject.
    if (argument.rfind("--", 0) == 0) {
        if (const auto equals = argument.find('='); equals != std::string::npos) {
            pending_value_ = argument.substr(equals + 1);
            has_pending_value_ = true;
            argument.resize(equals);
        }
    }
    return argument;
}

// The kept "=value" is used once; otherwise the next argument is taken whatever it looks like, so
// "--channel --help" reads "--help" as the value.
std::string ArgumentReader::value(const std::string& option) {
    if (has_pending_value_) {
        has_pending_value_ = false;
        return pending_value_;
    }
    if (done()) throw UsageError(option + " needs a value");
    return arguments_[next_++];
}

namespace {

// Accepts only 0-9, plus a-f in either case for base 16; signs, spaces and prefixes are errors.
std::uint64_t parse_digits(const std::string& option, std::string_view text, std::uint64_t max,
                           unsigned base) {
    if (text.empty()) throw UsageError("bad value for " + option + ": empty");
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else {
            throw UsageError("bad value for " + option + ": '" + std::string(text) + "'");
        }
        // Checks before multiplying, so the result never passes max or wraps; digit > max guards
        // the subtraction. With max 255 in base 10, "255" passes (25 <= 25) and "256" fails at its
        // last digit (25 > 249/10 = 24).
        if (digit > max || value > (max - digit) / base) {
            throw UsageError("value for " + option + " out of range: '" + std::string(text) + "'");
        }
        value = value * base + digit;
    }
    return value;
}

std::string_view without_hex_prefix(std::string_view text) {
    // The prefix is dropped only when digits follow it, so a bare "0x" stays whole and fails on
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    return text;
}

}  // namespace

bool take_common_option(ArgumentReader& reader, const std::string& option, CommonOptions& common,
                        ChannelCount count) {
    if (option == "--help") {
        common.help = true;
    } else if (option == "--version") {
        common.version = true;
    } else if (option == "--channel") {
        // The value is parsed before the duplicate check, so a bad second --channel reports its
        // bad value instead.
        const auto channel = static_cast<std::int32_t>(parse_number(option, reader.value(option), 255));
        if (count == ChannelCount::One && !common.channels.empty()) {
            throw UsageError("--channel given twice (this tool uses one CAN channel)");
        }
        common.channels.push_back(channel);
    } else if (option == "--bitrate") {
        common.bit_rate = parse_bit_rate(option, reader.value(option));
    } else {
        return false;
    }
    return true;
}

std::string help_text(const ToolHelp& help) {
    std::string text = help.usage;
    text += "\nOptions:\n";
    text += help.channels == ChannelCount::Several
                ? "  --channel N       CAN channel (repeat for several; default 0)\n"
                : "  --channel N       CAN channel (default 0)\n";
    text += "  --bitrate B       bit rate in bit/s (default 250000; 0 keeps what another program set)\n";
    text += help.own_options;
    text += "  --help            show this text\n";
    text += "  --version         show the version\n";
    text += "\n";
    text += help.exit_codes;
    return text;
}

std::string version_text(const char* program) {
    return std::string(program) + " (nembra) " + kVersion + "\n";
}

std::uint64_t parse_number(const std::string& option, std::string_view text, std::uint64_t max) {
    const std::string_view digits = without_hex_prefix(text);
    // A removed prefix selects base 16: "0x1F" and "31" both give 31, while "1F" fails on 'F'.
    return parse_digits(option, digits, max, digits.size() == text.size() ? 10 : 16);
}

std::uint64_t parse_hex_number(const std::string& option, std::string_view text, std::uint64_t max) {
    return parse_digits(option, without_hex_prefix(text), max, 16);
}

std::int32_t parse_bit_rate(const std::string& option, std::string_view text) {
    const auto rate = static_cast<std::int32_t>(parse_number(option, text, 1000000));
    // 0 keeps the bus parameters; any other rate needs a bit-rate code of the driver.
    if (rate == 0 || trelix_code_of_bit_rate(rate) != 0) return rate;
    // Expands the driver's rate list with TRELIX_LIST_RATE to collect every listed rate for the
    // error text, highest first.
    std::vector<std::int32_t> known;
#define TRELIX_LIST_RATE(code, listed_rate) known.push_back(listed_rate);
    TRELIX_BIT_RATES(TRELIX_LIST_RATE)
#undef TRELIX_LIST_RATE
    std::sort(known.begin(), known.end(), std::greater<>());
    std::string choices;
    for (const std::int32_t known_rate : known) choices += std::to_string(known_rate) + ", ";
    throw UsageError("bad value for " + option + ": '" + std::string(text) + "' (one of " + choices +
                     "or 0)");
}

std::vector<std::uint8_t> parse_hex_bytes(const std::string& option, std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The first digit of a pair waits here; -1 means no pair is open.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '.' || c == '-') {
            // Separators may stand only between whole pairs, any number of them: "0A 1b" gives
            // {0x0A, 0x1B} and "01::02" passes, but "1:23" fails.
            if (high >= 0) throw UsageError("bad hex data for " + option + ": odd digit before '" + c + "'");
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw UsageError("bad hex data for " + option + ": '" + std::string(1, c) + "' is no hex digit");
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // Empty text or separators alone give no bytes; a lone final digit is an error.
    if (high >= 0) throw UsageError("bad hex data for " + option + ": odd number of hex digits");
    return bytes;
}

}  // namespace nembra::tools
