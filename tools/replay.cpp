// nembra-replay: plays a candump log onto a CAN channel, with the log's timing, faster or slower, or as fast
// as the bus takes the frames. Lines that are no J1939 frame are reported with their number and skipped.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "arguments.h"
#include "bus_channel.h"
#include "candump_log.h"
#include "internal_types/j1939_message.h"
#include "stop_signal.h"
#include "tool_start.h"

namespace nembra::tools {
namespace {

constexpr const char* kProgram = "nembra-replay";

constexpr ToolHelp kHelp{
    R"(Usage: nembra-replay [options] FILE

Sends the frames of a candump log (lines "(seconds.micros) IFACE 18FEF100#0102...") onto a CAN channel,
keeping the time between them. 29-bit frames of up to 8 bytes are sent as they are, whatever their
source address (no address is claimed). Lines that cannot be sent are reported with their line number
on stderr and skipped. Ends when every frame was confirmed on the bus.
)",
    R"(  --speed X         play X times faster than recorded (e.g. 2, 0.5; default 1)
  --fast            send as fast as the bus takes the frames, ignoring the recorded times
)",
    R"(Exit codes: 0 every frame sent, 1 a frame was not sent (or the file or channel could not be opened),
2 bad arguments.
)"};

// path may stay empty only when the common options make the tool end at once; parse checks this.
struct Options {
    CommonOptions common;
    double speed = 1.0;
    bool fast = false;
    std::string path;
};

// The whole text must be a number. stod throws on text that is not a number or is out of range,
// which zeroes used, so "2x" (used 1 of 2 characters) fails. !(speed > 0.0) also rejects NaN, and
// the upper bound is 1e6.
double parse_speed(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    double speed = 0;
    try {
        speed = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || !(speed > 0.0) || speed > 1e6) {
        throw UsageError("bad value for " + option + ": '" + text + "' (a number above 0)");
    }
    return speed;
}

// The first word that does not start with "--" becomes FILE; a second such word, or an unknown
// "--" option, throws UsageError.
Options parse(ArgumentReader& reader) {
    Options options;
    while (!reader.done()) {
        const std::string argument = reader.next();
        if (take_common_option(reader, argument, options.common, ChannelCount::One)) {
            continue;
        } else if (argument == "--speed") {
            options.speed = parse_speed(argument, reader.value(argument));
        } else if (argument == "--fast") {
            options.fast = true;
        } else if (argument.rfind("--", 0) == 0 || !options.path.empty()) {
            throw UsageError("unknown argument '" + argument + "'");
        } else {
            options.path = argument;
        }
    }
    if (!options.path.empty() || options.common.ends_at_once()) return options;
    throw UsageError("FILE missing: the candump log to replay");
}

// Outcomes of the frames sent, counted on the notifier thread.
struct Outcomes {
    // Atomic because on_tx increments these on the notifier thread while run reads them on the
    // main thread.
    std::atomic<std::uint64_t> confirmed{0};
    std::atomic<std::uint64_t> failed{0};
};

// Any nonzero error counts the frame as failed; the other arguments are not used.
void on_tx(std::uint32_t, void* context, std::uint32_t, j1939_id, std::uint64_t, std::uint32_t error) {
    auto* outcomes = static_cast<Outcomes*>(context);
    (error ? outcomes->failed : outcomes->confirmed).fetch_add(1);
}

// Writes one frame; a full transmit queue is waited out for a while (the bus may be slower than the log).
std::int32_t write_frame(std::uint32_t handle, const j1939_message& message) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const std::int32_t status = j1939_write(handle, message);
        // Only J1939_ERR_FAILED is retried, as a full queue. Any other status, the two-second
        // limit or a stop request returns the last status at once.
        if (status != J1939_ERR_FAILED || std::chrono::steady_clock::now() >= give_up || stop_requested()) {
            return status;
        }
        // The 1 ms sleep keeps the retry loop from spinning on the CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;
    std::ifstream file(options.path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot read '%s'\n", kProgram, options.path.c_str());
        return 1;
    }

    Outcomes outcomes;
    ChannelSetup setup;
    setup.can_channel = options.common.channel();
    setup.bit_rate = options.common.bit_rate;
    setup.tp_passthrough = true;  // TP.CM and TP.DT frames of the log go out as they are
    setup.tx_echo = false;
    // outcomes is declared before channel, so it outlives the channel that calls on_tx with it.
    setup.context = &outcomes;
    setup.tx = on_tx;
    auto channel = BusChannel::open(kProgram, setup);
    if (!channel) return 1;

    std::uint64_t sent = 0, skipped = 0, line_number = 0;
    std::int64_t first_us = 0;
    const auto started = std::chrono::steady_clock::now();
    int result = 0;
    std::string line;
    while (!stop_requested() && std::getline(file, line)) {
        ++line_number;
        // Blank lines are passed over without counting as skipped, while line_number still
        // advances so that reported numbers match the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const ParsedLine parsed = parse_log_line(line);
        std::string problem = parsed.problem;
        // A line can parse cleanly and still be rejected because its identifier is 11-bit.
        if (parsed.frame && !parsed.frame->extended) problem = "11-bit identifier: no J1939 frame";
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: line %llu skipped: %s\n", kProgram,
                         static_cast<unsigned long long>(line_number), problem.c_str());
            ++skipped;
            continue;
        }
        const LogFrame& frame = *parsed.frame;
        // The first frame actually sent sets the time base; skipped lines never do.
        if (sent == 0) first_us = frame.time_us;
        if (!options.fast) {
            // Frames keep their distance from the first frame, scaled; a log that goes back in time is sent
            // at once.
            const auto offset = std::chrono::microseconds(
                static_cast<std::int64_t>(static_cast<double>(frame.time_us - first_us) / options.speed));
            const auto due = started + offset;
            const auto now = std::chrono::steady_clock::now();
            // wait_for_stop sleeps the whole milliseconds and returns true on a stop, which ends
            // the loop. The yield loop below then covers the sub-millisecond rest, so frames leave
            // close to their due time.
            if (due > now && wait_for_stop(std::chrono::duration_cast<std::chrono::milliseconds>(due - now)))
                break;
            while (!stop_requested() && std::chrono::steady_clock::now() < due) std::this_thread::yield();
        }
        const J1939Message split = split_identifier(frame.id);
        // A zero-length frame still gets a non-null data pointer, with length 0.
        static constexpr std::uint8_t kNoData = 0;
        const j1939_message message{
            {split.pgn, split.priority, split.source_address, split.destination_address, 0},
            frame.data.empty() ? &kNoData : frame.data.data(),
            static_cast<std::uint32_t>(frame.data.size()),
            static_cast<std::uint32_t>(sent % 0xFFFFFFFEu + 1)};
        const std::int32_t status = write_frame(channel->handle(), message);
        // A frame that cannot be sent stops the replay with result 1, but frames already sent are
        // still waited for below.
        if (status != J1939_OK) {
            std::fprintf(stderr, "%s: line %llu: the frame was not sent: %s\n", kProgram,
                         static_cast<unsigned long long>(line_number), status_text(status));
            result = 1;
            break;
        }
        ++sent;
    }
    // Frames still queued when the channel closes would be dropped: wait for their outcome first.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms until every sent frame has an outcome, five seconds pass, or a stop is
    // requested.
    while (outcomes.confirmed + outcomes.failed < sent && std::chrono::steady_clock::now() < patience &&
           !wait_for_stop(std::chrono::milliseconds(5))) {
    }
    channel->close();
    // Read after close, so no callback can still change the count.
    const std::uint64_t confirmed = outcomes.confirmed;
    std::fprintf(stderr, "%s: %llu frames sent, %llu confirmed on the bus, %llu lines skipped\n", kProgram,
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(confirmed),
                 static_cast<unsigned long long>(skipped));
    // Frames that failed, or got no outcome in time, make the exit code 1 even when every write
    // was accepted.
    if (confirmed < sent) {
        std::fprintf(stderr, "%s: %llu frames were not confirmed (is another node on the bus?)\n", kProgram,
                     static_cast<unsigned long long>(sent - confirmed));
        result = 1;
    }
    return result;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
