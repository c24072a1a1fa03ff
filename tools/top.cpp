// nembra-top: a live view of one or more CAN channels: nodes, parameter groups with their rates and last
// data, the bus load, transport-protocol transfers and active trouble codes, redrawn a few times a second.
// Claims no address and sends nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "bus_channel.h"
#include "bus_model.h"
#include "driver_bus_load.h"
#include "stop_signal.h"
#include "tool_start.h"
#include "top_screen.h"
#include "top_terminal.h"
#include "top_view.h"

namespace nembra::tools {
namespace {

// The program name is passed to start_tool and to BusChannel::open for every channel.
constexpr const char* kProgram = "nembra-top";

// The fourth argument, ChannelCount::Several, lets the common options name more than one channel.
constexpr ToolHelp kHelp{
    R"(Usage: nembra-top [options]

A full-screen live view of the J1939 traffic of CAN channels, redrawn a few times a second:
  - the bus load of each channel in percent of its bit rate over the last second (each frame counted
    with its stuff bits, computed from its identifier, data and CRC, and the 3 bits between frames),
    and beside it the bus's own figure when the driver keeps one (the virtual bus in timing mode);
  - the nodes: address, NAME, state (claimed; lost, when another NAME took its address; cannot claim;
    seen, when it sent without a claim being seen), first and last seen, frames and frames per second;
  - the BAM and RTS/CTS transfers under way, with a progress bar, and the last ones that ended;
  - the active trouble codes (DM1) per node: lamps, SPN, FMI, occurrence count;
  - the parameter groups seen per source: rate, count, and the last data, decoded where known.
Keys: q quits, p pauses the display, arrows and PgUp/PgDn scroll, / filters by a PGN or an address
(hex; Enter with nothing typed clears it), s changes the order of the parameter groups (PGN, rate,
source, last seen). Ctrl-C ends it too; the terminal is restored either way.
When standard output is no terminal it prints the whole view once per second instead.
Claims no address and sends nothing.
)",
    R"(  --time S          stop after S seconds (default: run until q or Ctrl-C)
)",
    R"(Exit codes: 0 done, 1 a channel or the terminal could not be opened, 2 bad arguments.
)",
    ChannelCount::Several};

// An empty seconds means no time limit: run sets the deadline to the largest time point.
struct Options {
    CommonOptions common;
    std::optional<std::uint64_t> seconds;
};

// The tool takes no positional arguments; anything that is neither a common option nor --time is
// an error.
Options parse(ArgumentReader& reader) {
    Options options;
    while (!reader.done()) {
        const std::string option = reader.next();
        if (take_common_option(reader, option, options.common, ChannelCount::Several)) {
            continue;
        } else if (option == "--time") {
            // Takes up to 1e9 seconds.
            options.seconds = parse_number(option, reader.value(option), 1000000000);
        } else {
            throw UsageError("unknown argument '" + option + "'");
        }
    }
    return options;
}

using Clock = std::chrono::steady_clock;

// The model and the clock the callbacks of every channel feed it with.
class Watcher {
  public:
    // start_ is the zero for every timestamp that goes to the model.
    Watcher() : start_(Clock::now()) {}

    // Frames and snapshots use the same microsecond clock, so rates and ages in the model compare
    // like with like.
    std::int64_t now_us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }
    // Called from the receive callbacks of every channel, possibly at the same time; the mutex
    // serializes access to the model.
    void on_frame(std::int32_t can_channel, const j1939_id& id, const std::uint8_t* data,
                  std::uint32_t length) {
        std::lock_guard lock(mutex_);
        model_.on_frame(can_channel, id.priority, id.pgn, id.source, id.destination, {data, length},
                        now_us());
    }
    void add_channel(std::int32_t can_channel, std::int32_t bit_rate) {
        std::lock_guard lock(mutex_);
        model_.add_channel(can_channel, bit_rate);
    }
    // The model is copied under the lock. The driver's load figures are filled in afterwards,
    // outside the lock, so querying the driver never blocks frame intake.
    BusSnapshot snapshot() {
        BusSnapshot snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = model_.snapshot(now_us());
        }
        for (LoadRow& load : snapshot.loads) load.driver_percent = driver_load_.percent(load.can_channel);
        return snapshot;
    }

  private:
    const Clock::time_point start_;
    std::mutex mutex_;
    BusModel model_;
    const DriverBusLoad driver_load_;
};

// The per-channel context tells on_rx which CAN channel a frame came from. The instances live on
// the heap through unique_ptr, so the pointers handed to channels stay valid while the vector
// grows.
struct Watched {
    Watcher* watcher = nullptr;
    std::int32_t can_channel = 0;
};

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    // Receptions that carry an error do not reach the model.
    if (error) return;
    auto* watched = static_cast<Watched*>(context);
    watched->watcher->on_frame(watched->can_channel, id, data, length);
}

// Without a terminal: the whole view once per second.
void print_view(Watcher& watcher, const Clock::time_point deadline) {
    // A fixed width, because a pipe or file has no terminal size.
    constexpr std::size_t kWidth = 250;
    const ViewSettings settings;
    do {
        const BusSnapshot snapshot = watcher.snapshot();
        std::string text = title_line(snapshot, settings, kWidth) + "\n";
        for (const std::string& line : section_lines(snapshot, settings, kWidth)) text += line + "\n";
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    } while (Clock::now() < deadline &&
             !wait_for_stop(
                 std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                          std::chrono::milliseconds(1000))));
}

// On a terminal: redrawn every 250 ms and at every key.
int run_screen(Watcher& watcher, const Clock::time_point deadline) {
    std::unique_ptr<TopScreen> screen = TopScreen::open();
    if (!screen) return 1;
    ViewSettings settings;
    std::size_t scroll = 0;
    // The shown snapshot stays frozen while paused; keys still redraw it, so sorting and filtering
    // apply to the frozen data.
    BusSnapshot shown = watcher.snapshot();
    auto next_refresh = Clock::now();
    while (!stop_requested() && Clock::now() < deadline) {
        if (!settings.paused && Clock::now() >= next_refresh) {
            shown = watcher.snapshot();
            next_refresh = Clock::now() + std::chrono::milliseconds(250);
        }
        const std::size_t width = screen->width(), height = screen->height();
        const std::vector<std::string> body = section_lines(shown, settings, width);
        // Two rows go to the title and the key line: a height of 24 gives 22 body rows, and a body
        // of 30 lines then gives last_scroll 8.
        const std::size_t rows = height > 2 ? height - 2 : 1;
        const std::size_t last_scroll = body.size() > rows ? body.size() - rows : 0;
        // Clamping keeps scroll valid after the terminal shrank or the body got shorter.
        scroll = std::min(scroll, last_scroll);
        std::vector<std::string> lines{title_line(shown, settings, width)};
        // The loop runs while lines.size() <= rows, so lines ends with the title plus at most rows
        // body lines.
        for (std::size_t i = scroll; i < body.size() && lines.size() <= rows; ++i) lines.push_back(body[i]);
        // Padding with empty lines to height - 1 puts the key line on the bottom row: height 24
        // gives 23 lines plus the key line.
        lines.resize(height > 1 ? height - 1 : 1);
        lines.push_back(key_line(width));
        screen->draw(lines);

        // Each pass waits at most 100 ms for a key, so the screen is redrawn about ten times a
        // second or at once on a key. The snapshot itself refreshes only every 250 ms.
        const std::optional<Key> key = screen->read_key(std::chrono::milliseconds(100));
        if (!key) continue;
        switch (*key) {
            case Key::Quit:
                return 0;
            case Key::Pause:
                settings.paused = !settings.paused;
                // Toggling pause sets the refresh time to now, so leaving pause shows fresh data
                // at once.
                next_refresh = Clock::now();
                break;
            case Key::Up:
                scroll = scroll > 0 ? scroll - 1 : 0;
                break;
            case Key::Down:
                scroll = std::min(scroll + 1, last_scroll);
                break;
            case Key::PageUp:
                // Page up moves by a screenful of body rows and stops at 0.
                scroll = scroll > rows ? scroll - rows : 0;
                break;
            case Key::PageDown:
                scroll = std::min(scroll + rows, last_scroll);
                break;
            case Key::Home:
                scroll = 0;
                break;
            case Key::End:
                scroll = last_scroll;
                break;
            case Key::Sort:
                settings.order = next_order(settings.order);
                break;
            case Key::Filter:
                if (const auto typed = screen->prompt("filter (PGN or address, hex; empty: none): ")) {
                    // Input that parse_filter rejects leaves the old filter in place; a new filter
                    // scrolls back to the top.
                    if (const auto filter = parse_filter(*typed)) {
                        settings.filter = *filter;
                        scroll = 0;
                    }
                }
                break;
            case Key::Other:
                break;
        }
    }
    return 0;
}

int run(int argc, char** argv) {
    int exit_code = 0;
    std::optional<Options> given = start_tool(argc, argv, kProgram, kHelp, parse, exit_code);
    if (!given) return exit_code;
    const Options& options = *given;

    Watcher watcher;
    // watched is declared before channels, so it is destroyed after them and stays valid as long
    // as any channel holds its pointer.
    std::vector<std::unique_ptr<Watched>> watched;
    std::vector<std::unique_ptr<BusChannel>> channels;
    for (const std::int32_t can_channel : options.common.all_channels()) {
        watched.push_back(std::make_unique<Watched>(Watched{&watcher, can_channel}));
        // The channel is added to the model before it is opened, so the model knows it before its
        // first frame can arrive.
        watcher.add_channel(can_channel, options.common.bit_rate);
        ChannelSetup setup;
        setup.can_channel = can_channel;
        setup.bit_rate = options.common.bit_rate;
        setup.tp_passthrough = true;  // every TP frame, to follow transfers between any two nodes
        setup.tx_echo = true;         // and the frames of other programs on the same CAN channel
        setup.context = watched.back().get();
        setup.rx = on_rx;
        auto channel = BusChannel::open(kProgram, setup);
        // One channel that fails to open ends the tool with 1; the channels already open go away
        // with the vectors.
        if (!channel) return 1;
        channels.push_back(std::move(channel));
    }
    // Without --time, the deadline is the largest time point and is never reached.
    const auto deadline =
        options.seconds ? Clock::now() + std::chrono::seconds(*options.seconds) : Clock::time_point::max();
    int result = 0;
    // The full-screen view needs a terminal; otherwise the whole view is printed once per second.
    if (output_is_terminal()) {
        result = run_screen(watcher, deadline);
    } else {
        print_view(watcher, deadline);
    }
    // Closing waits for the callbacks still running, so none touches the watcher afterwards.
    for (auto& channel : channels) channel->close();
    return result;
}

}  // namespace
}  // namespace nembra::tools

int main(int argc, char** argv) {
    return nembra::tools::run(argc, argv);
}
