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
#include "json_line.h"
#include "local_claims.h"
#include "stop_signal.h"
#include "tool_start.h"

namespace nembra::tools {
namespace {

constexpr const char* kProgram = "nembra-nodes";

// Three texts for start_tool: the usage and description, the option list, and the exit codes.
constexpr ToolHelp kHelp{
    R"(Usage: nembra-nodes [options]

Sends a Request for Address Claimed to all nodes (from the null address 254, so nothing is claimed),
collects the answers and any other claims for 1250 ms, and prints one line per address: the NAME in
hex and its fields. Nodes that could not claim an address (Cannot Claim, source 254) are listed too.

With --local it does not go on the bus: it lists the claims that the processes of this machine keep in
their shared address table (the one NEMBRA_SHARED_TABLE names, by default NEMBRA_SHARED_AC_TABLE): per
entry the address, the NAME, its state, whether it acts for the address on the bus (several processes
may hold one address; one claims and answers for all), the channel handle that holds it, the CAN
channel's key in the table and, on Linux, the process (id and name) that holds it; "ended" marks the
entry of a process that ended without releasing it. The table is read, never changed.
)",
    R"(  --wait MS         how long to collect answers, in milliseconds (default 1250)
  --local           list the claims in this machine's shared address table instead
  --json            write one JSON object per node (or claim) instead of the table
)",
    R"(Exit codes: 0 done, 1 the channel could not be opened, the request not sent or the shared
table not read, 2 bad arguments.
)"};

// Filled by parse; wait_ms starts at 1250 so that the default given in the help text holds when
// --wait is absent.
struct Options {
    CommonOptions common;
    std::uint64_t wait_ms = 1250;
    bool local = false;
    bool json = false;
};

// Each argument is offered to take_common_option first, so the shared channel options are handled
// before this tool's own. A repeated option overwrites the earlier value, and any other word
// throws UsageError.
Options parse(ArgumentReader& reader) {
    Options options;
    while (!reader.done()) {
        const std::string argument = reader.next();
        if (take_common_option(reader, argument, options.common, ChannelCount::One)) {
            continue;
        } else if (argument == "--wait") {
            options.wait_ms = parse_number(argument, reader.value(argument), 600000);
        } else if (argument == "--local") {
            options.local = true;
        } else if (argument == "--json") {
            options.json = true;
        } else {
            throw UsageError("unknown argument '" + argument + "'");
        }
    }
    return options;
}

// Writes the 64-bit NAME as 16 uppercase hex digits, zero-padded (1 gives "0000000000000001"); the
// 20-byte buffer holds those 16 digits plus the terminator.
std::string name_hex(std::uint64_t name) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(name));
    return text;
}

// Column widths line up with the header printed in run; address arrives already formatted, as
// "0x80" for a claimed address or "none" for a Cannot Claim.
void print_row(const char* address, std::uint64_t name) {
    const NameFields f = decode_name(name);
    std::printf("%-7s  %016llX  %-3s  %8u  %14u  %8u  %12u  %8lu\n", address,
                static_cast<unsigned long long>(name), f.arbitrary_address_capable ? "yes" : "no",
                f.industry_group, f.vehicle_system, f.function, f.manufacturer_code,
                static_cast<unsigned long>(f.identity_number));
}

// A missing address, used for nodes that sent Cannot Claim, is written as JSON null rather than
// left out, so every object has the same keys.
void print_json(std::optional<std::uint8_t> address, std::uint64_t name) {
    const NameFields f = decode_name(name);
    JsonObject object;
    if (address) {
        object.add("address", static_cast<unsigned>(*address));
    } else {
        object.add_null("address");
    }
    object.add("name", name_hex(name))
        .add("arbitrary_address_capable", f.arbitrary_address_capable)
        .add("industry_group", f.industry_group)
        .add("vehicle_system", f.vehicle_system)
        .add("function", f.function)
        .add("manufacturer", f.manufacturer_code)
        .add("identity", static_cast<unsigned>(f.identity_number));
    std::printf("%s\n", object.text().c_str());
}

// --local: the claims of this machine's shared table.
int list_local(const Options& options) {
    // The table name is resolved once and reused both in the error message and in the summary
    // line.
    const std::string table_name = local_table_name();
    const LocalTable table = read_local_table(table_name);
    // A read problem ends the listing before any header is printed and gives exit code 1.
    if (!table.problem.empty()) {
        std::fprintf(stderr, "%s: the shared address table '%s' cannot be read: %s\n", kProgram,
                     table_name.c_str(), table.problem.c_str());
        return 1;
    }
    if (!options.json) {
        std::printf("address  NAME              state         acts  client  CAN channel key  process\n");
    }
    for (const LocalClaim& claim : table.claims) {
        // The column reads "ended" only when alive is known to be false. A known pid then replaces
        // it, so pid 4242 with process "logger" shows "4242 logger".
        std::string process = claim.alive == std::optional<bool>(false) ? "ended" : "";
        if (claim.pid) process = std::to_string(*claim.pid) + " " + claim.process;
        if (options.json) {
            JsonObject object;
            object.add("address", static_cast<unsigned>(claim.address))
                .add("name", name_hex(claim.name))
                .add("state", claim_state_text(claim.state))
                .add("acting", claim.acting)
                .add("client", static_cast<unsigned>(claim.client))
                .add("channel_key", static_cast<unsigned>(claim.channel_key));
            // Unknown liveness becomes null, which keeps it apart from a known false.
            if (claim.alive) {
                object.add("alive", *claim.alive);
            } else {
                object.add_null("alive");
            }
            if (claim.pid) {
                object.add("pid", static_cast<std::int64_t>(*claim.pid)).add("process", claim.process);
            } else {
                object.add_null("pid").add_null("process");
            }
            std::printf("%s\n", object.text().c_str());
        } else {
            std::printf("0x%02X     %016llX  %-12s  %-4s  %6u  0x%08X       %s\n", claim.address,
                        static_cast<unsigned long long>(claim.name), claim_state_text(claim.state),
                        claim.acting ? "yes" : "no", static_cast<unsigned>(claim.client),
                        static_cast<unsigned>(claim.channel_key), process.c_str());
        }
    }
    // The summary only goes with the table; JSON output stays one object per line.
    if (!options.json) {
        std::printf("%zu claim(s) in the shared address table '%s'%s\n", table.claims.size(),
                    table_name.c_str(), table.found ? "" : " (no process on this machine uses it)");
    }
    std::fflush(stdout);
    return 0;
}

int run(int argc, char** argv) {
    int exit_code = 0;
    // When start_tool yields no options, run ends with the code it left in exit_code.
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;
    // --local returns before any channel is opened, so it never touches the bus.
    if (options.local) return list_local(options);

    ChannelSetup setup;
    setup.can_channel = options.common.channel();
    setup.bit_rate = options.common.bit_rate;
    setup.tp_passthrough = true;  // single frames only; nothing to reassemble
    setup.tx_echo = true;         // claims of other programs on the same CAN channel count too
    auto channel = BusChannel::open(kProgram, setup);
    if (!channel) return 1;

    // The request is encoded with the null address as source, so sending it claims no address for
    // this tool. The payload pointer comes from asked.data, which the encoder is expected to fill.
    const J1939Message asked = encode_address_claim_request(kNullAddress);
    const j1939_message request{
        {asked.pgn, asked.priority, asked.source_address, asked.destination_address, 0},
        asked.data->data(),
        static_cast<std::uint32_t>(asked.data->size()),
        0};
    // If the request cannot be written, the tool exits with code 1 before it listens for answers.
    if (const std::int32_t status = j1939_write(channel->handle(), request); status != J1939_OK) {
        std::fprintf(stderr, "%s: the request could not be sent: %s\n", kProgram, status_text(status));
        return 1;
    }

    // Keyed by address, so a later claim for the same address replaces the earlier NAME, and
    // iteration prints the addresses in ascending order.
    std::map<std::uint8_t, std::uint64_t> claimed;  // address -> NAME, the latest claim
    // Used as a set of NAMEs; the bool value is never read.
    std::map<std::uint64_t, bool> cannot_claim;     // NAMEs seen with Cannot Claim
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.wait_ms);
    std::uint8_t buffer[1785];
    while (!stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Each read waits at most 50 ms or the time left, whichever is less: with 30 ms left it
        // waits 30. This keeps stop requests noticed within about 50 ms and the deadline kept.
        const j1939_read_result read =
            j1939_read(channel->handle(), buffer, sizeof buffer,
                       static_cast<std::int32_t>(std::min<long long>(left.count(), 50)));
        // A read that returns no frame (for example on timeout) loops back to the deadline check.
        if (read.status != J1939_OK) continue;
        J1939Message message;
        message.pgn = read.id.pgn;
        message.source_address = read.id.source;
        message.data.emplace(buffer, buffer + read.length);
        const auto claim = decode_address_claimed(message);
        // Frames that are not Address Claimed decode to nothing and are ignored.
        if (!claim) continue;
        // A claim from the null address is a Cannot Claim. A NAME that later claims a real address
        // is dropped from cannot_claim, so it is listed once, under its address.
        if (claim->source == kNullAddress) {
            cannot_claim[claim->name] = true;
        } else {
            claimed[claim->source] = claim->name;
            cannot_claim.erase(claim->name);
        }
    }
    // The channel is closed before printing, so nothing more is read while the output is written.
    channel->close();

    // Claimed addresses come out first, in address order, then the Cannot Claim NAMEs in NAME
    // order.
    if (options.json) {
        for (const auto& [address, name] : claimed) print_json(address, name);
        for (const auto& [name, unused] : cannot_claim) print_json(std::nullopt, name);
        std::fflush(stdout);
        return 0;
    }
    std::printf(
        "address  NAME              AAC  industry  vehicle system  function  manufacturer  identity\n");
    for (const auto& [address, name] : claimed) {
        // Eight bytes fit "0xNN" and its terminator.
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
