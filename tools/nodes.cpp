// nembra-nodes: asks every node for its Address Claimed message, listens for the answers (and any other
// claim) for 1250 ms, and prints the table of addresses and NAMEs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "address_claim/ac_frames.h"
#include "arguments.h"
#include "bus_channel.h"
#include "internal_types/j1939_message.h"
#include "j1939_text.h"
#include "stop_signal.h"
#include "tool_start.h"

namespace nembra::tools {
namespace {

constexpr const char* kProgram = "nembra-nodes";

constexpr const char* kHelp = R"(Usage: nembra-nodes [options]

Sends a Request for Address Claimed to all nodes (from the null address 254, so nothing is claimed),
collects the answers and any other claims for 1250 ms, and prints one line per address: the NAME in
hex and its fields. Nodes that could not claim an address (Cannot Claim, source 254) are listed too.

Options:
  --channel N     CAN channel (default 0)
  --bitrate B     bit rate in bit/s (default 250000; 0 keeps what another program set)
  --wait MS       how long to collect answers, in milliseconds (default 1250)
  --help          show this text

Exit codes: 0 done, 1 the channel could not be opened or the request not sent, 2 bad arguments.
)";

struct Options {
    std::int32_t can_channel = 0;
    std::int32_t bit_rate = 250000;
    std::uint64_t wait_ms = 1250;
};

Options parse(int argc, char** argv, bool& help) {
    Options options;
    ArgumentReader reader(argc, argv);
    while (!reader.done()) {
        const std::string argument = reader.next();
        if (argument == "--help") {
            help = true;
        } else if (argument == "--channel") {
            options.can_channel =
                static_cast<std::int32_t>(parse_number(argument, reader.value(argument), 255));
        } else if (argument == "--bitrate") {
            options.bit_rate = parse_bit_rate(argument, reader.value(argument));
        } else if (argument == "--wait") {
            options.wait_ms = parse_number(argument, reader.value(argument), 600000);
        } else {
            throw UsageError("unknown argument '" + argument + "'");
        }
    }
    return options;
}

void print_row(const char* address, std::uint64_t name) {
    const NameFields f = decode_name(name);
    std::printf("%-7s  %016llX  %-3s  %8u  %14u  %8u  %12u  %8lu\n", address,
                static_cast<unsigned long long>(name), f.arbitrary_address_capable ? "yes" : "no",
                f.industry_group, f.vehicle_system, f.function, f.manufacturer_code,
                static_cast<unsigned long>(f.identity_number));
}

int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;

    ChannelSetup setup;
    setup.can_channel = options.can_channel;
    setup.bit_rate = options.bit_rate;
    setup.tp_passthrough = true;  // single frames only; nothing to reassemble
    setup.tx_echo = true;         // claims of other programs on the same CAN channel count too
    auto channel = BusChannel::open(kProgram, setup);
    if (!channel) return 1;

    const J1939Message asked = encode_address_claim_request(kNullAddress);
    const j1939_message request{
        {asked.pgn, asked.priority, asked.source_address, asked.destination_address, 0},
        asked.data->data(),
        static_cast<std::uint32_t>(asked.data->size()),
        0};
    if (const std::int32_t status = j1939_write(channel->handle(), request); status != J1939_OK) {
        std::fprintf(stderr, "%s: the request could not be sent: %s\n", kProgram, status_text(status));
        return 1;
    }

    std::map<std::uint8_t, std::uint64_t> claimed;  // address -> NAME, the latest claim
    std::map<std::uint64_t, bool> cannot_claim;     // NAMEs seen with Cannot Claim
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.wait_ms);
    std::uint8_t buffer[1785];
    while (!stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const j1939_read_result read =
            j1939_read(channel->handle(), buffer, sizeof buffer,
                       static_cast<std::int32_t>(std::min<long long>(left.count(), 50)));
        if (read.status != J1939_OK) continue;
        J1939Message message;
        message.pgn = read.id.pgn;
        message.source_address = read.id.source;
        message.data.emplace(buffer, buffer + read.length);
        const auto claim = decode_address_claimed(message);
        if (!claim) continue;
        if (claim->source == kNullAddress) {
            cannot_claim[claim->name] = true;
        } else {
            claimed[claim->source] = claim->name;
            cannot_claim.erase(claim->name);
        }
    }
    channel->close();

    std::printf(
        "address  NAME              AAC  industry  vehicle system  function  manufacturer  identity\n");
    for (const auto& [address, name] : claimed) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", address);
        print_row(text, name);
    }
    for (const auto& [name, unused] : cannot_claim) print_row("none", name);
    std::printf("%zu node(s) with an address, %zu without\n", claimed.size(), cannot_claim.size());
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
