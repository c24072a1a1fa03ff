// Cost of receiving through nembra, against the raw driver in the same run. A second process writes 8-byte
// frames at a steady rate in 1 ms batches; this process receives them one of three ways: the raw driver
// (canReadWait on a handle of its own, the floor), one open channel read with j1939_read, or one open
// channel with an rx callback. For each it reports the CPU this process used (all threads, as a share of one
// core) and the frames lost. On request (--paths relay) a fourth way: the raw reader on a thread of its own
// handing its batches to this one under a lock, as the library's read thread hands its batches on: the floor
// of any reader that crosses two threads, two wake-ups per batch. Then: the highest paced rate received
// without loss, a flood (the writer as fast as it can) with the log lines that report its loss, and the
// round-trip time of a frame answered by a raw echo in the other process, through the library and raw.
//
//   rx_bench [--seconds S] [--repeat N] [--round-trips N] [--json PATH] [--loads F1,F2,...] [--table-only 1]
//            [--writer process|thread] [--paths raw,read,callback] [--round-trips-only 1] [--show-gaps 1]
//            [--threads 1]   (--paths also takes relay, the two-thread floor, left out by default)
//
// The machine is shared: each load is measured --repeat times, interleaved, and the medians are reported.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "child_process.h"
#include "driver_abi/driver_functions.h"
#include "nembra.h"
#include "process_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using nembra::test::ChildProcess;

// Frames of the benchmark: priority 6, proprietary PGNs, writer at source 0x20, echo at 0x21, the library's
// pings at 0x30.
constexpr std::uint32_t kPgnData = 0xFF00, kPgnEnd = 0xFF01, kPgnStop = 0xFF02, kPgnReady = 0xFF03,
                        kPgnPacing = 0xFF04;
constexpr std::uint8_t kWriterSource = 0x20, kEchoSource = 0x21, kPingSource = 0x30;
constexpr std::int32_t kWriterChannel = 0, kReceiverChannel = 1;

constexpr std::int32_t frame_id(std::uint32_t pgn, std::uint8_t source) {
    return static_cast<std::int32_t>((6u << 26) | (pgn << 8) | source);
}
constexpr std::uint32_t pgn_of(std::uint32_t id) {
    return (id >> 8) & 0x3FFFF;
}

std::FILE* g_out = stdout;  // the report; the library's log lines go elsewhere

[[noreturn]] void fail(const char* what, long status) {
    std::fprintf(stderr, "rx_bench: %s failed with status %ld\n", what, status);
    std::exit(1);
}

void check(const char* what, std::int32_t status) {
    if (status != TRELIX_OK) fail(what, status);
}

std::int32_t open_on_bus(std::int32_t channel) {
    std::int32_t handle = canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (handle < 0) fail("canOpenChannel", handle);
    check("canBusOn", canBusOn(handle));
    return handle;
}

void put_u32(std::uint8_t* bytes, std::uint32_t value) {
    for (int n = 0; n < 4; ++n) bytes[n] = static_cast<std::uint8_t>(value >> (8 * n));
}
std::uint32_t get_u32(const std::uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void write_frame(std::int32_t handle, std::int32_t id, std::uint32_t value,
                 std::uint32_t second = 0xA5A5A5A5) {
    std::uint8_t data[8];
    put_u32(data, value);
    put_u32(data + 4, second);
    check("canWrite", canWrite(handle, id, data, 8, TRELIX_MSG_EXT));
}

// ---- the other process ----

// Writes `rate` frames per second for `seconds` in 1 ms batches (rate 0: as fast as it can), then the end
// frame carrying the number written and the microseconds it took, three times in case the first is lost in
// an overrun. A paced writer that woke late writes every frame due by then at once; before the end frame it
// sends the largest such batch and how many batches held more than two milliseconds' frames.
int writer_role(std::uint64_t rate, double seconds) {
    std::int32_t handle = open_on_bus(kWriterChannel);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    std::uint64_t written = 0;
    if (rate == 0) {
        const auto until = start + std::chrono::duration<double>(seconds);
        for (;;) {
            for (int n = 0; n < 256; ++n)
                write_frame(handle, frame_id(kPgnData, kWriterSource), written++ & 0xFFFFFFFFu);
            if (Clock::now() >= until) break;
        }
    } else {
        const auto total = static_cast<std::uint64_t>(static_cast<double>(rate) * seconds);
        std::uint64_t largest = 0, late = 0;
        for (std::uint64_t tick = 1; written < total; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
            // The tick that is due now: a writer that woke late goes on from there.
            tick = std::max<std::uint64_t>(
                tick, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            const std::uint64_t due = std::min(total, rate * tick / 1000);
            largest = std::max(largest, due - written);
            if (due - written > 2 * rate / 1000 + 1) ++late;  // more than two ticks' frames
            while (written < due)
                write_frame(handle, frame_id(kPgnData, kWriterSource), written++ & 0xFFFFFFFFu);
        }
        write_frame(handle, frame_id(kPgnPacing, kWriterSource), static_cast<std::uint32_t>(largest),
                    static_cast<std::uint32_t>(late));
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    for (int delay_ms : {0, 20, 200}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        write_frame(handle, frame_id(kPgnEnd, kWriterSource), static_cast<std::uint32_t>(written),
                    static_cast<std::uint32_t>(took));
    }
    canWriteSync(handle, 1000);
    canClose(handle);
    return 0;
}

// Answers every data frame of another node with the same data from the echo source, until the stop frame.
int echo_role() {
    std::int32_t handle = open_on_bus(kWriterChannel);
    write_frame(handle, frame_id(kPgnReady, kEchoSource), 0);
    for (;;) {
        std::int32_t id = 0;
        std::uint8_t data[64];
        std::uint32_t length = 0, flags = 0, time = 0;
        std::int32_t status = canReadWait(handle, &id, data, &length, &flags, &time, 10000);
        if (status != TRELIX_OK) fail("echo canReadWait", status);
        const auto uid = static_cast<std::uint32_t>(id);
        if (pgn_of(uid) == kPgnStop) break;
        if (pgn_of(uid) == kPgnData && (uid & 0xFF) != kEchoSource) {
            check("echo canWrite", canWrite(handle, static_cast<std::int32_t>((uid & ~0xFFu) | kEchoSource),
                                            data, length, TRELIX_MSG_EXT));
        }
    }
    canWriteSync(handle, 1000);
    canClose(handle);
    return 0;
}

std::unique_ptr<ChildProcess> start_child(const std::vector<std::string>& arguments) {
    auto child = ChildProcess::start(nembra::test::current_executable(), arguments,
                                     {{"NEMBRA_TEST_INHERIT_NAMESPACE", "1"}});
    if (!child) fail("starting the child process", -1);
    return child;
}

void finish_child(ChildProcess& child) {
    auto code = child.wait_for(std::chrono::seconds(60));
    if (code != 0) fail("the child process", code ? *code : -1);
}

// ---- the receiving side ----

// Lines of the log file from byte `from` on that contain `text`.
std::uint64_t count_log_lines(std::uintmax_t from, const char* text) {
    std::ifstream file("nembra.log");
    file.seekg(static_cast<std::streamoff>(from));
    std::uint64_t count = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

// The events that the receive thread's lag lines from byte `from` on say it skipped (a line that the log's
// repeat filter wrote for several counts the skipped events of one, times the repeats).
std::uint64_t count_lag_skipped(std::uintmax_t from) {
    std::ifstream file("nembra.log");
    file.seekg(static_cast<std::streamoff>(from));
    std::uint64_t skipped = 0;
    for (std::string line; std::getline(file, line);) {
        const auto at = line.find("Lagged in J1939 read_loop, skipping message. ");
        if (at == std::string::npos) continue;
        const std::uint64_t events = std::strtoull(line.c_str() + line.find(". ", at) + 2, nullptr, 10);
        const auto repeated = line.find(" ... repeated ");
        skipped += repeated == std::string::npos
                       ? events
                       : events * std::strtoull(line.c_str() + repeated + 14, nullptr, 10);
    }
    return skipped;
}

std::uintmax_t log_size() {
    std::error_code error;
    auto size = std::filesystem::file_size("nembra.log", error);
    return error ? 0 : size;
}

// With --threads 1, each run's tally reads every thread's CPU and context switches at the first data frame
// and at the end frame, and the run writes what each used per second to the report.
bool g_per_thread = false;

// What one receiving run counts. The CPU and wall clocks run from the first data frame to the first end
// frame. Data frames carry their number (0, 1, ... as written): a frame missing from the numbers received
// is told apart by where it was lost, before the first frame received, between two, or after the last.
class Tally {
  public:
    void data(std::uint32_t number) {
        if (received_++ == 0) {
            cpu_start_ = nembra::bench::process_cpu_seconds();
            switches_start_ = nembra::bench::process_context_switches();
            wall_start_ = Clock::now();
            first_ = number;
            if (g_per_thread) threads_start_ = nembra::bench::thread_usage();
        } else if (number != next_) {
            // Numbers wrap at 2^32; a run writes far fewer frames.
            const std::uint32_t gap = number - next_;
            gap_frames_ += gap;
            ++gaps_;
            if (largest_gap_ < gap) largest_gap_ = gap;
            if (first_gaps_.size() < kGapsKept) first_gaps_.push_back({next_, gap});
        }
        next_ = number + 1;
    }
    void end(const std::uint8_t* data) {
        if (written_) return;
        cpu_end_ = nembra::bench::process_cpu_seconds();
        switches_end_ = nembra::bench::process_context_switches();
        wall_end_ = Clock::now();
        if (g_per_thread) threads_end_ = nembra::bench::thread_usage();
        written_ = get_u32(data);
        writer_seconds_ = get_u32(data + 4) / 1e6;
    }
    void pacing(const std::uint8_t* data) {
        largest_batch_ = get_u32(data);
        late_batches_ = get_u32(data + 4);
    }
    bool ended() const { return written_.has_value(); }

    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> written_;
    double writer_seconds_ = 0;
    double cpu_start_ = 0, cpu_end_ = 0;
    std::uint64_t switches_start_ = 0, switches_end_ = 0;
    Clock::time_point wall_start_, wall_end_;
    std::uint32_t first_ = 0, next_ = 0;  // the first number received; the one after the last
    std::uint64_t gap_frames_ = 0, gaps_ = 0;
    std::uint32_t largest_gap_ = 0;
    static constexpr std::size_t kGapsKept = 8;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> first_gaps_;  // first missing number, how many
    std::uint32_t largest_batch_ = 0, late_batches_ = 0;               // the paced writer's, if it said
    std::vector<nembra::bench::ThreadUsage> threads_start_, threads_end_;
};

struct Run {
    double cpu_percent = 0;       // of one core
    double cpu_ns_per_frame = 0;  // CPU per frame received: compares runs that lost different shares
    double switches = 0;          // context switches per second
    std::uint64_t written = 0, received = 0;
    double seconds = 0;     // of measurement: first frame received to the end frame
    double write_rate = 0;  // frames/s the writer achieved
    bool complete = false;  // the end frame arrived
    // Where the library says it lost frames: log lines of a receive thread that fell more than the CAN
    // channel's queue behind, and of driver read errors (overruns).
    std::uint64_t lag_lines = 0, read_error_lines = 0;
    std::uint64_t lag_skipped = 0;  // the events those lag lines say were skipped
    // Where the frames were lost: numbers below the first received, missing between two received, above
    // the last received; the gaps between and the largest of them.
    std::uint64_t lost_before = 0, lost_between = 0, lost_after = 0, gaps = 0, largest_gap = 0;

    std::uint64_t lost() const { return written > received ? written - received : 0; }
};

// With --show-gaps 1, each run writes where it lost frames to the report.
bool g_show_gaps = false;

void show_gaps(const Tally& tally, const Run& run) {
    std::fprintf(g_out,
                 "  run: %llu written (largest batch %u, %u batches late), %llu received, first number %u, "
                 "after the last %llu;",
                 static_cast<unsigned long long>(run.written), tally.largest_batch_, tally.late_batches_,
                 static_cast<unsigned long long>(run.received), tally.first_,
                 static_cast<unsigned long long>(run.lost_after));
    for (const auto& [at, count] : tally.first_gaps_) std::fprintf(g_out, " %u lost from %u;", count, at);
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
}

// Each thread's share of a core and context switches per second over the run, for threads that used any
// CPU or switched.
void show_threads(const Tally& tally, double seconds) {
    std::fprintf(g_out, "  threads:");
    for (const auto& now : tally.threads_end_) {
        double used = now.cpu_seconds;
        std::uint64_t switches = now.switches;
        for (const auto& then : tally.threads_start_) {
            if (then.name != now.name) continue;
            used -= then.cpu_seconds;
            switches -= then.switches;
        }
        if (used <= 0 && switches == 0) continue;
        std::fprintf(g_out, " %s %.2f %% %.0f sw/s;", now.name.c_str(), 100 * used / seconds,
                     static_cast<double>(switches) / seconds);
    }
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
}

Run to_run(const Tally& tally) {
    Run run;
    run.received = tally.received_;
    run.complete = tally.ended() && tally.received_ > 0;
    if (!run.complete) return run;
    run.written = *tally.written_;
    run.lost_before = tally.first_;
    run.lost_between = tally.gap_frames_;
    run.lost_after = run.written > tally.next_ ? run.written - tally.next_ : 0;
    run.gaps = tally.gaps_;
    run.largest_gap = tally.largest_gap_;
    if (g_show_gaps) show_gaps(tally, run);
    if (tally.writer_seconds_ > 0) run.write_rate = static_cast<double>(run.written) / tally.writer_seconds_;
    run.seconds = std::chrono::duration<double>(tally.wall_end_ - tally.wall_start_).count();
    if (run.seconds > 0) {
        run.cpu_percent = 100.0 * (tally.cpu_end_ - tally.cpu_start_) / run.seconds;
        run.cpu_ns_per_frame = 1e9 * (tally.cpu_end_ - tally.cpu_start_) / static_cast<double>(run.received);
        run.switches = static_cast<double>(tally.switches_end_ - tally.switches_start_) / run.seconds;
        if (g_per_thread) show_threads(tally, run.seconds);
    }
    return run;
}

enum class Path { Raw, Read, Callback, Relay };
constexpr const char* kPathNames[] = {"raw", "read", "callback", "relay"};
constexpr int kPaths = 4;
std::uint32_t create_open_channel(void* context, j1939_rx_callback callback) {
    j1939_create_result created = j1939_create_channel(kReceiverChannel, 1, 500000);
    if (created.status != 0) fail("j1939_create_channel", created.status);
    if (callback) {
        std::int32_t status = j1939_register_callbacks(created.handle, context, callback, nullptr, nullptr);
        if (status != 0) fail("j1939_register_callbacks", status);
    }
    std::int32_t status = j1939_open_channel(created.handle);
    if (status != 0) fail("j1939_open_channel", status);
    return created.handle;
}

void close_channel(std::uint32_t handle) {
    j1939_close_channel(handle);
    j1939_destroy_channel(handle);
}

struct CallbackState {
    std::mutex mutex;
    std::condition_variable ended;
    Tally tally;
    std::atomic<bool> done{false};
};

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto& state = *static_cast<CallbackState*>(context);
    if (error != 0 || length < 8) return;
    if (id.pgn == kPgnData) {
        state.tally.data(get_u32(data));
    } else if (id.pgn == kPgnPacing) {
        state.tally.pacing(data);
    } else if (id.pgn == kPgnEnd && !state.done.load()) {
        state.tally.end(data);
        std::lock_guard lock(state.mutex);
        state.done = true;
        state.ended.notify_all();
    }
}

// Where the writer runs: a second process, or a thread of this one (three busy threads on the machine's
// cores then compete within one process).
bool g_writer_thread = false;

// The writer of one run, started by start() and waited for by finish().
class Writer {
  public:
    Writer(std::uint64_t rate, double seconds) : rate_(rate), seconds_(seconds) {}
    void start() {
        if (g_writer_thread) {
            thread_ = std::thread([this] { writer_role(rate_, seconds_); });
            return;
        }
        child_ = start_child(
            {"--role", "writer", "--rate", std::to_string(rate_), "--seconds", std::to_string(seconds_)});
    }
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (child_) finish_child(*child_);
    }

  private:
    std::uint64_t rate_;
    double seconds_;
    std::thread thread_;
    std::unique_ptr<ChildProcess> child_;
};

// One receiving run: the writer sends `rate` frames/s (0: flood) for `seconds`.
Run receive_once(Path path, std::uint64_t rate, double seconds);

// When a receiving run gives up waiting for the end frame. The clock is read after a read that found
// nothing and every 4096th frame, not for every frame: a clock read costs about as much as a raw read here
// and would hide the library's share of the CPU.
class GiveUp {
  public:
    explicit GiveUp(Clock::time_point at) : at_(at) {}
    template <class Duration>
    explicit GiveUp(std::chrono::time_point<Clock, Duration> at)
        : at_(std::chrono::time_point_cast<Clock::duration>(at)) {}
    bool passed(bool got_frame) {
        if (got_frame && ++frames_ % 4096 != 0) return false;
        return Clock::now() >= at_;
    }

  private:
    Clock::time_point at_;
    std::uint64_t frames_ = 0;
};

// One receiving run, with the library's log lines about loss that it caused.
Run receive(Path path, std::uint64_t rate, double seconds) {
    const std::uintmax_t log_from = log_size();
    Run run = receive_once(path, rate, seconds);
    if (path != Path::Raw) {
        run.lag_lines = count_log_lines(log_from, "Lagged in J1939 read_loop");
        run.read_error_lines = count_log_lines(log_from, "Error reading CAN message");
        run.lag_skipped = count_lag_skipped(log_from);
    }
    return run;
}

// The raw reader on a second thread: it drains the driver (up to 256 frames after a wait of up to 50 ms) and
// hands each batch over under one lock, waking this thread only when it waits; this thread takes everything
// handed over at once.
Run relay_once(std::uint64_t rate, double seconds, Clock::time_point give_up) {
    struct Relayed {
        std::uint32_t pgn;
        std::uint8_t data[8];
    };
    std::int32_t handle = open_on_bus(kReceiverChannel);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Relayed> queued;
    bool waiting = false;
    std::atomic<bool> done{false};
    Writer writer(rate, seconds);
    writer.start();
    std::thread reader([&] {
        std::vector<Relayed> batch;
        batch.reserve(256);
        while (!done.load() && Clock::now() < give_up) {
            for (std::uint32_t timeout = 50; batch.size() < 256; timeout = 0) {
                std::int32_t id = 0;
                Relayed frame{};
                std::uint32_t length = 0, flags = 0, time = 0;
                std::uint8_t data[64];
                if (canReadWait(handle, &id, data, &length, &flags, &time, timeout) != TRELIX_OK) break;
                frame.pgn = pgn_of(static_cast<std::uint32_t>(id));
                std::memcpy(frame.data, data, std::min<std::uint32_t>(length, 8));
                batch.push_back(frame);
            }
            if (batch.empty()) continue;
            bool wake = false;
            {
                std::lock_guard lock(mutex);
                queued.insert(queued.end(), batch.begin(), batch.end());
                wake = waiting;
            }
            if (wake) arrived.notify_one();
            batch.clear();
        }
    });
    Tally tally;
    std::vector<Relayed> taken;
    while (!tally.ended()) {
        {
            std::unique_lock lock(mutex);
            waiting = true;
            arrived.wait_until(lock, give_up, [&] { return !queued.empty(); });
            waiting = false;
            taken.swap(queued);
        }
        if (taken.empty()) break;  // gave up
        for (const Relayed& frame : taken) {
            if (frame.pgn == kPgnData) tally.data(get_u32(frame.data));
            if (frame.pgn == kPgnPacing) tally.pacing(frame.data);
            if (frame.pgn == kPgnEnd) tally.end(frame.data);
        }
        taken.clear();
    }
    done = true;
    reader.join();
    writer.finish();
    canClose(handle);
    return to_run(tally);
}

Run receive_once(Path path, std::uint64_t rate, double seconds) {
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds) + std::chrono::seconds(20);
    Writer writer(rate, seconds);
    Tally tally;
    if (path == Path::Raw) {
        std::int32_t handle = open_on_bus(kReceiverChannel);
        writer.start();
        GiveUp stop(give_up);
        for (bool got = true; !tally.ended() && !stop.passed(got);) {
            std::int32_t id = 0;
            std::uint8_t data[64];
            std::uint32_t length = 0, flags = 0, time = 0;
            got = canReadWait(handle, &id, data, &length, &flags, &time, 50) == TRELIX_OK;
            if (!got) continue;
            const std::uint32_t pgn = pgn_of(static_cast<std::uint32_t>(id));
            if (pgn == kPgnData) tally.data(get_u32(data));
            if (pgn == kPgnPacing) tally.pacing(data);
            if (pgn == kPgnEnd) tally.end(data);
        }
        writer.finish();
        canClose(handle);
        return to_run(tally);
    }
    if (path == Path::Read) {
        std::uint32_t handle = create_open_channel(nullptr, nullptr);
        writer.start();
        std::uint8_t data[8];
        GiveUp stop(give_up);
        for (bool got = true; !tally.ended() && !stop.passed(got);) {
            j1939_read_result read = j1939_read(handle, data, sizeof data, 50);
            got = read.status == 0;
            if (!got) continue;
            if (read.id.pgn == kPgnData) tally.data(get_u32(data));
            if (read.id.pgn == kPgnPacing) tally.pacing(data);
            if (read.id.pgn == kPgnEnd) tally.end(data);
        }
        writer.finish();
        close_channel(handle);
        return to_run(tally);
    }
    if (path == Path::Relay)
        return relay_once(rate, seconds, std::chrono::time_point_cast<Clock::duration>(give_up));
    auto state = std::make_unique<CallbackState>();
    std::uint32_t handle = create_open_channel(state.get(), on_rx);
    writer.start();
    {
        std::unique_lock lock(state->mutex);
        state->ended.wait_until(lock, give_up, [&] { return state->done.load(); });
    }
    writer.finish();
    close_channel(handle);  // the notifier thread is gone after this
    return to_run(state->tally);
}

// ---- round trips ----

struct Latency {
    double p50_us = 0, p99_us = 0;
};

Latency percentiles(std::vector<double> times_ns) {
    if (times_ns.empty()) return {};
    std::sort(times_ns.begin(), times_ns.end());
    auto at = [&](double fraction) {
        return times_ns[static_cast<std::size_t>(fraction * static_cast<double>(times_ns.size() - 1))] /
               1000.0;
    };
    return {at(0.5), at(0.99)};
}

Latency raw_round_trips(std::uint32_t count) {
    std::int32_t handle = open_on_bus(kReceiverChannel);
    auto child = start_child({"--role", "echo"});
    std::int32_t id = 0;
    std::uint8_t data[64];
    std::uint32_t length = 0, flags = 0, time = 0;
    do {
        check("waiting for the echo", canReadWait(handle, &id, data, &length, &flags, &time, 20000));
    } while (pgn_of(static_cast<std::uint32_t>(id)) != kPgnReady);
    std::vector<double> times;
    times.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        const auto start = Clock::now();
        write_frame(handle, frame_id(kPgnData, kPingSource), n);
        do {
            check("raw canReadWait", canReadWait(handle, &id, data, &length, &flags, &time, 10000));
        } while ((static_cast<std::uint32_t>(id) & 0xFF) != kEchoSource || get_u32(data) != n);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    write_frame(handle, frame_id(kPgnStop, kPingSource), 0);
    finish_child(*child);
    canClose(handle);
    return percentiles(std::move(times));
}

Latency library_round_trips(std::uint32_t count) {
    std::uint32_t handle = create_open_channel(nullptr, nullptr);
    auto child = start_child({"--role", "echo"});
    std::uint8_t data[8];
    j1939_read_result read{};
    do {
        read = j1939_read(handle, data, sizeof data, 20000);
        if (read.status != 0) fail("waiting for the echo", read.status);
    } while (read.id.pgn != kPgnReady);
    auto send = [&](std::uint32_t pgn, std::uint32_t value) {
        std::uint8_t bytes[8] = {0, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5};
        put_u32(bytes, value);
        j1939_message message{};
        message.id.pgn = pgn;
        message.id.priority = 6;
        message.id.source = kPingSource;
        message.id.destination = 0xFF;
        message.data = bytes;
        message.length = 8;
        std::int32_t status = j1939_write(handle, message);
        if (status != 0) fail("j1939_write", status);
    };
    std::vector<double> times;
    times.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        const auto start = Clock::now();
        send(kPgnData, n);
        // Our own frame comes back first as the local echo; the answer carries the echo's source.
        do {
            read = j1939_read(handle, data, sizeof data, 10000);
            if (read.status != 0) fail("j1939_read", read.status);
        } while (read.id.source != kEchoSource || get_u32(data) != n);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    send(kPgnStop, 0);
    finish_child(*child);
    close_channel(handle);
    return percentiles(std::move(times));
}

// ---- report ----

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Medians and totals of the repeated runs of one path at one load.
struct Summary {
    double cpu_percent = 0;
    double cpu_ns_per_frame = 0;
    double switches = 0;
    std::uint64_t written = 0, lost = 0;
    std::uint64_t lag_lines = 0, read_error_lines = 0, lag_skipped = 0;
    std::uint64_t lost_before = 0, lost_between = 0, lost_after = 0, gaps = 0, largest_gap = 0;
    bool complete = true;

    double loss_percent() const {
        return written ? 100.0 * static_cast<double>(lost) / static_cast<double>(written) : 0;
    }
};

Summary summarize(const std::vector<Run>& runs) {
    Summary summary;
    std::vector<double> cpu, per_frame, switches;
    for (const Run& run : runs) {
        cpu.push_back(run.cpu_percent);
        per_frame.push_back(run.cpu_ns_per_frame);
        switches.push_back(run.switches);
        summary.written += run.written;
        summary.lost += run.lost();
        summary.lag_lines += run.lag_lines;
        summary.read_error_lines += run.read_error_lines;
        summary.lag_skipped += run.lag_skipped;
        summary.lost_before += run.lost_before;
        summary.lost_between += run.lost_between;
        summary.lost_after += run.lost_after;
        summary.gaps += run.gaps;
        summary.largest_gap = std::max(summary.largest_gap, run.largest_gap);
        summary.complete = summary.complete && run.complete;
    }
    summary.cpu_percent = median(cpu);
    summary.cpu_ns_per_frame = median(per_frame);
    summary.switches = median(switches);
    return summary;
}

std::string loss_text(const Summary& summary) {
    if (!summary.complete) return "incomplete";
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %%", summary.loss_percent());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    int repeat = 3;
    std::uint32_t trips = 5000;
    std::string json_path = "rx_bench.json", role;
    std::uint64_t rate = 0;
    std::vector<std::uint64_t> loads{7633, 61064, 1000000};
    bool table_only = false, trips_only = false;
    bool run_path[kPaths] = {true, true, true, false};  // raw, read, callback, relay
    for (int n = 1; n + 1 < argc; n += 2) {
        const std::string option = argv[n], value = argv[n + 1];
        if (option == "--seconds")
            seconds = std::strtod(value.c_str(), nullptr);
        else if (option == "--repeat")
            repeat = std::max(1, std::atoi(value.c_str()));
        else if (option == "--round-trips")
            trips = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (option == "--json")
            json_path = value;
        else if (option == "--role")
            role = value;
        else if (option == "--loads") {  // frames/s, comma-separated, instead of the default three
            loads.clear();
            for (const char* at = value.c_str(); *at;) {
                char* end = nullptr;
                loads.push_back(std::strtoull(at, &end, 10));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *at) break;
            }
        } else if (option == "--writer")
            g_writer_thread = value == "thread";
        else if (option == "--paths") {  // the receiving ways to measure, e.g. "read" alone for a profile
            for (int p = 0; p < kPaths; ++p) run_path[p] = value.find(kPathNames[p]) != std::string::npos;
        } else if (option == "--round-trips-only")
            trips_only = value == "1";
        else if (option == "--threads")
            g_per_thread = value == "1";
        else if (option == "--show-gaps")
            g_show_gaps = value == "1";
        else if (option == "--table-only")
            table_only = value == "1";
        else if (option == "--rate")
            rate = std::strtoull(value.c_str(), nullptr, 10);
    }
    nembra::test::use_private_bus_namespace();
    canInitializeLibrary();
    if (role == "writer") return writer_role(rate, seconds);
    if (role == "echo") return echo_role();

    // The library logs to standard output and to nembra.log in the working directory: both go to a scratch
    // folder, and the report keeps the real standard output.
    json_path = std::filesystem::absolute(json_path).string();
    const auto scratch =
        std::filesystem::temp_directory_path() / ("rx_bench." + std::to_string(nembra::test::process_id()));
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
    struct RemoveScratch {
        std::filesystem::path path;
        ~RemoveScratch() {
            std::error_code ignored;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
            std::filesystem::remove_all(path, ignored);
        }
    } remove_scratch{scratch};
    g_out = nembra::bench::divert_stdout((scratch / "library_stdout.txt").string());
    if (j1939_start_log() != 0) fail("j1939_start_log", -1);

    const std::string load_before = nembra::bench::load_average();
    std::fprintf(g_out,
                 "rx_bench: %.1f s per run, %d runs per load, medians; writer in %s; load average %s\n",
                 seconds, repeat, g_writer_thread ? "a thread" : "another process",
                 load_before.empty() ? "unknown" : load_before.c_str());
    std::fflush(g_out);

    if (trips_only) {
        const Latency raw = raw_round_trips(trips);
        const Latency library = library_round_trips(trips);
        std::fprintf(g_out,
                     "round trip (%u trips): raw p50 %.1f us p99 %.1f us; nembra p50 %.1f us p99 %.1f us\n",
                     trips, raw.p50_us, raw.p99_us, library.p50_us, library.p99_us);
        return 0;
    }

    const Path paths[] = {Path::Raw, Path::Read, Path::Callback, Path::Relay};
    std::vector<std::vector<Summary>> table;  // [load][path]
    for (std::uint64_t load : loads) {
        std::vector<std::vector<Run>> runs(kPaths);
        for (int r = 0; r < repeat; ++r) {
            for (int p = 0; p < kPaths; ++p) {
                if (run_path[p]) runs[p].push_back(receive(paths[p], load, seconds));
            }
        }
        table.push_back({summarize(runs[0]), summarize(runs[1]), summarize(runs[2]), summarize(runs[3])});
    }

    std::fprintf(g_out, "\n%-8s | %-26s | %-35s | %-35s\n", "frames/s", "raw reader", "nembra j1939_read",
                 "nembra rx callback");
    std::fprintf(g_out, "%-8s | %7s %8s %9s | %7s %6s %8s %11s | %7s %6s %8s %11s\n", "", "CPU %", "switch/s",
                 "loss", "CPU %", "ratio", "switch/s", "loss", "CPU %", "ratio", "switch/s", "loss");
    for (std::size_t l = 0; l < table.size(); ++l) {
        const auto& row = table[l];
        auto ratio = [&](const Summary& s) {
            return row[0].cpu_percent > 0 ? s.cpu_percent / row[0].cpu_percent : 0;
        };
        std::fprintf(g_out, "%-8llu | %7.2f %8.0f %9s | %7.2f %5.1fx %8.0f %11s | %7.2f %5.1fx %8.0f %11s\n",
                     static_cast<unsigned long long>(loads[l]), row[0].cpu_percent, row[0].switches,
                     loss_text(row[0]).c_str(), row[1].cpu_percent, ratio(row[1]), row[1].switches,
                     loss_text(row[1]).c_str(), row[2].cpu_percent, ratio(row[2]), row[2].switches,
                     loss_text(row[2]).c_str());
    }
    std::fprintf(g_out, "CPU per frame received, ns (ratio): raw / j1939_read / rx callback\n");
    for (std::size_t l = 0; l < table.size(); ++l) {
        const auto& row = table[l];
        auto ratio = [&](const Summary& s) {
            return row[0].cpu_ns_per_frame > 0 ? s.cpu_ns_per_frame / row[0].cpu_ns_per_frame : 0;
        };
        std::fprintf(g_out, "%-8llu | %.0f / %.0f (%.1fx) / %.0f (%.1fx)\n",
                     static_cast<unsigned long long>(loads[l]), row[0].cpu_ns_per_frame,
                     row[1].cpu_ns_per_frame, ratio(row[1]), row[2].cpu_ns_per_frame, ratio(row[2]));
    }
    if (run_path[3]) {
        std::fprintf(g_out,
                     "raw reader relayed to a second thread (two wake-ups per batch): CPU %% (ratio to "
                     "raw), switch/s, loss\n");
        for (std::size_t l = 0; l < table.size(); ++l) {
            const Summary& raw = table[l][0];
            const Summary& relay = table[l][3];
            std::fprintf(g_out, "%-8llu | %.2f (%.1fx) %.0f %s\n", static_cast<unsigned long long>(loads[l]),
                         relay.cpu_percent, raw.cpu_percent > 0 ? relay.cpu_percent / raw.cpu_percent : 0,
                         relay.switches, loss_text(relay).c_str());
        }
    }
    std::fprintf(g_out, "log lines of the library's losses (all runs of a load): lag / driver read error\n");
    for (std::size_t l = 0; l < table.size(); ++l) {
        const auto& row = table[l];
        std::fprintf(g_out, "%-8llu | j1939_read %llu / %llu | rx callback %llu / %llu\n",
                     static_cast<unsigned long long>(loads[l]),
                     static_cast<unsigned long long>(row[1].lag_lines),
                     static_cast<unsigned long long>(row[1].read_error_lines),
                     static_cast<unsigned long long>(row[2].lag_lines),
                     static_cast<unsigned long long>(row[2].read_error_lines));
    }
    std::fprintf(g_out,
                 "frames lost (all runs of a load) before the first received / between (gaps, largest) / "
                 "after the last; events the lag lines skipped\n");
    for (std::size_t l = 0; l < table.size(); ++l) {
        for (int p = 0; p < kPaths; ++p) {
            const Summary& s = table[l][p];
            if (!run_path[p]) continue;
            std::fprintf(
                g_out, "%-8llu | %-8s %llu / %llu (%llu, %llu) / %llu; %llu\n",
                static_cast<unsigned long long>(loads[l]), kPathNames[p],
                static_cast<unsigned long long>(s.lost_before),
                static_cast<unsigned long long>(s.lost_between), static_cast<unsigned long long>(s.gaps),
                static_cast<unsigned long long>(s.largest_gap), static_cast<unsigned long long>(s.lost_after),
                static_cast<unsigned long long>(s.lag_skipped));
        }
    }
    std::fflush(g_out);

    if (table_only) return 0;

    // Paced rates above the table's, through j1939_read, until one loses frames.
    struct Ramp {
        std::uint64_t rate;
        double achieved;
        Summary summary;
    };
    std::vector<Ramp> ramp;
    std::uint64_t highest_lossless = 0;
    for (std::size_t l = 0; l < table.size(); ++l) {
        if (table[l][1].complete && table[l][1].lost == 0) highest_lossless = loads[l];
    }
    std::fprintf(g_out, "\npaced, nembra j1939_read:\n");
    for (std::uint64_t paced : {500000ull, 1000000ull, 2000000ull}) {
        Run run = receive(Path::Read, paced, seconds);
        Summary summary = summarize({run});
        const double achieved = run.write_rate;
        ramp.push_back({paced, achieved, summary});
        std::fprintf(g_out, "  %9llu frames/s asked, %9.0f written/s: loss %s\n",
                     static_cast<unsigned long long>(paced), achieved, loss_text(summary).c_str());
        std::fflush(g_out);
        if (!summary.complete || summary.lost > 0) break;
        if (highest_lossless < paced) highest_lossless = paced;
    }
    std::fprintf(g_out, "highest paced rate without loss: %llu frames/s\n",
                 static_cast<unsigned long long>(highest_lossless));

    // A flood, and what the log says about its loss.
    const std::uintmax_t log_from = log_size();
    Run flood = receive(Path::Read, 0, seconds);
    const double flood_rate = flood.write_rate;
    const std::uint64_t overrun_lines = count_log_lines(log_from, "Error reading CAN message");
    const std::uint64_t lag_lines = count_log_lines(log_from, "Lagged in J1939 read_loop");
    const std::uint64_t full_lines = count_log_lines(log_from, "Application event queue full");
    const Summary flood_summary = summarize({flood});
    std::fprintf(
        g_out,
        "flood, nembra j1939_read: %.0f written/s, loss %s; log lines: %llu driver read errors, %llu "
        "lag, %llu queue full\n",
        flood_rate, loss_text(flood_summary).c_str(), static_cast<unsigned long long>(overrun_lines),
        static_cast<unsigned long long>(lag_lines), static_cast<unsigned long long>(full_lines));
    std::fflush(g_out);

    const Latency raw = raw_round_trips(trips);
    const Latency library = library_round_trips(trips);
    std::fprintf(g_out,
                 "\nround trip to a raw echo (%u trips): raw p50 %.1f us p99 %.1f us; nembra p50 %.1f us p99 "
                 "%.1f us\n",
                 trips, raw.p50_us, raw.p99_us, library.p50_us, library.p99_us);
    const std::string load_after = nembra::bench::load_average();
    std::fprintf(g_out, "load average at the end: %s\n", load_after.empty() ? "unknown" : load_after.c_str());
    std::fflush(g_out);

    if (std::FILE* json = std::fopen(json_path.c_str(), "w")) {
        std::fprintf(json, "{\n  \"seconds_per_run\": %.2f,\n  \"runs_per_load\": %d,\n", seconds, repeat);
        std::fprintf(json, "  \"writer\": \"%s\",\n", g_writer_thread ? "thread" : "process");
        std::fprintf(json, "  \"load_average_before\": \"%s\",\n  \"load_average_after\": \"%s\",\n",
                     load_before.c_str(), load_after.c_str());
        std::fprintf(json, "  \"loads\": [\n");
        for (std::size_t l = 0; l < table.size(); ++l) {
            std::fprintf(json, "    {\"frames_per_second\": %llu", static_cast<unsigned long long>(loads[l]));
            const char* keys[] = {"raw", "read", "callback", "relay"};
            for (int p = 0; p < kPaths; ++p) {
                if (p == 3 && !run_path[p]) continue;  // the relay is measured only on request
                const Summary& s = table[l][p];
                std::fprintf(
                    json,
                    ", \"%s\": {\"cpu_percent\": %.3f, \"cpu_ns_per_frame\": %.1f, "
                    "\"context_switches_per_second\": %.0f, \"written\": %llu, \"lost\": %llu, "
                    "\"lag_lines\": %llu, \"read_error_lines\": %llu, \"lost_before_first\": %llu, "
                    "\"lost_between\": %llu, \"lost_after_last\": %llu, \"gaps\": %llu, \"largest_gap\": "
                    "%llu, \"lag_skipped\": %llu, \"complete\": %s}",
                    keys[p], s.cpu_percent, s.cpu_ns_per_frame, s.switches,
                    static_cast<unsigned long long>(s.written), static_cast<unsigned long long>(s.lost),
                    static_cast<unsigned long long>(s.lag_lines),
                    static_cast<unsigned long long>(s.read_error_lines),
                    static_cast<unsigned long long>(s.lost_before),
                    static_cast<unsigned long long>(s.lost_between),
                    static_cast<unsigned long long>(s.lost_after), static_cast<unsigned long long>(s.gaps),
                    static_cast<unsigned long long>(s.largest_gap),
                    static_cast<unsigned long long>(s.lag_skipped), s.complete ? "true" : "false");
            }
            std::fprintf(json, "}%s\n", l + 1 < table.size() ? "," : "");
        }
        std::fprintf(json, "  ],\n  \"paced\": [\n");
        for (std::size_t n = 0; n < ramp.size(); ++n) {
            std::fprintf(json,
                         "    {\"frames_per_second\": %llu, \"written_per_second\": %.0f, \"written\": %llu, "
                         "\"lost\": %llu, \"complete\": %s}%s\n",
                         static_cast<unsigned long long>(ramp[n].rate), ramp[n].achieved,
                         static_cast<unsigned long long>(ramp[n].summary.written),
                         static_cast<unsigned long long>(ramp[n].summary.lost),
                         ramp[n].summary.complete ? "true" : "false", n + 1 < ramp.size() ? "," : "");
        }
        std::fprintf(json, "  ],\n  \"highest_lossless_frames_per_second\": %llu,\n",
                     static_cast<unsigned long long>(highest_lossless));
        std::fprintf(
            json,
            "  \"flood\": {\"written_per_second\": %.0f, \"written\": %llu, \"lost\": %llu, \"complete\": "
            "%s, \"driver_read_error_lines\": %llu, \"lag_lines\": %llu, \"queue_full_lines\": %llu},\n",
            flood_rate, static_cast<unsigned long long>(flood.written),
            static_cast<unsigned long long>(flood.lost()), flood.complete ? "true" : "false",
            static_cast<unsigned long long>(overrun_lines), static_cast<unsigned long long>(lag_lines),
            static_cast<unsigned long long>(full_lines));
        std::fprintf(json,
                     "  \"round_trip_us\": {\"raw_p50\": %.1f, \"raw_p99\": %.1f, \"nembra_p50\": %.1f, "
                     "\"nembra_p99\": %.1f}\n}\n",
                     raw.p50_us, raw.p99_us, library.p50_us, library.p99_us);
        std::fclose(json);
        std::fprintf(g_out, "JSON written to %s\n", json_path.c_str());
    } else {
        std::fprintf(stderr, "rx_bench: cannot write %s\n", json_path.c_str());
    }
    std::fflush(g_out);
    return 0;
}
