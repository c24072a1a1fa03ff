// Speed and memory of the extended transport protocol through the C interface on the virtual bus: transfers
// of 100 kB and 1 MB from a channel on CAN channel 0 to one on CAN channel 1 in one process, next to the raw
// driver's frame round trip between the same two CAN channels (canWrite / canReadWait, no library), measured
// in the same run.
//
//   etp_bench [--transfers N] [--largest BYTES] [--round-trips N] [--json FILE]
//
// A transfer's time runs from j1939_write to the sender's transmit confirmation (the receiver's EOMA). The
// receiver checks every byte. Memory: the process's resident memory is sampled every millisecond while the
// largest message is received; its peak growth over the level right after j1939_write returned (the sender's
// copy of the message is made by then) is what the reception holds, and is reported next to the message's
// size. Sizes above --largest are left out (the test command's smoke runs 100 kB only).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr std::int32_t kSenderChannel = 0, kReceiverChannel = 1;
constexpr std::uint8_t kSenderAddress = 0x20, kReceiverAddress = 0x30;
constexpr std::uint32_t kPgn = 0xEF00;
constexpr std::uint32_t kSizes[] = {100000, 1u << 20};
constexpr int kWaitMs = 120000;
constexpr std::int32_t kRawEnd = 0x1FFFFFF1;

[[noreturn]] void fail(const std::string& what, int status) {
    std::fprintf(stderr, "etp_bench: %s failed with status %d\n", what.c_str(), status);
    std::exit(1);
}

std::uint8_t payload_byte(std::uint32_t i, std::uint32_t transfer) {
    return static_cast<std::uint8_t>(i * 31u + transfer + i / 7u);
}

// Frames of one transfer: RTS, a CTS and a DPO per window of at most 255 packets, the packets, EOMA.
std::uint32_t frames_of(std::uint32_t size) {
    const std::uint32_t packets = (size + 6) / 7;
    return 2 + 2 * ((packets + 254) / 255) + packets;
}

// ---- Raw driver round trips ----

std::int32_t raw_open(std::int32_t channel) {
    const std::int32_t handle =
        canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (handle < 0) fail("canOpenChannel", handle);
    if (const std::int32_t status = canBusOn(handle); status != TRELIX_OK) fail("canBusOn", status);
    return handle;
}

void raw_write(std::int32_t handle, std::int32_t id) {
    static const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (const std::int32_t status = canWrite(handle, id, bytes, 8, TRELIX_MSG_EXT); status != TRELIX_OK) {
        fail("canWrite", status);
    }
}

std::int32_t raw_read(std::int32_t handle, std::int32_t& id) {
    std::uint8_t data[64];
    std::uint32_t length = 0, flags = 0, time = 0;
    return canReadWait(handle, &id, data, &length, &flags, &time, 10000);
}

// The p50 round trip of one frame in microseconds.
double raw_round_trip_us(std::uint32_t count) {
    const std::int32_t asking = raw_open(kSenderChannel), answering = raw_open(kReceiverChannel);
    std::thread echo([&] {
        for (std::int32_t id = 0;;) {
            if (const std::int32_t status = raw_read(answering, id); status != TRELIX_OK)
                fail("echo", status);
            if (id == kRawEnd) return;
            raw_write(answering, id);
        }
    });
    std::vector<double> times;
    for (std::uint32_t n = 0; n < count; ++n) {
        const auto start = Clock::now();
        raw_write(asking, static_cast<std::int32_t>(n));
        std::int32_t id = 0;
        if (const std::int32_t status = raw_read(asking, id); status != TRELIX_OK) fail("ping", status);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    raw_write(asking, kRawEnd);
    echo.join();
    canClose(asking);
    canClose(answering);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// ---- nembra channels ----

struct Node {
    std::uint32_t handle = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    std::uint32_t confirmed = 0, failed = 0, received = 0, corrupt = 0;

    template <class Predicate>
    bool wait(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done(*this); });
    }
};

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* node = static_cast<Node*>(context);
    if (error || id.pgn != kPgn || length == 0) return;
    // Byte 0 is the transfer's number; every other byte follows from it.
    bool right = true;
    for (std::uint32_t i = 0; i < length && right; ++i) right = data[i] == payload_byte(i, data[0]);
    std::lock_guard lock(node->mutex);
    ++node->received;
    if (!right) ++node->corrupt;
    node->changed.notify_all();
}

void check(const char* what, std::int32_t status) {
    if (status != J1939_OK) fail(what, status);
}

void start_node(Node& node, std::int32_t can_channel, std::uint8_t address) {
    const j1939_create_result created = j1939_create_channel(can_channel, 1, 1000000);
    check("j1939_create_channel", created.status);
    node.handle = created.handle;
    check("TX echo", j1939_set_channel_option(node.handle, J1939_OPTION_TX_ECHO, 0));
    check("largest message", j1939_set_channel_option(node.handle, J1939_OPTION_MAX_MESSAGE_SIZE, 2u << 20));
    check("j1939_register_callbacks",
          j1939_register_callbacks(node.handle, &node, on_rx, nembra::bench::count_transmit_outcome<Node>,
                                   nembra::bench::note_claim<Node>));
    check("j1939_open_channel", j1939_open_channel(node.handle));
    check("j1939_claim_address", j1939_claim_address(node.handle, address, 0x00A0000000010000ull | address));
    if (!node.wait([](Node& n) { return n.claimed; })) fail("claiming an address", -1);
}

struct Result {
    std::uint32_t size = 0, frames = 0;
    std::vector<double> times_ms;  // sorted
    double peak_growth_bytes = 0;  // the largest of its transfers
};

double at(const std::vector<double>& sorted, double fraction) {
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

Result run(Node& sender, Node& receiver, std::uint32_t size, std::uint32_t count) {
    Result result{size, frames_of(size), {}, 0};
    for (std::uint32_t n = 0; n < count; ++n) {
        std::vector<std::uint8_t> data(size);
        for (std::uint32_t i = 0; i < size; ++i) data[i] = payload_byte(i, n & 0xFF);
        std::uint32_t confirmed = 0, received = 0;
        {
            std::lock_guard lock(sender.mutex);
            confirmed = sender.confirmed;
        }
        {
            std::lock_guard lock(receiver.mutex);
            received = receiver.received;
        }
        const j1939_message message{{kPgn, 6, kSenderAddress, kReceiverAddress, 0}, data.data(), size, n + 1};
        std::atomic<bool> sampling{true};
        std::uint64_t baseline = 0, peak = 0;
        const auto start = Clock::now();
        check("j1939_write", j1939_write(sender.handle, message));
        baseline = nembra::bench::process_resident_bytes();
        std::thread sampler([&] {
            while (sampling.load()) {
                peak = std::max(peak, nembra::bench::process_resident_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const bool sent =
            sender.wait([&](Node& node) { return node.confirmed > confirmed || node.failed > 0; });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const bool got = receiver.wait([&](Node& node) { return node.received > received; });
        sampling = false;
        sampler.join();
        bool failed = false;
        {
            std::lock_guard lock(sender.mutex);
            failed = sender.failed > 0;
        }
        if (!sent || failed) fail("transfer", -1);
        if (!got) fail("reception", -1);
        result.times_ms.push_back(ms);
        // Memory the allocator kept from an earlier transfer hides part of a later one's: the largest growth
        // counts.
        if (peak > baseline)
            result.peak_growth_bytes = std::max(result.peak_growth_bytes, double(peak - baseline));
    }
    std::sort(result.times_ms.begin(), result.times_ms.end());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t count = 3, trips = 2000, largest = 1u << 20;
    std::string json = "etp_bench.json";
    for (int n = 1; n + 1 < argc; n += 2) {
        const std::string option = argv[n];
        if (option == "--transfers")
            count = std::max(1ul, std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--largest")
            largest = static_cast<std::uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--round-trips")
            trips = std::max(1ul, std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--json")
            json = argv[n + 1];
    }
    nembra::test::use_private_bus_namespace();
    canInitializeLibrary();
    std::printf("etp_bench: %u transfers per size on the virtual bus, one process\n", count);
    const double raw_us = raw_round_trip_us(trips);

    Node sender, receiver;
    start_node(receiver, kReceiverChannel, kReceiverAddress);
    start_node(sender, kSenderChannel, kSenderAddress);
    // One transfer first, so that what the channels set up on their first long message (queues, buffers,
    // the broadcast queue's slots) is not counted as the reception's memory.
    (void)run(sender, receiver, kSizes[0], 1);
    std::vector<Result> results;
    for (std::uint32_t size : kSizes) {
        if (size <= largest) results.push_back(run(sender, receiver, size, count));
    }
    {
        std::lock_guard lock(receiver.mutex);
        if (receiver.corrupt != 0) fail("checking the received bytes", static_cast<int>(receiver.corrupt));
    }
    j1939_destroy_channel(sender.handle);
    j1939_destroy_channel(receiver.handle);

    std::printf("\n%9s %7s %9s %9s %9s %10s %14s %14s %10s\n", "bytes", "frames", "min ms", "p50 ms",
                "max ms", "frames/s", "us/frame/raw", "rx growth kB", "over size");
    for (const Result& r : results) {
        const double p50 = at(r.times_ms, 0.5);
        std::printf("%9u %7u %9.1f %9.1f %9.1f %10.0f %14.2f %14.1f %10.3f\n", r.size, r.frames,
                    r.times_ms.front(), p50, r.times_ms.back(), r.frames / (p50 / 1000.0),
                    p50 * 1000.0 / r.frames / (raw_us / 2), r.peak_growth_bytes / 1024.0,
                    r.peak_growth_bytes / r.size);
    }
    std::printf(
        "\nraw round trip p50 %.1f us; us/frame/raw = time per frame over half that round trip; rx growth = "
        "peak resident memory while receiving, above the level after j1939_write; over size = that growth "
        "over the message's size.\n",
        raw_us);

    if (std::FILE* file = std::fopen(json.c_str(), "w")) {
        std::fprintf(file, "{\n  \"benchmark\": \"etp_bench\",\n  \"raw_round_trip_p50_us\": %.2f,\n",
                     raw_us);
        std::fprintf(file, "  \"results\": [\n");
        for (std::size_t n = 0; n < results.size(); ++n) {
            const Result& r = results[n];
            std::fprintf(
                file,
                "    {\"bytes\": %u, \"frames\": %u, \"min_ms\": %.3f, \"p50_ms\": %.3f, \"max_ms\": "
                "%.3f, \"receive_growth_bytes\": %.0f}%s\n",
                r.size, r.frames, r.times_ms.front(), at(r.times_ms, 0.5), r.times_ms.back(),
                r.peak_growth_bytes, n + 1 < results.size() ? "," : "");
        }
        std::fprintf(file, "  ]\n}\n");
        std::fclose(file);
    }
    return 0;
}
