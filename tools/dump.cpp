// nembra-dump: prints the J1939 traffic of one or more CAN channels, one line per message, with transport-
// protocol transfers between any two nodes shown reassembled; optionally records every frame to a candump
// log. It claims no address and sends nothing.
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
#include "internal_types/j1939_message.h"
#include "j1939_text.h"
#include "stop_signal.h"
#include "tool_start.h"
#include "tp_monitor.h"

namespace nembra::tools {
namespace {

constexpr const char* kProgram = "nembra-dump";

constexpr const char* kHelp = R"(Usage: nembra-dump [options]

Prints the J1939 traffic of CAN channels, one line per message:
  seconds since start, CAN channel, priority, PGN (and acronym), source -> destination, [length], data.
Transport-protocol transfers (BAM and RTS/CTS) between any two nodes are shown as the reassembled
message, marked "BAM" or "RTS/CTS"; their TP.CM/TP.DT frames are hidden unless --tp is given.
Claims no address and sends nothing.

Options:
  --channel N       CAN channel to watch (repeat for several; default 0)
  --bitrate B       bit rate in bit/s (default 250000; 0 keeps what another program set)
  --pgn P           show only this PGN (decimal or 0x hex; repeat for several)
  --source A        show only messages from source address A
  --destination A   show only messages to destination address A (255: broadcasts)
  --tp              show the TP.CM and TP.DT frames too
  --log FILE        also write every CAN frame to FILE in candump log format
  --time S          stop after S seconds (default: run until Ctrl-C)
  --help            show this text

Exit codes: 0 done, 1 a channel or the log file could not be opened, 2 bad arguments.
)";

struct Options {
    std::vector<std::int32_t> channels;
    std::int32_t bit_rate = 250000;
    std::set<std::uint32_t> pgns;
    std::optional<std::uint8_t> source;
    std::optional<std::uint8_t> destination;
    bool show_tp = false;
    std::string log_path;
    std::optional<std::uint64_t> seconds;
};

Options parse(int argc, char** argv, bool& help) {
    Options options;
    ArgumentReader reader(argc, argv);
    while (!reader.done()) {
        const std::string option = reader.next();
        if (option == "--help") {
            help = true;
        } else if (option == "--channel") {
            options.channels.push_back(
                static_cast<std::int32_t>(parse_number(option, reader.value(option), 255)));
        } else if (option == "--bitrate") {
            options.bit_rate = parse_bit_rate(option, reader.value(option));
        } else if (option == "--pgn") {
            options.pgns.insert(
                static_cast<std::uint32_t>(parse_number(option, reader.value(option), 0x3FFFF)));
        } else if (option == "--source") {
            options.source = static_cast<std::uint8_t>(parse_number(option, reader.value(option), 255));
        } else if (option == "--destination") {
            options.destination = static_cast<std::uint8_t>(parse_number(option, reader.value(option), 255));
        } else if (option == "--tp") {
            options.show_tp = true;
        } else if (option == "--log") {
            options.log_path = reader.value(option);
            if (options.log_path.empty()) throw UsageError("--log needs a file name");
        } else if (option == "--time") {
            options.seconds = parse_number(option, reader.value(option), 1000000000);
        } else {
            throw UsageError("unknown argument '" + option + "'");
        }
    }
    if (options.channels.empty()) options.channels.push_back(0);
    return options;
}

class Dump;

// What a channel's callbacks need: the dump and the channel's own transfers.
struct Watched {
    Dump* dump = nullptr;
    std::int32_t can_channel = 0;
    TpMonitor monitor;
};

class Dump {
  public:
    Dump(const Options& options, std::FILE* log) : options_(options), log_(log) {}

    // Runs on the notifier thread of the frame's channel; one lock keeps lines and the log whole.
    void on_frame(Watched& watched, const j1939_id& id, std::uint64_t timestamp, const std::uint8_t* data,
                  std::uint32_t length, bool error) {
        std::lock_guard lock(mutex_);
        const std::int64_t time_us = clock_.to_epoch_us(timestamp);
        if (start_us_ < 0) start_us_ = time_us;
        const double seconds = static_cast<double>(time_us - start_us_) / 1e6;
        if (error) {
            std::printf("%11.6f  can%-2d receive error (identifier %08" PRIX32 ")\n", seconds,
                        static_cast<int>(watched.can_channel),
                        build_identifier(id.priority, id.pgn, id.source, id.destination));
            std::fflush(stdout);
            return;
        }
        const std::span<const std::uint8_t> bytes(data, length);
        if (log_) {
            LogFrame frame{time_us, "can" + std::to_string(watched.can_channel),
                           build_identifier(id.priority, id.pgn, id.source, id.destination), true,
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
            std::fprintf(log_, "%s\n", format_log_line(frame).c_str());
            std::fflush(log_);
        }
        if (id.pgn == kPgnTpCm || id.pgn == kPgnTpDt) {
            for (const TpTransfer& transfer :
                 watched.monitor.handle({id.pgn, id.priority, id.source, id.destination, bytes})) {
                show_transfer(seconds, watched.can_channel, transfer);
            }
            if (!options_.show_tp) return;
        }
        show(seconds, watched.can_channel, id.priority, id.pgn, id.source, id.destination, bytes, "");
    }

  private:
    bool wanted(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination) const {
        return (options_.pgns.empty() || options_.pgns.count(pgn) != 0) &&
               (!options_.source || *options_.source == source) &&
               (!options_.destination || *options_.destination == destination);
    }

    void show(double seconds, std::int32_t can_channel, unsigned priority, std::uint32_t pgn,
              std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> data,
              const char* mark) {
        if (!wanted(pgn, source, destination)) return;
        std::printf("%11.6f  can%-2d %u  %05" PRIX32 " %-6s %02X -> %02X  [%zu]%s  %s\n", seconds,
                    static_cast<int>(can_channel), priority, pgn, pgn_acronym(pgn), source, destination,
                    data.size(), mark, hex_bytes(data).c_str());
        std::fflush(stdout);
    }

    void show_transfer(double seconds, std::int32_t can_channel, const TpTransfer& transfer) {
        const char* kind = transfer.broadcast ? " BAM" : " RTS/CTS";
        if (transfer.end == TpTransfer::End::Complete) {
            show(seconds, can_channel, transfer.priority, transfer.pgn, transfer.source, transfer.destination,
                 transfer.data, kind);
            return;
        }
        if (!wanted(transfer.pgn, transfer.source, transfer.destination)) return;
        std::printf("%11.6f  can%-2d %u  %05" PRIX32
                    " %-6s %02X -> %02X  %s transfer aborted after %zu bytes: %s\n",
                    seconds, static_cast<int>(can_channel), static_cast<unsigned>(transfer.priority),
                    transfer.pgn, pgn_acronym(transfer.pgn), transfer.source, transfer.destination, kind + 1,
                    transfer.data.size(), transfer.reason.c_str());
        std::fflush(stdout);
    }

    const Options& options_;
    std::FILE* log_;
    std::mutex mutex_;
    FrameClock clock_;
    std::int64_t start_us_ = -1;
};

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t timestamp, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* watched = static_cast<Watched*>(context);
    watched->dump->on_frame(*watched, id, timestamp, data, length, error != 0);
}

int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    Options& options = *given;

    std::FILE* log = nullptr;
    if (!options.log_path.empty()) {
        log = std::fopen(options.log_path.c_str(), "w");
        if (!log) {
            std::fprintf(stderr, "%s: cannot write the log file '%s'\n", kProgram, options.log_path.c_str());
            return 1;
        }
    }
    int result = 0;
    {
        Dump dump(options, log);
        std::vector<std::unique_ptr<Watched>> watched;
        std::vector<std::unique_ptr<BusChannel>> channels;
        for (const std::int32_t can_channel : options.channels) {
            watched.push_back(std::make_unique<Watched>());
            watched.back()->dump = &dump;
            watched.back()->can_channel = can_channel;
            ChannelSetup setup;
            setup.can_channel = can_channel;
            setup.bit_rate = options.bit_rate;
            setup.tp_passthrough = true;  // the TP frames of every transfer, not only those addressed to us
            setup.tx_echo = true;         // and the frames of other programs on the same CAN channel
            setup.context = watched.back().get();
            setup.rx = on_rx;
            auto channel = BusChannel::open(kProgram, setup);
            if (!channel) {
                result = 1;
                break;
            }
            channels.push_back(std::move(channel));
        }
        if (result == 0) {
            std::fprintf(stderr, "%s: watching; Ctrl-C ends\n", kProgram);
            if (options.seconds) {
                wait_for_stop(std::chrono::seconds(*options.seconds));
            } else {
                while (!wait_for_stop(std::chrono::hours(1))) {
                }
            }
        }
        // Closing waits for the callbacks still running, so nothing writes to the log afterwards.
        for (auto& channel : channels) channel->close();
    }
    if (log && std::fclose(log) != 0) {
        std::fprintf(stderr, "%s: writing the log file '%s' failed\n", kProgram, options.log_path.c_str());
        result = 1;
    }
    return result;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
