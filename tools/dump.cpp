// nembra-dump: prints the J1939 traffic of one or more CAN channels, one line per message, with transport-
// protocol transfers between any two nodes shown reassembled; optionally records every frame to a candump
// log, and the bus load once a second. It claims no address and sends nothing.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "bus_channel.h"
#include "candump_log.h"
#include "driver_abi/can_wire_time.h"
#include "driver_bus_load.h"
#include "internal_types/j1939_message.h"
#include "j1939_decode.h"
#include "j1939_text.h"
#include "json_line.h"
#include "message_format.h"
#include "stop_signal.h"
#include "tool_start.h"
#include "tp_monitor.h"

namespace nembra::tools {
namespace {

// The name in messages to standard error, in --version and when opening the channels.
constexpr const char* kProgram = "nembra-dump";
// How often transfers that went silent are looked for.
constexpr std::chrono::milliseconds kExpiryPeriod{100};
// How often --load reports the bus load.
constexpr std::chrono::seconds kLoadPeriod{1};

// The help in three parts (description, this tool's options, exit codes) and
// ChannelCount::Several, which parse also passes to take_common_option.
constexpr ToolHelp kHelp{
    R"(Usage: nembra-dump [options]

Prints the J1939 traffic of CAN channels, one line per message:
  seconds since start, CAN channel, priority, PGN (and acronym), source -> destination, [length], data.
Transport-protocol transfers (BAM and RTS/CTS) between any two nodes are shown as the reassembled
message, marked "BAM" or "RTS/CTS"; their TP.CM/TP.DT frames are hidden unless --tp is given.
With --decode, known messages are followed by indented lines of what they say: DM1 and DM2 with the
lamps and every trouble code (SPN, FMI, occurrence count; "CM 1" marks an SPN sent in the older,
most significant first order, and is read so), requests with the PGN asked for (DM3 and DM11 named),
acknowledgements, and the parameters of EEC1, CCVS, ET1, LFE, TD, VI, SOFT and CI with their scaling
and units ("not available" and "error" for the values that say so).
With --load, every second one line per channel tells the bus load of that second: the frames seen,
the bits they took on the wire (each frame with its stuff bits, computed from its identifier, data
and CRC, and the 3 bits between frames) and their share of the bit rate, and beside it the bus's own
figure when the driver keeps one (the virtual bus in timing mode).
With --json, every line is one JSON object with the same fields (and "decoded" with --decode).
Claims no address and sends nothing.
)",
    R"(  --pgn P           show only this PGN (decimal or 0x hex; repeat for several)
  --source A        show only messages from source address A
  --destination A   show only messages to destination address A (255: broadcasts)
  --tp              show the TP.CM and TP.DT frames too
  --decode          decode diagnostic messages, requests and the parameters of common PGNs
  --json            write one JSON object per line instead of text
  --load            add a line per channel every second with the bus load of that second
  --log FILE        also write every CAN frame to FILE in candump log format
  --time S          stop after S seconds (default: run until Ctrl-C)
)",
    R"(Exit codes: 0 done, 1 a channel or the log file could not be opened, 2 bad arguments.
)",
    ChannelCount::Several};

// Unset or empty fields mean no limit: every PGN, any source or destination, no log file and no
// time limit.
struct Options {
    CommonOptions common;
    std::set<std::uint32_t> pgns;
    std::optional<std::uint8_t> source;
    std::optional<std::uint8_t> destination;
    bool show_tp = false;
    bool decode = false;
    bool json = false;
    bool load = false;
    std::string log_path;
    std::optional<std::uint64_t> seconds;
};

// Common options are tried first; anything else unknown throws UsageError, which start_tool
// reports as a usage error with exit code 2.
Options parse(ArgumentReader& reader) {
    Options options;
    while (!reader.done()) {
        const std::string option = reader.next();
        if (take_common_option(reader, option, options.common, ChannelCount::Several)) {
            continue;
        } else if (option == "--pgn") {
            // Repeated --pgn options add to the set, so duplicates collapse; the limit 0x3FFFF is
            // the largest 18-bit PGN.
            options.pgns.insert(
                static_cast<std::uint32_t>(parse_number(option, reader.value(option), 0x3FFFF)));
        } else if (option == "--source") {
            // A second --source replaces the first.
            options.source = static_cast<std::uint8_t>(parse_number(option, reader.value(option), 255));
        } else if (option == "--destination") {
            options.destination = static_cast<std::uint8_t>(parse_number(option, reader.value(option), 255));
        } else if (option == "--tp") {
            options.show_tp = true;
        } else if (option == "--decode") {
            options.decode = true;
        } else if (option == "--json") {
            options.json = true;
        } else if (option == "--load") {
            options.load = true;
        } else if (option == "--log") {
            options.log_path = reader.value(option);
            // run() treats an empty path as no log, so an empty name would otherwise silently
            // disable it.
            if (options.log_path.empty()) throw UsageError("--log needs a file name");
        } else if (option == "--time") {
            // Whole seconds, up to 1000000000.
            options.seconds = parse_number(option, reader.value(option), 1000000000);
        } else {
            throw UsageError("unknown argument '" + option + "'");
        }
    }
    return options;
}

// Needed because Watched points to Dump and Dump's methods take a Watched.
class Dump;

// What a channel's callbacks need: the dump and the channel's own transfers.
struct Watched {
    // Lets on_rx, which gets only the Watched as its context, reach the shared Dump.
    Dump* dump = nullptr;
    std::int32_t can_channel = 0;
    // One monitor per channel, so transfers between the same two addresses on different channels
    // never mix.
    TpMonitor monitor;
    // What the frames since the last load line took on the wire.
    std::uint64_t frames = 0;
    std::uint64_t bits = 0;
};

// One Dump serves every channel: output, filters, the log and the common start time are shared,
// and mutex_ serializes the channels' callbacks and the main loop's calls.
class Dump {
  public:
    // Keeps a reference to the options, which must outlive the Dump; `log` may be null for no log.
    Dump(const Options& options, std::FILE* log) : options_(options), log_(log) {}

    // Runs on the notifier thread of the frame's channel; one lock keeps lines and the log whole.
    void on_frame(Watched& watched, const j1939_id& id, std::uint64_t timestamp, const std::uint8_t* data,
                  std::uint32_t length, bool error) {
        std::lock_guard lock(mutex_);
        // FrameClock maps the driver's timestamp to epoch microseconds, the base that run() also
        // gives expire() and report_load().
        const std::int64_t time_us = clock_.to_epoch_us(timestamp);
        // -1 means no time yet; the first frame or load report sets the zero, so the first frame
        // at 1000000 us shows 0.000000 and one at 1250000 us shows 0.250000.
        if (start_us_ < 0) start_us_ = time_us;
        const double seconds = static_cast<double>(time_us - start_us_) / 1e6;
        // Receive errors are only reported: they are not counted in the load, logged, filtered or
        // fed to a monitor.
        if (error) {
            const std::uint32_t identifier = build_identifier(id.priority, id.pgn, id.source, id.destination);
            if (options_.json) {
                char time[32];
                std::snprintf(time, sizeof time, "%.6f", seconds);
                emit(JsonObject()
                         .add_raw("time", time)
                         .add("channel", static_cast<int>(watched.can_channel))
                         .add("error", "receive error")
                         .add("identifier", static_cast<unsigned>(identifier))
                         .text());
            } else {
                char line[96];
                std::snprintf(line, sizeof line, "%11.6f  can%-2d receive error (identifier %08" PRIX32 ")",
                              seconds, static_cast<int>(watched.can_channel), identifier);
                emit(line);
            }
            return;
        }
        const std::span<const std::uint8_t> bytes(data, length);
        ++watched.frames;
        // Counts the frame's bits on the wire with an extended identifier, for the load line.
        watched.bits += can_wire::frame_bits(build_identifier(id.priority, id.pgn, id.source, id.destination),
                                             true, bytes);
        // The log gets every good frame, before any filter and including hidden TP frames.
        if (log_) {
            LogFrame frame{time_us, "can" + std::to_string(watched.can_channel),
                           build_identifier(id.priority, id.pgn, id.source, id.destination), true,
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
            std::fprintf(log_, "%s\n", format_log_line(frame).c_str());
            // Flushed per frame so the file is current even if the tool is ended abruptly.
            std::fflush(log_);
        }
        // TP frames feed the channel's monitor; any transfers they end are printed before the
        // frame itself, which is printed only with --tp.
        if (id.pgn == kPgnTpCm || id.pgn == kPgnTpDt) {
            for (const TpTransfer& transfer :
                 watched.monitor.handle({id.pgn, id.priority, id.source, id.destination, bytes, time_us})) {
                show_transfer(seconds, watched.can_channel, transfer);
            }
            if (!options_.show_tp) return;
        }
        show(seconds, watched.can_channel, id.priority, id.pgn, id.source, id.destination, bytes, "");
    }

    // Shows, when it happens, the end of each transfer that went silent: a sender or receiver that gives up
    // by its timeout sends nothing that would end it otherwise. `now_us` is on the frames' time base.
    void expire(Watched& watched, std::int64_t now_us) {
        // Takes the same lock as on_frame, since both use the channel's monitor.
        std::lock_guard lock(mutex_);
        for (const TpTransfer& transfer : watched.monitor.expire(now_us, kTransferIdleUs)) {
            // A frame always precedes any transfer, so start_us_ is set here; the clamp only keeps
            // the -1 marker out of the arithmetic.
            const double seconds = static_cast<double>(now_us - std::max<std::int64_t>(start_us_, 0)) / 1e6;
            show_transfer(seconds, watched.can_channel, transfer);
        }
    }

    // The load line of `watched` for the period that ends now: the frames seen since the last one, their
    // bits, their share of `bit_rate` over `period` (none when the bit rate is unknown) and the driver's
    // own figure, when it keeps one. Starts the next period.
    void report_load(Watched& watched, std::int64_t now_us, std::chrono::microseconds period,
                     std::int32_t bit_rate, std::optional<double> driver_percent) {
        std::lock_guard lock(mutex_);
        // A load report can come before any frame, so it may set the start time itself.
        if (start_us_ < 0) start_us_ = now_us;
        const double seconds = static_cast<double>(now_us - start_us_) / 1e6;
        std::optional<double> percent;
        // The bits over what the bit rate could carry in the period; 125000 bits in 1000000 us at
        // 250000 bit/s gives 100 * 125000 * 1e6 / (250000 * 1e6) = 50 %.
        if (bit_rate > 0 && period.count() > 0) {
            percent = 100.0 * static_cast<double>(watched.bits) * 1e6 /
                      (static_cast<double>(bit_rate) * static_cast<double>(period.count()));
        }
        if (options_.json) {
            char time[32];
            std::snprintf(time, sizeof time, "%.6f", seconds);
            JsonObject object;
            object.add_raw("time", time)
                .add("channel", static_cast<int>(watched.can_channel))
                .add("frames", watched.frames)
                .add("bits", watched.bits);
            if (percent) object.add_raw("bus_load", one_decimal(*percent));
            if (driver_percent) object.add_raw("driver_bus_load", one_decimal(*driver_percent));
            emit(object.text());
        } else {
            char line[160];
            int used = std::snprintf(line, sizeof line, "%11.6f  can%-2d bus load ", seconds,
                                     static_cast<int>(watched.can_channel));
            // Each snprintf appends at `used`, the length written so far.
            used += percent ? std::snprintf(line + used, sizeof line - used, "%.1f %%", *percent)
                            : std::snprintf(line + used, sizeof line - used, "unknown (no bit rate)");
            used += std::snprintf(line + used, sizeof line - used, " (%" PRIu64 " frames, %" PRIu64 " bits)",
                                  watched.frames, watched.bits);
            if (driver_percent)
                std::snprintf(line + used, sizeof line - used, ", driver: %.1f %% busy", *driver_percent);
            emit(line);
        }
        // Reset under the lock, so no frame counted between the report and the reset is lost.
        watched.frames = 0;
        watched.bits = 0;
    }

  private:
    // Formats a load with one decimal for the JSON fields.
    static std::string one_decimal(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value);
        return text;
    }

    // Every filter given must hold; --pgn 61444 --source 0 shows EEC1 only from address 0.
    bool wanted(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination) const {
        return (options_.pgns.empty() || options_.pgns.count(pgn) != 0) &&
               (!options_.source || *options_.source == source) &&
               (!options_.destination || *options_.destination == destination);
    }

    // One line to standard output, flushed so that a reader sees it at once.
    static void emit(const std::string& line) {
        // A write failing on a closed pipe is not checked; with SIGPIPE ignored it does not end
        // the process.
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Filters, optionally decodes, and prints one message as JSON or as text; decoded lines go in
    // the same emit, so another channel's line cannot come between them.
    void show(double seconds, std::int32_t can_channel, unsigned priority, std::uint32_t pgn,
              std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> data,
              const char* transport) {
        if (!wanted(pgn, source, destination)) return;
        const SeenMessage message{seconds, can_channel, priority, pgn, source, destination, data, transport};
        const std::optional<Decoded> decoded =
            options_.decode ? decode_message(pgn, data) : std::optional<Decoded>();
        if (options_.json) {
            emit(message_json(message, decoded));
            return;
        }
        std::string text = message_text(message);
        if (decoded) {
            for (const std::string& line : describe(*decoded)) text += "\n             " + line;
        }
        emit(text);
    }

    // A complete transfer is printed like any message with its transport kind; an aborted one gets
    // its own line with the bytes received in order and the reason, and is never decoded.
    void show_transfer(double seconds, std::int32_t can_channel, const TpTransfer& transfer) {
        const char* kind = transfer.broadcast ? "BAM" : "RTS/CTS";
        if (transfer.end == TpTransfer::End::Complete) {
            show(seconds, can_channel, transfer.priority, transfer.pgn, transfer.source, transfer.destination,
                 transfer.data, kind);
            return;
        }
        if (!wanted(transfer.pgn, transfer.source, transfer.destination)) return;
        if (options_.json) {
            char time[32];
            std::snprintf(time, sizeof time, "%.6f", seconds);
            emit(JsonObject()
                     .add_raw("time", time)
                     .add("channel", static_cast<int>(can_channel))
                     .add("priority", static_cast<unsigned>(transfer.priority))
                     .add("pgn", static_cast<unsigned>(transfer.pgn))
                     .add("acronym", pgn_acronym(transfer.pgn))
                     .add("source", static_cast<unsigned>(transfer.source))
                     .add("destination", static_cast<unsigned>(transfer.destination))
                     .add("transport", kind)
                     .add("aborted", true)
                     .add("length", static_cast<std::uint64_t>(transfer.data.size()))
                     .add("reason", transfer.reason)
                     .text());
            return;
        }
        char line[160];
        std::snprintf(
            line, sizeof line,
            "%11.6f  can%-2d %u  %05" PRIX32 " %-6s %02X -> %02X  %s transfer aborted after %zu bytes: ",
            seconds, static_cast<int>(can_channel), static_cast<unsigned>(transfer.priority), transfer.pgn,
            pgn_acronym(transfer.pgn), transfer.source, transfer.destination, kind, transfer.data.size());
        // The reason is appended outside the 160-byte buffer, so a long one is not cut.
        emit(line + transfer.reason);
    }

    const Options& options_;
    std::FILE* log_;
    std::mutex mutex_;
    // Used only under mutex_, from whichever notifier thread delivers a frame.
    FrameClock clock_;
    // -1 until the first frame or load report.
    std::int64_t start_us_ = -1;
};

// The channel calls this with the Watched given as setup.context; any nonzero error marks a
// receive error.
void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t timestamp, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* watched = static_cast<Watched*>(context);
    watched->dump->on_frame(*watched, id, timestamp, data, length, error != 0);
}

int run(int argc, char** argv) {
    int exit_code = 0;
    // Nothing after --help, --version or a bad command line, with exit_code already set.
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;

    std::FILE* log = nullptr;
    if (!options.log_path.empty()) {
        // Opened before any channel, so a bad path ends the tool before it watches; "w" truncates
        // an existing file.
        log = std::fopen(options.log_path.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "%s: cannot write the log file '%s'\n", kProgram, options.log_path.c_str());
            return 1;
        }
    }
    int result = 0;
    {
        // This block holds the Dump and the Watched objects; channels is declared last, so it is
        // destroyed first, after which nothing can call back into the others.
        Dump dump(options, log);
        // unique_ptr keeps each Watched at a fixed address while the vector grows, since that
        // address is the channel's callback context.
        std::vector<std::unique_ptr<Watched>> watched;
        std::vector<std::unique_ptr<BusChannel>> channels;
        for (const std::int32_t can_channel : options.common.all_channels()) {
            watched.push_back(std::make_unique<Watched>());
            watched.back()->dump = &dump;
            watched.back()->can_channel = can_channel;
            ChannelSetup setup;
            setup.can_channel = can_channel;
            setup.bit_rate = options.common.bit_rate;
            setup.tp_passthrough = true;  // the TP frames of every transfer, not only those addressed to us
            setup.tx_echo = true;         // and the frames of other programs on the same CAN channel
            setup.context = watched.back().get();
            setup.rx = on_rx;
            auto channel = BusChannel::open(kProgram, setup);
            // A channel that fails to open ends the tool with exit code 1; the ones already open
            // are closed below.
            if (!channel) {
                result = 1;
                break;
            }
            channels.push_back(std::move(channel));
        }
        if (result == 0) {
            std::fprintf(stderr, "%s: watching; Ctrl-C ends\n", kProgram);
            // Ctrl-C, a request to terminate or the end of --time ends the watch; meanwhile silent transfers
            // are looked for a few times a second.
            const auto started = std::chrono::steady_clock::now();
            // The driver's own load figures are read only with --load.
            std::optional<DriverBusLoad> driver_load;
            if (options.load) driver_load.emplace();
            auto load_from = started;
            // wait_for_stop returns false after kExpiryPeriod with no stop, so each pass runs
            // about every 100 ms.
            while (!wait_for_stop(kExpiryPeriod)) {
                // epoch_now_us is on the same time base as the frames' times, which expire
                // compares against.
                for (auto& one : watched) dump.expire(*one, epoch_now_us());
                const auto now = std::chrono::steady_clock::now();
                if (driver_load && now - load_from >= kLoadPeriod) {
                    // The real elapsed time, e.g. 1.08 s, not the nominal second, so the load
                    // stays a share of the span the counts cover.
                    const auto period =
                        std::chrono::duration_cast<std::chrono::microseconds>(now - load_from);
                    for (auto& one : watched) {
                        dump.report_load(*one, epoch_now_us(), period, options.common.bit_rate,
                                         driver_load->percent(one->can_channel));
                    }
                    load_from = now;
                }
                // Checked once per pass, so --time ends the watch within about one expiry period
                // after S seconds.
                if (options.seconds &&
                    std::chrono::steady_clock::now() - started >= std::chrono::seconds(*options.seconds))
                    break;
            }
        }
        // Closing waits for the callbacks still running, so nothing writes to the log afterwards.
        for (auto& channel : channels) channel->close();
    }
    // A failed close counts like an unwritable log and sets exit code 1.
    if (log && std::fclose(log) != 0) {
        std::fprintf(stderr, "%s: writing the log file '%s' failed\n", kProgram, options.log_path.c_str());
        result = 1;
    }
    return result;
}

}  // namespace
}  // namespace nembra::tools

// Everything runs in run(), whose result is the exit code.
int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
