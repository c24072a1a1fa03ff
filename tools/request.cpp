// nembra-request: asks one node or all for a parameter group with a Request (PGN 59904) and prints every
// answer that comes within the timeout: the message (reassembled when it comes by the transport protocol)
// decoded where the tools know it, or the Acknowledgement (ACK, NACK, access denied, cannot respond).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "arguments.h"
#include "bus_channel.h"
#include "internal_types/j1939_message.h"
#include "j1939_decode.h"
#include "message_format.h"
#include "stop_signal.h"
#include "tool_start.h"

namespace nembra::tools {
namespace {

// The program name prefixes every message on standard error and is also passed to start_tool and
// BusChannel::open.
constexpr const char* kProgram = "nembra-request";

// A NAME that gives way to almost any other in a contention: arbitrary address capable, function 129
// (off-board diagnostic-service tool), the highest manufacturer code and identity number.
constexpr std::uint64_t kDefaultName = 0x80008100FFFFFFFFull;

// The three parts are the usage text, the option list and the exit codes, all handed to
// start_tool; the exit codes listed there are the values run returns.
constexpr ToolHelp kHelp{
    R"(Usage: nembra-request [options] PGN

Sends a Request (PGN 59904) for PGN (decimal or 0x hex) to the node given by --from, or to all nodes,
and prints every answer that arrives within the timeout, one message per line as nembra-dump does
(seconds since the request, CAN channel, priority, PGN, source -> destination, [length], data),
followed by indented lines of what it says where the tools know the PGN. Answers of more than 8 bytes
come by the transport protocol and are shown reassembled, marked BAM or RTS/CTS. An Acknowledgement
(PGN 59392) for the PGN is shown with its meaning: ACK, NACK, access denied or cannot respond.
Asked one node, the tool ends at its first answer; asked all, it waits the whole timeout.
To receive answers by RTS/CTS it claims its source address first, with a NAME that yields to almost
any other node's (see --name); --no-claim sends from the address without claiming it.
)",
    R"(  --from A          the node to ask, 0 to 253 (default 255: all nodes)
  --source A        this tool's source address (default 0xF9, the off-board diagnostic tool's)
  --name NAME       the 64-bit NAME (hex) to claim the source address with (default 80008100FFFFFFFF)
  --no-claim        send from --source without claiming it (answers by RTS/CTS then fail)
  --priority P      the request's priority, 0 to 7 (default 6)
  --timeout MS      how long to wait for answers, in milliseconds (default 1250)
  --json            write one JSON object per answer instead of text
)",
    R"(Exit codes: 0 an answer came (also a NACK), 1 none came, 2 bad arguments, 3 the channel could
not be opened, the source address not claimed or the request not sent.
)"};

// Holds the parsed command line; every field except pgn has the default that the help text states.
struct Options {
    CommonOptions common;
    // Stays empty until the one positional argument is read; a second positional argument is then
    // rejected as unknown.
    std::optional<std::uint32_t> pgn;
    // The global address means that all nodes are asked, and run then waits out the whole timeout
    // instead of stopping at the first answer.
    std::uint8_t from = kGlobalAddress;
    std::uint8_t source = 0xF9;
    std::uint64_t name = kDefaultName;
    bool claim = true;
    std::uint8_t priority = 6;
    std::uint64_t timeout_ms = 1250;
    bool json = false;
};

// Common channel options are tried first. Every value is range-checked by parse_number against its
// maximum: 255 for --from, 253 for --source, 7 for --priority, 600000 ms for --timeout and 0x3FFFF
// for the PGN.
Options parse(ArgumentReader& reader) {
    Options options;
    while (!reader.done()) {
        const std::string argument = reader.next();
        if (take_common_option(reader, argument, options.common, ChannelCount::One)) {
            continue;
        } else if (argument == "--from") {
            options.from = static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 255));
            // --from takes 0 to 253 or 255; the null address is rejected, so only one value inside
            // the accepted range fails.
            if (options.from == kNullAddress) throw UsageError("--from cannot be the null address 254");
        } else if (argument == "--source") {
            options.source = static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 253));
        } else if (argument == "--name") {
            options.name = parse_hex_number(argument, reader.value(argument), UINT64_MAX);
        } else if (argument == "--no-claim") {
            options.claim = false;
        } else if (argument == "--priority") {
            options.priority = static_cast<std::uint8_t>(parse_number(argument, reader.value(argument), 7));
        } else if (argument == "--timeout") {
            options.timeout_ms = parse_number(argument, reader.value(argument), 600000);
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument.rfind("--", 0) == 0 || options.pgn) {
            throw UsageError("unknown argument '" + argument + "'");
        } else {
            options.pgn = static_cast<std::uint32_t>(parse_number("PGN", argument, 0x3FFFF));
        }
    }
    // A missing PGN is accepted only when the common options end the tool at once, so run may
    // dereference pgn without a check.
    if (!options.pgn && !options.common.ends_at_once()) throw UsageError("PGN missing: the PGN to request");
    return options;
}

using Clock = std::chrono::steady_clock;

// Waits for the claim of the source address: true once it is held (no contention for 250 ms).
bool claim_source(std::uint32_t handle, const Options& options) {
    // If the claim call itself is refused, no wait follows.
    if (j1939_claim_address(handle, options.source, options.name) != J1939_OK) return false;
    // A polling channel learns only of a lost claim; quiet for the contention window and a margin, the
    // address is held.
    const auto settled = Clock::now() + std::chrono::milliseconds(400);
    while (Clock::now() < settled && !stop_requested()) {
        // The read passes no buffer and a size of 0, and waits at most 20 ms, so only its status
        // matters here. A stop request is therefore noticed within about 20 ms.
        const j1939_read_result read = j1939_read(handle, nullptr, 0, 20);
        if (read.status == J1939_ERR_ADDRESS_LOST) return false;
    }
    // A stop during the wait also counts as failure, even when the claim was not lost.
    return !stop_requested();
}

// True when `read` answers the request: the PGN asked for from the node asked (to us or to all), or an
// Acknowledgement of that PGN for us.
bool is_answer(const Options& options, const j1939_read_result& read, std::span<const std::uint8_t> data) {
    // Broadcast answers, such as those sent by BAM, count as well as answers sent to our source
    // address.
    const bool for_us = read.id.destination == options.source || read.id.destination == kGlobalAddress;
    const bool from_asked = options.from == kGlobalAddress || read.id.source == options.from;
    if (!for_us || !from_asked) return false;
    // Any message of the requested PGN from an accepted node is an answer, whatever its length.
    if (read.id.pgn == *options.pgn) return true;
    if (read.id.pgn != kPgnAcknowledgement) return false;
    const auto ack = decode_acknowledgement(data);
    // An acknowledgement sent to us counts as soon as it names the PGN. One sent to 255 counts
    // only if its address field is ours: a broadcast NACK for the PGN with address 0xF9 matches
    // when --source is 0xF9.
    return ack && ack->pgn == *options.pgn &&
           (read.id.destination == options.source || ack->address == options.source);
}

// The steps run in order: parse, open the channel, claim the address (unless --no-claim), send the
// request, collect answers until the deadline, then close. Every failure before the read loop
// returns 3.
int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    const Options& options = *given;

    ChannelSetup setup;
    setup.can_channel = options.common.channel();
    setup.bit_rate = options.common.bit_rate;
    // With passthrough off, multi-frame answers reach j1939_read as one whole message, and
    // read.length can exceed 8.
    setup.tp_passthrough = false;  // answers of more than 8 bytes arrive reassembled
    setup.tx_echo = false;
    auto channel = BusChannel::open(kProgram, setup);
    if (!channel) return 3;
    // The NAME is printed as 16 hex digits so the user can see which NAME lost the contention.
    if (options.claim && !claim_source(channel->handle(), options)) {
        std::fprintf(stderr,
                     "%s: address 0x%02X could not be claimed with NAME %016llX (try another --source)\n",
                     kProgram, options.source, static_cast<unsigned long long>(options.name));
        return 3;
    }

    const std::uint32_t pgn = *options.pgn;
    // The PGN goes in three bytes, least significant first: 65262 (0x0FEEE) becomes EE FE 00.
    const std::uint8_t asked[3] = {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
                                   static_cast<std::uint8_t>(pgn >> 16)};
    // The destination is --from, so the default 255 broadcasts the request. The data is the 3-byte
    // PGN and the tag is 0, because no transmit callback is set up.
    const j1939_message request{
        {kPgnRequest, options.priority, options.source, options.from, 0}, asked, 3, 0};
    if (const std::int32_t status = j1939_write(channel->handle(), request); status != J1939_OK) {
        std::fprintf(stderr, "%s: the request could not be sent: %s\n", kProgram, status_text(status));
        return 3;
    }
    // This time point is the zero both for the seconds printed with each answer and for the
    // deadline.
    const auto sent = Clock::now();
    // The buffer holds "all nodes" or "0x" plus two hex digits, and both fit in 16 bytes with the
    // terminator.
    char target[16] = "all nodes";
    if (options.from != kGlobalAddress) std::snprintf(target, sizeof target, "0x%02X", options.from);
    std::fprintf(stderr, "%s: asked %s for PGN %u (0x%05X) from 0x%02X\n", kProgram, target,
                 static_cast<unsigned>(pgn), static_cast<unsigned>(pgn), options.source);

    int answers = 0;
    const auto deadline = sent + std::chrono::milliseconds(options.timeout_ms);
    // The buffer is static so that a message of kMaxMessageSize bytes stays off the stack. The
    // span data points into it, so it is only valid until the next read.
    static std::uint8_t buffer[kMaxMessageSize];
    while (!stop_requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const j1939_read_result read =
            j1939_read(channel->handle(), buffer, sizeof buffer,
                       static_cast<std::int32_t>(std::min<long long>(left.count(), 50)));
        // Timeouts and read errors are skipped; only the deadline or a stop ends the loop.
        if (read.status != J1939_OK) continue;
        const std::span<const std::uint8_t> data(buffer, read.length);
        if (!is_answer(options, read, data)) continue;
        ++answers;
        const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        // The transport label follows from length and destination: 8 bytes or fewer get no label,
        // longer ones to 255 came by BAM, and any other longer ones by RTS/CTS.
        const char* transport = read.length <= 8                        ? ""
                                : read.id.destination == kGlobalAddress ? "BAM"
                                                                        : "RTS/CTS";
        const SeenMessage message{seconds,
                                  options.common.channel(),
                                  read.id.priority,
                                  read.id.pgn,
                                  read.id.source,
                                  read.id.destination,
                                  data,
                                  transport};
        // This is empty for PGNs the tools do not know. Text output then is only the message line,
        // and JSON gets no decoded part.
        const std::optional<Decoded> decoded = decode_message(read.id.pgn, data);
        std::string text;
        if (options.json) {
            text = message_json(message, decoded);
        } else {
            text = message_text(message);
            if (decoded) {
                // Each decoded line goes on its own line, indented below the message line.
                for (const std::string& line : describe(*decoded)) text += "\n             " + line;
            }
        }
        std::printf("%s\n", text.c_str());
        // Flushing makes each answer appear at once when the output is piped.
        std::fflush(stdout);
        // When one node was asked, its first answer ends the wait.
        if (options.from != kGlobalAddress) break;
    }
    channel->close();
    // A NACK or another negative acknowledgement still counts as an answer and gives exit code 0;
    // only silence gives 1.
    if (answers == 0) {
        std::fprintf(stderr, "%s: no answer within %llu ms\n", kProgram,
                     static_cast<unsigned long long>(options.timeout_ms));
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
