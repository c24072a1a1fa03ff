// Speed of the virtual CAN driver: frames per second from a writer to a reader on two channels of one bus,
// and the round-trip time of a frame answered by the other side, each with both sides in one process
// (two threads) and in two processes.
//
//   virtual_driver_bench [--frames N] [--round-trips N] [--json PATH]
//
// Next to the driver's round trips: two threads handing a turn back and forth through a futex, the floor
// that a wake-up cannot go below.
//
// Flow control keeps the writer at most kWindow frames ahead of the reader (the reader sends a credit frame
// back every kCreditEvery frames), so the figure is what a reader keeps up with, never inflated by overruns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "driver_abi/driver_functions.h"
#include "process_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kFlags = TRELIX_MSG_EXT;
constexpr int32_t kReady = 0x1FFFFFF0, kEnd = 0x1FFFFFF1;
constexpr uint32_t kWindow = 8192, kCreditEvery = 1024;
constexpr uint32_t kWaitMs = 10000;

[[noreturn]] void fail(const char* what, int32_t status) {
    std::fprintf(stderr, "virtual_driver_bench: %s failed with status %d\n", what, status);
    std::exit(1);
}

void check(const char* what, int32_t status) {
    if (status != TRELIX_OK) fail(what, status);
}

int32_t open_on_bus(int32_t channel) {
    int32_t handle = canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (handle < 0) fail("canOpenChannel", handle);
    check("canBusOn", canBusOn(handle));
    return handle;
}

struct Frame {
    int32_t id = 0;
    uint8_t data[64] = {};
    uint32_t length = 0, flags = 0, time = 0;
};

int32_t read(int32_t handle, Frame& frame, uint32_t timeout_ms) {
    return canReadWait(handle, &frame.id, frame.data, &frame.length, &frame.flags, &frame.time, timeout_ms);
}

void write(int32_t handle, int32_t id) {
    static const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    check("canWrite", canWrite(handle, id, payload, 8, kFlags));
}

// Receiving side of the throughput run: reads `frames` frames in order, sending credits back.
void reader_role(int32_t handle, uint32_t frames) {
    Frame frame;
    for (uint32_t n = 0; n < frames; ++n) {
        int32_t status = read(handle, frame, kWaitMs);
        if (status != TRELIX_OK) fail("reader canReadWait", status);
        if (static_cast<uint32_t>(frame.id) != n) {
            std::fprintf(stderr, "virtual_driver_bench: frame %u arrived as %d\n", n, frame.id);
            std::exit(1);
        }
        if ((n + 1) % kCreditEvery == 0 || n + 1 == frames) write(handle, static_cast<int32_t>(n + 1));
    }
}

// Sending side: writes `frames` frames, never more than kWindow ahead of the credits; returns seconds from
// the first write to the last credit.
double writer_role(int32_t handle, uint32_t frames) {
    Frame credit;
    uint32_t credited = 0;
    auto start = Clock::now();
    for (uint32_t n = 0; n < frames; ++n) {
        while (n - credited >= kWindow) {
            int32_t status = read(handle, credit, kWaitMs);
            if (status != TRELIX_OK) fail("writer canReadWait", status);
            credited = static_cast<uint32_t>(credit.id);
        }
        write(handle, static_cast<int32_t>(n));
    }
    while (credited < frames) {
        int32_t status = read(handle, credit, kWaitMs);
        if (status != TRELIX_OK) fail("writer canReadWait", status);
        credited = static_cast<uint32_t>(credit.id);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answering side of the round-trip run: sends every frame back until kEnd.
void echo_role(int32_t handle) {
    Frame frame;
    for (;;) {
        int32_t status = read(handle, frame, kWaitMs);
        if (status != TRELIX_OK) fail("echo canReadWait", status);
        if (frame.id == kEnd) return;
        write(handle, frame.id);
    }
}

// Asking side: `count` round trips, each a frame out and its answer back; returns the times in ns.
std::vector<double> ping_role(int32_t handle, uint32_t count) {
    std::vector<double> times;
    times.reserve(count);
    Frame frame;
    for (uint32_t n = 0; n < count; ++n) {
        auto start = Clock::now();
        write(handle, static_cast<int32_t>(n));
        int32_t status = read(handle, frame, kWaitMs);
        if (status != TRELIX_OK) fail("ping canReadWait", status);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    write(handle, kEnd);
    return times;
}

// The floor under a round trip: two threads of this process handing a turn back and forth with
// std::atomic wait and notify (a futex on Linux), no driver involved.
std::vector<double> thread_ping_pong(uint32_t count) {
    std::atomic<uint32_t> turn{0};
    std::thread answering([&] {
        for (uint32_t n = 0; n < count; ++n) {
            uint32_t seen;
            while ((seen = turn.load()) % 2 == 0) turn.wait(seen);
            turn.fetch_add(1);
            turn.notify_one();
        }
    });
    std::vector<double> times;
    times.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
        auto start = Clock::now();
        turn.fetch_add(1);
        turn.notify_one();
        uint32_t seen;
        while ((seen = turn.load()) % 2 == 1) turn.wait(seen);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    answering.join();
    return times;
}

void wait_ready(int32_t handle) {
    Frame frame;
    int32_t status = read(handle, frame, 60000);
    if (status != TRELIX_OK || frame.id != kReady) fail("waiting for the other process", status);
}

// What the JSON file gets: each figure's name and value.
std::vector<std::pair<std::string, double>> g_figures;

std::string key_of(const char* setting) {
    std::string key = setting;
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

void report_throughput(const char* setting, uint32_t frames, double seconds) {
    g_figures.emplace_back("throughput_" + key_of(setting) + "_frames_per_s", frames / seconds);
    std::printf("throughput, %-14s %10.0f frames/s  (%u frames in %.3f s)\n", setting, frames / seconds,
                frames, seconds);
}

void report_latency(const char* setting, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    auto at = [&](double fraction) {
        return times[static_cast<std::size_t>(fraction * (times.size() - 1))] / 1000.0;
    };
    g_figures.emplace_back("round_trip_" + key_of(setting) + "_p50_us", at(0.5));
    g_figures.emplace_back("round_trip_" + key_of(setting) + "_p99_us", at(0.99));
    std::printf(
        "round trip, %-14s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  p99.9 %7.1f us  max %8.1f us  (%zu "
        "trips)\n",
        setting, at(0.5), at(0.9), at(0.99), at(0.999), times.back() / 1000.0, times.size());
}

std::unique_ptr<nembra::test::ChildProcess> start_child(const std::string& role, uint32_t count) {
    auto child = nembra::test::ChildProcess::start(nembra::test::current_executable(),
                                                   {"--role", role, "--count", std::to_string(count)},
                                                   {{"NEMBRA_TEST_INHERIT_NAMESPACE", "1"}});
    if (!child) fail("starting the child process", -1);
    return child;
}

void finish_child(nembra::test::ChildProcess& child) {
    auto code = child.wait_for(std::chrono::seconds(60));
    if (code != 0) fail("the child process", code ? *code : -1);
}

int run_child(const std::string& role, uint32_t count) {
    int32_t handle = open_on_bus(1);
    write(handle, kReady);
    if (role == "reader")
        reader_role(handle, count);
    else
        echo_role(handle);
    // Let the last frames be transmitted before the handle goes.
    check("canWriteSync", canWriteSync(handle, kWaitMs));
    canClose(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t frames = 2000000, trips = 20000;
    std::string role, json_path;
    for (int n = 1; n + 1 < argc; n += 2) {
        std::string option = argv[n];
        if (option == "--frames")
            frames = static_cast<uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--round-trips")
            trips = static_cast<uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--role")
            role = argv[n + 1];
        else if (option == "--json")
            json_path = argv[n + 1];
        else if (option == "--count")
            frames = static_cast<uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
    }
    // A bus namespace of its own, shared with the child processes it starts.
    nembra::test::use_private_bus_namespace();
    canInitializeLibrary();
    if (!role.empty()) return run_child(role, frames);

    {
        int32_t writer = open_on_bus(0), reader = open_on_bus(1);
        std::thread reading([&] { reader_role(reader, frames); });
        double seconds = writer_role(writer, frames);
        reading.join();
        report_throughput("one process", frames, seconds);
        canClose(writer);
        canClose(reader);
    }
    {
        int32_t writer = open_on_bus(0);
        auto child = start_child("reader", frames);
        wait_ready(writer);
        double seconds = writer_role(writer, frames);
        finish_child(*child);
        report_throughput("two processes", frames, seconds);
        canClose(writer);
    }
    report_latency("thread futex", thread_ping_pong(trips));
    {
        int32_t asking = open_on_bus(0), answering = open_on_bus(1);
        std::thread echoing([&] { echo_role(answering); });
        std::vector<double> times = ping_role(asking, trips);
        echoing.join();
        report_latency("one process", times);
        canClose(asking);
        canClose(answering);
    }
    {
        int32_t asking = open_on_bus(0);
        auto child = start_child("echo", 0);
        wait_ready(asking);
        std::vector<double> times = ping_role(asking, trips);
        finish_child(*child);
        report_latency("two processes", times);
        canClose(asking);
    }
    if (!json_path.empty()) {
        std::FILE* json = std::fopen(json_path.c_str(), "w");
        if (!json) fail("writing the JSON file", -1);
        std::fprintf(json, "{\n");
        for (std::size_t n = 0; n < g_figures.size(); ++n) {
            std::fprintf(json, "  \"%s\": %.3f%s\n", g_figures[n].first.c_str(), g_figures[n].second,
                         n + 1 < g_figures.size() ? "," : "");
        }
        std::fprintf(json, "}\n");
        std::fclose(json);
    }
    return 0;
}
