// What an open channel costs besides receiving, each next to the raw driver in the same run:
//
//   transmit    single frames through j1939_write as fast as the driver takes them, each with a tag, against
//               a loop of canWrite: CPU per frame (this process, all threads, up to the last confirmation)
//               and how many transmit confirmations came back; beside it, reported only, the raw driver
//               calls of a tagged write with a second handle whose thread reads every frame's echo back;
//   idle        an open channel that nothing is sent to, against a raw handle whose thread waits in
//               canReadWait: share of one core;
//   memory      resident memory per open channel (several created and opened) and per raw handle on bus;
//   concurrent  1785-byte RTS/CTS transfers with default options: one at a time between two channels, and
//               sixteen at once between eight pairs (each channel of a pair sending to the other); the
//               total time of the sixteen against one transfer's.
//
//   channel_bench [--frames N] [--seconds S] [--channels N] [--rounds N] [--only PARTS] [--json PATH]
//
// `--only` takes a comma-separated list of parts (transmit, idle, memory, concurrent) to run alone, for
// profiling one of them; the JSON then holds only those.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_node_callbacks.h"
#include "bench_platform.h"
#include "driver_abi/driver_functions.h"
#include "nembra.h"
#include "process_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSize = 1785;
constexpr std::uint32_t kPgnSingle = 0xFF20;  // proprietary B: the transmit run's frames
constexpr std::uint32_t kPgnToOne = 0xEF00;   // proprietary A: RTS/CTS transfers
constexpr int kWaitMs = 20000;

std::FILE* g_out = stdout;  // the report; the library's own output goes elsewhere

[[noreturn]] void fail(const std::string& what, long status) {
    std::fprintf(stderr, "channel_bench: %s failed with status %ld\n", what.c_str(), status);
    std::exit(1);
}

void check(const char* what, std::int32_t status) {
    if (status != 0) fail(what, status);
}

template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::int32_t raw_open_on_bus(std::int32_t channel) {
    std::int32_t handle = canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (handle < 0) fail("canOpenChannel", handle);
    check("canBusOn", canBusOn(handle));
    return handle;
}

// ---- a channel with callbacks ----

struct Node {
    std::uint32_t handle = 0;
    std::uint8_t address = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    std::uint64_t confirmed = 0, failed = 0;  // outcomes of tagged writes
    std::uint64_t received = 0, corrupt = 0;  // long messages, and those with a wrong byte

    template <class Predicate>
    bool wait(Predicate done, int timeout_ms = kWaitMs) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(*this); });
    }
};

std::uint8_t payload_byte(std::uint32_t i, std::uint8_t first) {
    return static_cast<std::uint8_t>(i * 31u + first + i / 256u);
}

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* node = static_cast<Node*>(context);
    if (error || id.pgn != kPgnToOne || length != kSize) return;
    bool right = true;
    for (std::uint32_t i = 1; i < kSize && right; ++i) right = data[i] == payload_byte(i, data[0]);
    std::lock_guard lock(node->mutex);
    ++node->received;
    if (!right) ++node->corrupt;
    node->changed.notify_all();
}

// Creates and opens a channel with callbacks, TX echo off; claims `address` unless it is 0. Only the first
// channel on a CAN channel sets its bit rate; the others pass 0.
void start_node(Node& node, std::int32_t can_channel, std::uint8_t address,
                std::uint32_t bit_rate = 1000000) {
    const j1939_create_result created = j1939_create_channel(can_channel, 1, bit_rate);
    check("j1939_create_channel", created.status);
    node.handle = created.handle;
    node.address = address;
    check("TX echo", j1939_set_channel_option(node.handle, J1939_OPTION_TX_ECHO, 0));
    check("j1939_register_callbacks",
          j1939_register_callbacks(node.handle, &node, on_rx, nembra::bench::count_transmit_outcome<Node>,
                                   nembra::bench::note_claim<Node>));
    check("j1939_open_channel", j1939_open_channel(node.handle));
    if (address == 0) return;
    check("j1939_claim_address", j1939_claim_address(node.handle, address, 0x00A0000000020000ull | address));
    if (!node.wait([](Node& n) { return n.claimed; })) fail("claiming an address", -1);
}

// ---- transmit ----

struct TransmitFigures {
    double raw_us_per_frame = 0, nembra_us_per_frame = 0;
    // What a tagged write needs of the driver alone (canWrite, canWriteSync, vxReadTimer), and j1939_write
    // without a tag: where the rest of the tagged figure goes.
    double raw_confirmed_us_per_frame = 0, untagged_us_per_frame = 0;
    // The tagged write's driver calls with a second handle on the channel whose thread reads every frame's
    // local echo back, as the channel's read thread does: the raw floor of a write whose echo is read.
    double raw_echoed_us_per_frame = 0;
    std::uint64_t raw_echoes = 0;
    double raw_rate = 0, nembra_rate = 0;  // frames/s written
    std::uint64_t frames = 0, confirmed = 0, failed = 0;
    // Of the tagged writes: context switches per frame, and each thread's CPU and context switches per frame
    // (as "name us sw, ..."; empty where unknown).
    double switches_per_frame = 0;
    std::string threads;
};

// What each thread used between two readings of thread_usage, per frame (CPU, context switches), for
// threads that used any CPU.
std::string thread_shares(const std::vector<nembra::bench::ThreadUsage>& before,
                          const std::vector<nembra::bench::ThreadUsage>& after, std::uint64_t frames) {
    std::string text;
    for (const auto& now : after) {
        double used = now.cpu_seconds;
        std::uint64_t switches = now.switches;
        for (const auto& then : before) {
            if (then.name != now.name) continue;
            used -= then.cpu_seconds;
            switches -= then.switches;
        }
        if (used <= 0) continue;
        const std::string label = now.name.substr(now.name.find(' ') + 1);  // without the thread id
        text += format("%s%s %.2f us %.2f sw", text.empty() ? "" : ", ", label.c_str(), used * 1e6 / frames,
                       static_cast<double>(switches) / frames);
    }
    return text;
}

// Writes `frames` frames on `writer` as a tagged write does (canWrite, canWriteSync, vxReadTimer) while a
// thread reads their local echoes on a second handle of the same CAN channel; the writer waits as a tagged
// writer does while the reader is more than 2500 echoes behind, until it is back at 1000 (at most half a
// second each time), so that no echo is lost. Until all came or none for half a second; CPU per frame of the
// whole process into `us_per_frame`, and the echoes read.
std::uint64_t raw_echoed(std::int32_t writer, std::int32_t id, std::uint32_t frames, double& us_per_frame) {
    constexpr std::uint64_t kHighWater = 2500, kLowWater = 1000;
    const std::int32_t reader = canOpenChannel(0, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (reader < 0) fail("canOpenChannel", reader);
    std::uint32_t on = 1;
    check("canIoCtl", canIoCtl(reader, TRELIX_IOCTL_SET_LOCAL_TXECHO, &on, sizeof on));
    check("canBusOn", canBusOn(reader));
    std::atomic<std::uint64_t> echoes{0};
    std::atomic<bool> waiting{false};
    std::mutex mutex;
    std::condition_variable came_in;
    const double cpu = nembra::bench::process_cpu_seconds();
    std::thread echo_reader([&] {
        std::int32_t frame_id = 0;
        std::uint8_t data[64];
        std::uint32_t length = 0, flags = 0, time = 0;
        for (std::uint64_t seen = 0; seen < frames;) {
            const std::int32_t status = canReadWait(reader, &frame_id, data, &length, &flags, &time, 500);
            if (status == TRELIX_ERR_NOMSG) break;
            if (status != 0 || !(flags & TRELIX_MSG_LOCAL_TXECHO)) continue;
            echoes.store(++seen);
            if (waiting.load()) {
                std::lock_guard lock(mutex);
                came_in.notify_all();
            }
        }
    });
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t time = 0;
    for (std::uint32_t n = 0; n < frames; ++n) {
        check("canWrite", canWrite(writer, id, bytes, 8, TRELIX_MSG_EXT));
        check("canWriteSync", canWriteSync(writer, 50));
        check("vxReadTimer", vxReadTimer(writer, &time));
        if (n + 1 - echoes.load() <= kHighWater) continue;
        std::unique_lock lock(mutex);
        waiting = true;
        came_in.wait_for(lock, std::chrono::milliseconds(500),
                         [&] { return n + 1 - echoes.load() <= kLowWater; });
        waiting = false;
    }
    echo_reader.join();
    us_per_frame = (nembra::bench::process_cpu_seconds() - cpu) * 1e6 / frames;
    canClose(reader);
    return echoes.load();
}

TransmitFigures transmit(std::uint32_t frames) {
    TransmitFigures figures;
    figures.frames = frames;
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A node on another CAN channel acknowledges the frames (it need not read them).
    const std::int32_t listener = raw_open_on_bus(1);
    {
        const std::int32_t writer = raw_open_on_bus(0);
        const std::int32_t id = static_cast<std::int32_t>((6u << 26) | (kPgnSingle << 8) | 0x20);
        const double cpu = nembra::bench::process_cpu_seconds();
        const auto start = Clock::now();
        for (std::uint32_t n = 0; n < frames; ++n)
            check("canWrite", canWrite(writer, id, bytes, 8, TRELIX_MSG_EXT));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.raw_us_per_frame = (nembra::bench::process_cpu_seconds() - cpu) * 1e6 / frames;
        figures.raw_rate = frames / seconds;
        std::uint32_t time = 0;
        const double confirmed_cpu = nembra::bench::process_cpu_seconds();
        for (std::uint32_t n = 0; n < frames; ++n) {
            check("canWrite", canWrite(writer, id, bytes, 8, TRELIX_MSG_EXT));
            check("canWriteSync", canWriteSync(writer, 50));
            check("vxReadTimer", vxReadTimer(writer, &time));
        }
        figures.raw_confirmed_us_per_frame =
            (nembra::bench::process_cpu_seconds() - confirmed_cpu) * 1e6 / frames;
        figures.raw_echoes = raw_echoed(writer, id, frames, figures.raw_echoed_us_per_frame);
        canClose(writer);
    }
    {
        Node node;
        start_node(node, 0, 0);
        j1939_message message{{kPgnSingle, 6, 0x20, 0xFF, 0}, bytes, 8, 0};
        const double untagged_cpu = nembra::bench::process_cpu_seconds();
        for (std::uint32_t n = 0; n < frames; ++n) check("j1939_write", j1939_write(node.handle, message));
        figures.untagged_us_per_frame = (nembra::bench::process_cpu_seconds() - untagged_cpu) * 1e6 / frames;
        const auto threads_before = nembra::bench::thread_usage();
        const std::uint64_t switches = nembra::bench::process_context_switches();
        const double cpu = nembra::bench::process_cpu_seconds();
        const auto start = Clock::now();
        for (std::uint32_t n = 0; n < frames; ++n) {
            message.tx_tag = n + 1;
            check("j1939_write", j1939_write(node.handle, message));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Until every outcome is in, or none has come for half a second (lost ones never come).
        for (std::uint64_t seen = 0;;) {
            if (node.wait([&](Node& n) { return n.confirmed + n.failed >= frames; }, 500)) break;
            std::lock_guard lock(node.mutex);
            if (node.confirmed + node.failed == seen) break;
            seen = node.confirmed + node.failed;
        }
        figures.nembra_us_per_frame = (nembra::bench::process_cpu_seconds() - cpu) * 1e6 / frames;
        figures.switches_per_frame =
            static_cast<double>(nembra::bench::process_context_switches() - switches) / frames;
        figures.threads = thread_shares(threads_before, nembra::bench::thread_usage(), frames);
        figures.nembra_rate = frames / seconds;
        {
            std::lock_guard lock(node.mutex);
            figures.confirmed = node.confirmed;
            figures.failed = node.failed;
        }
        j1939_destroy_channel(node.handle);
    }
    canClose(listener);
    return figures;
}

// ---- idle ----

struct IdleFigures {
    double raw_percent = 0, nembra_percent = 0;  // of one core
};

double cpu_percent_over(double seconds) {
    const double cpu = nembra::bench::process_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (nembra::bench::process_cpu_seconds() - cpu) / wall;
}

IdleFigures idle(double seconds) {
    IdleFigures figures;
    {
        const std::int32_t handle = raw_open_on_bus(1);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::int32_t id = 0;
            std::uint8_t data[64];
            std::uint32_t length = 0, flags = 0, time = 0;
            while (!stop.load()) canReadWait(handle, &id, data, &length, &flags, &time, 50);
        });
        figures.raw_percent = cpu_percent_over(seconds);
        stop = true;
        reader.join();
        canClose(handle);
    }
    {
        const j1939_create_result created = j1939_create_channel(1, 1, 250000);
        check("j1939_create_channel", created.status);
        check("j1939_open_channel", j1939_open_channel(created.handle));
        figures.nembra_percent = cpu_percent_over(seconds);
        j1939_destroy_channel(created.handle);
    }
    return figures;
}

// ---- memory ----

struct MemoryFigures {
    double raw_kib = 0, nembra_kib = 0;  // resident memory per handle or channel
    std::uint32_t channels = 0;
};

MemoryFigures memory(std::uint32_t count) {
    MemoryFigures figures;
    figures.channels = count;
    // A first channel and handle load and map what every later one shares (driver, namespace, threads' code).
    const j1939_create_result first = j1939_create_channel(2, 1, 250000);
    check("j1939_create_channel", first.status);
    check("j1939_open_channel", j1939_open_channel(first.handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        const std::uint64_t before = nembra::bench::process_resident_bytes();
        std::vector<std::int32_t> handles;
        for (std::uint32_t n = 0; n < count; ++n) handles.push_back(raw_open_on_bus(2));
        figures.raw_kib =
            (static_cast<double>(nembra::bench::process_resident_bytes()) - before) / 1024 / count;
        for (std::int32_t handle : handles) canClose(handle);
    }
    {
        const std::uint64_t before = nembra::bench::process_resident_bytes();
        std::vector<std::uint32_t> handles;
        for (std::uint32_t n = 0; n < count; ++n) {
            const j1939_create_result created = j1939_create_channel(2, 1, 0);
            check("j1939_create_channel", created.status);
            check("j1939_open_channel", j1939_open_channel(created.handle));
            handles.push_back(created.handle);
        }
        // Let every thread start and reach its first wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        figures.nembra_kib =
            (static_cast<double>(nembra::bench::process_resident_bytes()) - before) / 1024 / count;
        for (std::uint32_t handle : handles) j1939_destroy_channel(handle);
    }
    j1939_destroy_channel(first.handle);
    return figures;
}

// ---- concurrent transfers ----

struct ConcurrentFigures {
    double alone_ms = 0;    // median time of a single transfer with only its two channels open
    double one_ms = 0;      // median time of a single transfer with all sixteen channels open
    double sixteen_ms = 0;  // median time until all sixteen of a round are confirmed
    // The process's CPU time (all threads) and context switches per round, means over the rounds, with
    // sixteen open: of one transfer, and of sixteen at once. Whether a figure is bound by CPU (two cores
    // busy) or by waiting shows here.
    double one_cpu_ms = 0, sixteen_cpu_ms = 0;
    double one_switches = 0, sixteen_switches = 0;
    std::uint32_t rounds = 0;
    std::uint64_t transfers = 0, completed = 0, corrupt = 0;
};

// Sends one 1785-byte message from `from` to `to`, tagged.
void send_long(Node& from, const Node& to, std::uint8_t first) {
    std::vector<std::uint8_t> data(kSize);
    data[0] = first;
    for (std::uint32_t i = 1; i < kSize; ++i) data[i] = payload_byte(i, first);
    j1939_message message{{kPgnToOne, 6, from.address, to.address, 0}, data.data(), kSize, first + 1u};
    check("j1939_write", j1939_write(from.handle, message));
}

ConcurrentFigures concurrent(std::uint32_t rounds) {
    ConcurrentFigures figures;
    figures.rounds = rounds;
    constexpr int kPairs = 8;
    std::vector<std::unique_ptr<Node>> left, right;
    auto start_pair = [&](int n) {
        left.push_back(std::make_unique<Node>());
        right.push_back(std::make_unique<Node>());
        const std::uint32_t bit_rate = n == 0 ? 1000000 : 0;
        start_node(*left.back(), 0, static_cast<std::uint8_t>(0x40 + n), bit_rate);
        start_node(*right.back(), 1, static_cast<std::uint8_t>(0x60 + n), bit_rate);
    };
    auto outcomes = [](Node& node) {
        std::lock_guard lock(node.mutex);
        return node.confirmed + node.failed;
    };
    auto single = [&](std::uint32_t round, std::vector<double>& times) {
        Node& from = *left[0];
        const std::uint64_t before = outcomes(from);
        const auto start = Clock::now();
        send_long(from, *right[0], static_cast<std::uint8_t>(round));
        if (!from.wait([&](Node& node) { return node.confirmed + node.failed > before; }))
            fail("a single transfer", -1);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++figures.transfers;
    };
    // One transfer between the only two channels open, then the same among all sixteen.
    start_pair(0);
    std::vector<double> alone, one, sixteen;
    for (std::uint32_t round = 0; round < rounds; ++round) single(round, alone);
    for (int n = 1; n < kPairs; ++n) start_pair(n);
    double one_cpu = 0, sixteen_cpu = 0;
    std::uint64_t one_switches = 0, sixteen_switches = 0;
    for (std::uint32_t round = 0; round < rounds; ++round) {
        double cpu = nembra::bench::process_cpu_seconds();
        std::uint64_t switches = nembra::bench::process_context_switches();
        single(round, one);
        one_cpu += nembra::bench::process_cpu_seconds() - cpu;
        one_switches += nembra::bench::process_context_switches() - switches;
        std::vector<std::uint64_t> before;
        for (int n = 0; n < kPairs; ++n) {
            before.push_back(outcomes(*left[n]));
            before.push_back(outcomes(*right[n]));
        }
        cpu = nembra::bench::process_cpu_seconds();
        switches = nembra::bench::process_context_switches();
        const auto start = Clock::now();
        for (int n = 0; n < kPairs; ++n) {
            send_long(*left[n], *right[n], static_cast<std::uint8_t>(round + n));
            send_long(*right[n], *left[n], static_cast<std::uint8_t>(round + n + 100));
        }
        for (int n = 0; n < kPairs; ++n) {
            for (int side = 0; side < 2; ++side) {
                Node& node = side == 0 ? *left[n] : *right[n];
                if (!node.wait([&](Node& x) { return x.confirmed + x.failed > before[2 * n + side]; }))
                    fail("concurrent transfers", -1);
            }
        }
        sixteen.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        sixteen_cpu += nembra::bench::process_cpu_seconds() - cpu;
        sixteen_switches += nembra::bench::process_context_switches() - switches;
        figures.transfers += 2 * kPairs;
    }
    figures.one_cpu_ms = one_cpu * 1000 / rounds;
    figures.sixteen_cpu_ms = sixteen_cpu * 1000 / rounds;
    figures.one_switches = static_cast<double>(one_switches) / rounds;
    figures.sixteen_switches = static_cast<double>(sixteen_switches) / rounds;
    // A receiver's callback may run after the sender's confirmation: wait for every reception.
    for (int n = 0; n < kPairs; ++n) {
        const std::uint64_t to_right = rounds + (n == 0 ? 2 * rounds : 0);
        left[n]->wait([&](Node& x) { return x.received >= rounds; });
        right[n]->wait([&](Node& x) { return x.received >= to_right; });
    }
    std::uint64_t received = 0;
    for (auto* side : {&left, &right}) {
        for (auto& node : *side) {
            std::lock_guard lock(node->mutex);
            figures.completed += node->confirmed;
            received += node->received;
            figures.corrupt += node->corrupt;
        }
    }
    figures.completed = std::min(figures.completed, received);
    for (auto* side : {&left, &right})
        for (auto& node : *side) j1939_destroy_channel(node->handle);
    figures.alone_ms = median(alone);
    figures.one_ms = median(one);
    figures.sixteen_ms = median(sixteen);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t frames = 200000, channels = 8, rounds = 10;
    double seconds = 3.0;
    std::string json_path = "channel_bench.json";
    std::string only;
    for (int n = 1; n + 1 < argc; n += 2) {
        const std::string option = argv[n], value = argv[n + 1];
        if (option == "--frames")
            frames = std::max(1ul, std::strtoul(value.c_str(), nullptr, 10));
        else if (option == "--seconds")
            seconds = std::strtod(value.c_str(), nullptr);
        else if (option == "--channels")
            channels = std::max(1ul, std::strtoul(value.c_str(), nullptr, 10));
        else if (option == "--rounds")
            rounds = std::max(1ul, std::strtoul(value.c_str(), nullptr, 10));
        else if (option == "--json")
            json_path = value;
        else if (option == "--only")
            only = "," + value + ",";
    }
    nembra::test::use_private_bus_namespace();
    canInitializeLibrary();
    // The library may log to standard output: that goes to a scratch file, the report keeps the real one.
    json_path = std::filesystem::absolute(json_path).string();
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("channel_bench." + std::to_string(nembra::test::process_id()));
    std::filesystem::create_directories(scratch);
    g_out = nembra::bench::divert_stdout((scratch / "library_stdout.txt").string());
    // The library's log (nembra.log) goes to the scratch folder too; it is kept when the run fails.
    std::filesystem::current_path(scratch);
    if (j1939_start_log() != 0) fail("j1939_start_log", -1);

    auto wants = [&](const char* part) {
        return only.empty() || only.find("," + std::string(part) + ",") != std::string::npos;
    };
    std::vector<std::string> json_parts;
    bool whole = true;
    bool keep_log = false;  // kept when transfers fail or transmit outcomes went missing

    if (wants("transmit")) {
        const TransmitFigures tx = transmit(frames);
        std::fprintf(
            g_out,
            "transmit, %llu single frames: raw canWrite %.2f us CPU/frame (%.0f frames/s); j1939_write "
            "%.2f us CPU/frame (%.0f frames/s), ratio %.2f; confirmations %llu, errors %llu, missing "
            "%llu; untagged j1939_write %.2f us CPU/frame; raw canWrite+canWriteSync+vxReadTimer %.2f us, "
            "with its echoes read back %.2f us (%llu echoes); tagged: %.2f context switches/frame, by "
            "thread: %s; load average %s\n",
            static_cast<unsigned long long>(tx.frames), tx.raw_us_per_frame, tx.raw_rate,
            tx.nembra_us_per_frame, tx.nembra_rate,
            tx.raw_us_per_frame > 0 ? tx.nembra_us_per_frame / tx.raw_us_per_frame : 0,
            static_cast<unsigned long long>(tx.confirmed), static_cast<unsigned long long>(tx.failed),
            static_cast<unsigned long long>(tx.frames - std::min(tx.frames, tx.confirmed + tx.failed)),
            tx.untagged_us_per_frame, tx.raw_confirmed_us_per_frame, tx.raw_echoed_us_per_frame,
            static_cast<unsigned long long>(tx.raw_echoes), tx.switches_per_frame, tx.threads.c_str(),
            nembra::bench::load_average().c_str());
        std::fflush(g_out);
        keep_log = tx.confirmed + tx.failed < tx.frames;
        json_parts.push_back(format(
            "  \"transmit\": {\"frames\": %llu, \"raw_us_per_frame\": %.3f, \"nembra_us_per_frame\": "
            "%.3f, \"raw_frames_per_second\": %.0f, \"nembra_frames_per_second\": %.0f, "
            "\"confirmed\": %llu, \"failed\": %llu, \"untagged_us_per_frame\": %.3f, "
            "\"raw_confirmed_us_per_frame\": %.3f, \"raw_echoed_us_per_frame\": %.3f, "
            "\"raw_echoes\": %llu, \"context_switches_per_frame\": %.3f, \"threads\": \"%s\"}",
            static_cast<unsigned long long>(tx.frames), tx.raw_us_per_frame, tx.nembra_us_per_frame,
            tx.raw_rate, tx.nembra_rate, static_cast<unsigned long long>(tx.confirmed),
            static_cast<unsigned long long>(tx.failed), tx.untagged_us_per_frame,
            tx.raw_confirmed_us_per_frame, tx.raw_echoed_us_per_frame,
            static_cast<unsigned long long>(tx.raw_echoes), tx.switches_per_frame, tx.threads.c_str()));
    }

    if (wants("idle")) {
        const IdleFigures quiet = idle(seconds);
        std::fprintf(g_out, "idle, %.1f s: raw reader %.3f %% of a core; open channel %.3f %%\n", seconds,
                     quiet.raw_percent, quiet.nembra_percent);
        std::fflush(g_out);
        json_parts.push_back(
            format("  \"idle\": {\"seconds\": %.2f, \"raw_percent\": %.4f, \"nembra_percent\": %.4f}",
                   seconds, quiet.raw_percent, quiet.nembra_percent));
    }

    if (wants("memory")) {
        const MemoryFigures mem = memory(channels);
        std::fprintf(g_out, "memory, %u at once: raw handle %.0f KiB each; open channel %.0f KiB each\n",
                     mem.channels, mem.raw_kib, mem.nembra_kib);
        std::fflush(g_out);
        json_parts.push_back(
            format("  \"memory\": {\"channels\": %u, \"raw_kib\": %.1f, \"nembra_kib\": %.1f}", mem.channels,
                   mem.raw_kib, mem.nembra_kib));
    }

    if (wants("concurrent")) {
        const ConcurrentFigures both = concurrent(rounds);
        std::fprintf(
            g_out,
            "RTS/CTS 1785 bytes, default options, %u rounds: one transfer p50 %.2f ms (two channels open), "
            "%.2f ms (sixteen open); sixteen at once (eight pairs) p50 %.2f ms, %.2f x one; %llu of %llu "
            "transfers complete, %llu corrupt; mean CPU per round (sixteen open): one %.2f ms, %.0f context "
            "switches; sixteen %.2f ms, %.0f context switches; load average %s\n",
            both.rounds, both.alone_ms, both.one_ms, both.sixteen_ms,
            both.one_ms > 0 ? both.sixteen_ms / both.one_ms : 0,
            static_cast<unsigned long long>(both.completed), static_cast<unsigned long long>(both.transfers),
            static_cast<unsigned long long>(both.corrupt), both.one_cpu_ms, both.one_switches,
            both.sixteen_cpu_ms, both.sixteen_switches, nembra::bench::load_average().c_str());
        std::fflush(g_out);
        json_parts.push_back(format(
            "  \"concurrent\": {\"rounds\": %u, \"alone_p50_ms\": %.3f, \"one_p50_ms\": %.3f, "
            "\"sixteen_p50_ms\": %.3f, \"transfers\": %llu, \"completed\": %llu, \"corrupt\": %llu, "
            "\"one_cpu_ms\": %.3f, \"sixteen_cpu_ms\": %.3f, \"one_switches\": %.1f, \"sixteen_switches\": "
            "%.1f}",
            both.rounds, both.alone_ms, both.one_ms, both.sixteen_ms,
            static_cast<unsigned long long>(both.transfers), static_cast<unsigned long long>(both.completed),
            static_cast<unsigned long long>(both.corrupt), both.one_cpu_ms, both.sixteen_cpu_ms,
            both.one_switches, both.sixteen_switches));
        // Transfers are the benchmark's own check: one missing or corrupt fails the run. Missing transmit
        // confirmations are a figure of the report, not a failure.
        whole = both.completed == both.transfers && both.corrupt == 0;
    }

    if (std::FILE* json = std::fopen(json_path.c_str(), "w")) {
        std::fprintf(json, "{\n");
        for (std::size_t n = 0; n < json_parts.size(); ++n)
            std::fprintf(json, "%s%s\n", json_parts[n].c_str(), n + 1 < json_parts.size() ? "," : "");
        std::fprintf(json, "}\n");
        std::fclose(json);
    } else {
        std::fprintf(stderr, "channel_bench: cannot write %s\n", json_path.c_str());
    }
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    if (whole && !keep_log) {
        std::filesystem::remove_all(scratch, ignored);
    } else {
        std::fprintf(stderr, "channel_bench: the library's log is in %s\n", scratch.string().c_str());
    }
    return whole ? 0 : 1;
}
