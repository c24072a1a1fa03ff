// nembra-send: sends one J1939 message and exits 0 only when the bus confirmed it: 0 to 1785 bytes, or up to
// 117440505 to one destination by the extended transport protocol. With a NAME it claims its source address
// first (and can send multi-frame messages); without one it sends a single frame from the given source
// address without claiming it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "bus_channel.h"
#include "stop_signal.h"
#include "tool_start.h"

namespace nembra::tools {
namespace {

// The program name prefixes every error message and is passed to start_tool and BusChannel::open.
constexpr const char* kProgram = "nembra-send";

// The help text is in three parts (usage, options, exit codes), handed to start_tool.
constexpr ToolHelp kHelp{
    R"(Usage: nembra-send [options] --pgn P --source A [DATA]

Sends one J1939 message and waits until the bus confirmed it.
DATA is hex (e.g. 0102AABB or "01 02 AA BB"), or @FILE for the bytes of a file; 0 to 1785 bytes
(none when omitted), or up to 117440505 to one destination. Messages of 9 bytes or more go by the
transport protocol (BAM to destination 255, RTS/CTS otherwise), above 1785 bytes by the extended
transport protocol (the receiver must accept that size), and need --name.
)",
    R"(  --pgn P           parameter group number (decimal or 0x hex)
  --source A        source address, 0 to 253
  --destination A   destination address (default 255: broadcast)
  --priority P      0 (highest) to 7 (default 6)
  --name NAME       claim the source address with this 64-bit NAME (hex) before sending;
                    without it a single frame is sent without claiming the address
  --timeout S       give up waiting for the confirmation after S seconds (default 30)
  --command-address NAME ADDR
                    send a Commanded Address (PGN 0xFED8): the node with the 64-bit NAME (hex) is
                    to take address ADDR; takes the place of --pgn and DATA, needs --name
)",
    R"(Exit codes: 0 the message was confirmed on the bus, 1 the channel could not be opened,
2 bad arguments, 3 the address could not be claimed, 4 the message was refused or failed,
5 no confirmation came in time (or Ctrl-C).
)"};

// These match the exit codes in the help text; code 2, for bad arguments, has no constant here.
constexpr int kExitNoChannel = 1;
constexpr int kExitClaimLost = 3;
constexpr int kExitFailed = 4;
constexpr int kExitNoConfirmation = 5;

// Largest message by the transport protocol, and by the extended one (to one destination only).
constexpr std::size_t kMaxTpSize = 1785;
// Above this limit, parse rejects the data.
constexpr std::size_t kMaxEtpSize = 117440505;

// pgn and source are optional only so that parse can report them as missing. A set name turns on
// claiming the address and multi-frame sending.
struct Options {
    CommonOptions common;
    std::optional<std::uint32_t> pgn;
    std::optional<std::uint8_t> source;
    std::uint8_t destination = 255;
    std::uint8_t priority = 6;
    std::optional<std::uint64_t> name;
    std::uint64_t timeout_s = 30;
    std::vector<std::uint8_t> data;
};

// Reads the file byte by byte and stops after kMaxEtpSize + 1 bytes. That is enough for parse to
// reject an oversized file without reading all of it.
std::vector<std::uint8_t> read_data_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("cannot read the data file '" + path + "'");
    std::vector<std::uint8_t> data;
    char c;
    while (file.get(c) && data.size() <= kMaxEtpSize) data.push_back(static_cast<std::uint8_t>(c));
    return data;
}

// Common options come first; each numeric value is range-checked by parse_number or
// parse_hex_number against the maximum given here.
Options parse(ArgumentReader& reader) {
    Options options;
    bool have_data = false;
    while (!reader.done()) {
        const std::string argument = reader.next();
        if (take_common_option(reader, argument, options.common, ChannelCount::One)) {
            continue;
        } else if (argument == "--pgn") {
            options.pgn = static_cast<std::uint32_t>(parse_number(argument, reader.value(argument), 0x3FFFF));
        } else if (argument == "--source") {
            options.source = static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 253));
        } else if (argument == "--destination") {
            options.destination =
                static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 255));
        } else if (argument == "--priority") {
            options.priority = static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 7));
        } else if (argument == "--name") {
            options.name = parse_hex_number(argument, reader.value(argument), UINT64_MAX);
        } else if (argument == "--command-address") {
            // --command-address takes two values in a row: the NAME in hex, then the address from
            // 0 to 253.
            const std::uint64_t name = parse_hex_number(argument, reader.value(argument), UINT64_MAX);
            const auto address =
                static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 253));
            options.pgn = 0xFED8;
            options.data.clear();
            // The NAME goes in as 8 bytes, least significant first, followed by the address, 9
            // bytes in all, so the check below demands --name. NAME 0x0102030405060708 with
            // address 0x20 gives 08 07 06 05 04 03 02 01 20.
            for (int i = 0; i < 8; ++i) options.data.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
            options.data.push_back(address);
            // After this, a bare DATA argument is rejected, while a later --command-address
            // replaces the data because of the clear() above.
            have_data = true;
        } else if (argument == "--timeout") {
            options.timeout_s = parse_number(argument, reader.value(argument), 100000);
        } else if (argument.rfind("--", 0) == 0 || have_data) {
            throw UsageError("unknown argument '" + argument + "'");
        } else {
            // A leading '@' names a file whose raw bytes are the data; anything else is parsed as
            // hex.
            options.data = argument.rfind('@', 0) == 0 ? read_data_file(argument.substr(1))
                                                       : parse_hex_bytes("DATA", argument);
            have_data = true;
        }
    }
    // When the tool ends at once, none of the required-argument checks apply.
    if (options.common.ends_at_once()) return options;
    if (!options.pgn) throw UsageError("--pgn missing");
    if (!options.source) throw UsageError("--source missing");
    if (options.data.size() > kMaxEtpSize) throw UsageError("DATA longer than 117440505 bytes");
    // More than 1785 bytes can only go by the extended transport protocol, which carries data to
    // one destination only, never to 255.
    if (options.data.size() > kMaxTpSize && options.destination == 255) {
        throw UsageError("DATA longer than 1785 bytes: only a specific --destination takes more");
    }
    // Multi-frame transfers need a claimed address, so 9 bytes or more without --name is a usage
    // error.
    if (options.data.size() > 8 && !options.name) {
        throw UsageError("--name missing: messages of more than 8 bytes need a claimed address");
    }
    return options;
}

// What the callbacks report, read by the main thread.
struct Progress {
    std::atomic<int> claim{-1};    // -1 pending, 0 lost, 1 claimed
    std::atomic<int> outcome{-1};  // -1 pending, 0 sent, 1 failed
};

// Tags the one message sent, so on_tx reacts only to that message's confirmation.
constexpr std::uint32_t kTag = 1;

void on_tx(std::uint32_t, void* context, std::uint32_t tag, j1939_id, std::uint64_t, std::uint32_t error) {
    // A nonzero error marks the transfer as failed. Whichever report comes last sets the value.
    if (tag == kTag) static_cast<Progress*>(context)->outcome = error ? 1 : 0;
}

// Once the claim is 0 (lost), a later successful claim leaves it at 0. For example -1 → 1 on
// claiming, 1 → 0 on losing, and a claim after that keeps 0.
void on_address(std::uint32_t, void* context, std::uint8_t, std::uint8_t claimed) {
    auto* progress = static_cast<Progress*>(context);
    // A claim that was lost later (another node took the address) counts as lost.
    if (!claimed || progress->claim != 0) progress->claim = claimed ? 1 : 0;
}

// Waits until `value` leaves -1, a stop is asked for or `limit` passed; returns the value then.
int wait_for(const std::atomic<int>& value, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (value == -1 && std::chrono::steady_clock::now() < deadline &&
           !wait_for_stop(std::chrono::milliseconds(5))) {
    }
    return value;
}

int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;

    Progress progress;
    ChannelSetup setup;
    setup.can_channel = options.common.channel();
    setup.bit_rate = options.common.bit_rate;
    setup.tp_passthrough = !options.name;  // without an address, single frames only
    setup.tx_echo = false;
    // progress is declared before the channel, so it is destroyed after it.
    setup.context = &progress;
    setup.tx = on_tx;
    setup.address = on_address;
    auto channel = BusChannel::open(kProgram, setup);
    if (!channel) return kExitNoChannel;

    // Without a NAME, nothing is claimed and the message goes out from --source as it is.
    if (options.name) {
        const std::int32_t status = j1939_claim_address(channel->handle(), *options.source, *options.name);
        // A claim is settled 250 ms after it went out when nobody contests it.
        if (status != J1939_OK || wait_for(progress.claim, std::chrono::seconds(5)) != 1) {
            std::fprintf(stderr, "%s: address 0x%02X could not be claimed with NAME %016llX%s\n", kProgram,
                         *options.source, static_cast<unsigned long long>(*options.name),
                         status != J1939_OK ? " (claim refused)" : "");
            return kExitClaimLost;
        }
    }

    // Above 1785 bytes the channel must allow the message's size; the extended transport protocol carries it.
    if (options.data.size() > kMaxTpSize &&
        j1939_set_channel_option(channel->handle(), J1939_OPTION_MAX_MESSAGE_SIZE,
                                 static_cast<std::uint32_t>(options.data.size())) != J1939_OK) {
        std::fprintf(stderr, "%s: the channel refused a message of %zu bytes\n", kProgram,
                     options.data.size());
        return kExitFailed;
    }

    // With empty data the message still gets a valid pointer, with a length of 0.
    static constexpr std::uint8_t kNoData = 0;
    const j1939_message message{{*options.pgn, options.priority, *options.source, options.destination, 0},
                                options.data.empty() ? &kNoData : options.data.data(),
                                static_cast<std::uint32_t>(options.data.size()),
                                kTag};
    const std::int32_t status = j1939_write(channel->handle(), message);
    if (status != J1939_OK) {
        std::fprintf(stderr, "%s: the message was refused: %s\n", kProgram, status_text(status));
        return kExitFailed;
    }
    // This waits for the on_tx report that carries kTag; -1 after the wait means a timeout or
    // Ctrl-C.
    const int outcome = wait_for(progress.outcome, std::chrono::seconds(options.timeout_s));
    if (outcome == 1) {
        std::fprintf(stderr, "%s: sending failed (no node answered or the transfer was aborted)\n", kProgram);
        return kExitFailed;
    }
    if (outcome != 0) {
        std::fprintf(stderr, "%s: no confirmation from the bus%s\n", kProgram,
                     stop_requested() ? " (stopped)" : " in time (is another node on the bus?)");
        return kExitNoConfirmation;
    }
    // The claim can be lost while the message is in flight, so the claim is checked again even
    // after a confirmed send.
    if (options.name && progress.claim != 1) {
        std::fprintf(stderr, "%s: address 0x%02X was lost while sending\n", kProgram, *options.source);
        return kExitClaimLost;
    }
    std::printf("sent %zu bytes, PGN 0x%05X, 0x%02X -> 0x%02X\n", options.data.size(),
                static_cast<unsigned>(*options.pgn), *options.source, options.destination);
    return 0;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
