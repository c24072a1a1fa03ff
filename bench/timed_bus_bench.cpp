// Whether the virtual driver's timed bus keeps up with real time: eight channels (one thread each) flood one
// bus with 8-byte extended frames, each keeping a few frames queued and reading every frame of the bus, for
// a number of seconds. Reports the bus's busy share (the frames' wire time against the bus time they
// spanned, 100 % when the bus never rested), the bus time against the real time, how late frames reached
// the readers after their end, and the CPU the process used per second.
//
//   timed_bus_bench [--seconds S] [--bit-rate B] [--channels N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "driver_abi/can_wire_time.h"
#include "driver_abi/driver_functions.h"
#include "process_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kId = 0x18FEF100;  // every channel the same identifier: arbitration takes the oldest
constexpr uint32_t kDepth = 32;      // frames each channel keeps queued

[[noreturn]] void fail(const char* what, int32_t status) {
    std::fprintf(stderr, "timed_bus_bench: %s failed with status %d\n", what, status);
    std::exit(1);
}

void check(const char* what, int32_t status) {
    if (status != TRELIX_OK) fail(what, status);
}

struct NodeResult {
    uint64_t written = 0, acknowledged = 0, received = 0;
    std::vector<uint32_t> lag_us;  // reading time minus the frame's end, per frame read
    // Channel 0 only: every frame of the bus in order, for the busy share.
    uint64_t wire_ns = 0;
    uint32_t first_end = 0, last_end = 0, first_wire_us = 0;
    Clock::time_point first_read, last_read;
    bool any = false;
};

void node(int32_t handle, bool account, const std::atomic<bool>& stop, uint32_t bit_rate, NodeResult& out) {
    uint8_t data[8] = {};
    auto write_next = [&] {
        for (int n = 0; n < 8; ++n) data[n] = static_cast<uint8_t>(out.written >> (8 * (n % 4)));
        check("canWrite", canWrite(handle, kId, data, 8, TRELIX_MSG_EXT));
        ++out.written;
    };
    for (uint32_t n = 0; n < kDepth; ++n) write_next();
    for (;;) {
        int32_t id = 0;
        uint8_t frame[64];
        uint32_t length = 0, flags = 0, time = 0, now = 0;
        int32_t status = canReadWait(handle, &id, frame, &length, &flags, &time, 100);
        if (status == TRELIX_ERR_NOMSG) {
            if (stop && out.acknowledged == out.written) return;
            continue;
        }
        check("canReadWait", status);
        check("vxReadTimer", vxReadTimer(handle, &now));
        out.lag_us.push_back(now - time);
        if (account) {
            const unsigned bits =
                nembra::can_wire::frame_bits(static_cast<uint32_t>(id), (flags & TRELIX_MSG_EXT) != 0,
                                             std::span<const uint8_t>(frame, length));
            uint64_t ns = uint64_t{bits} * 1000000000u / bit_rate;
            out.wire_ns += ns;
            if (!out.any) {
                out.first_end = time;
                out.first_wire_us = static_cast<uint32_t>(ns / 1000);
                out.first_read = Clock::now();
            }
            out.last_end = time;
            out.last_read = Clock::now();
            out.any = true;
        }
        if (flags & TRELIX_MSG_TXACK) {
            ++out.acknowledged;
            if (!stop) write_next();
        } else {
            ++out.received;
        }
    }
}

double percentile(std::vector<uint32_t>& values, double fraction) {
    if (values.empty()) return 0;
    std::size_t at = static_cast<std::size_t>(fraction * (values.size() - 1));
    std::nth_element(values.begin(), values.begin() + at, values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int32_t bit_rate = 1000000, channels = 8;
    for (int n = 1; n + 1 < argc; n += 2) {
        std::string option = argv[n];
        if (option == "--seconds")
            seconds = std::strtod(argv[n + 1], nullptr);
        else if (option == "--bit-rate")
            bit_rate = static_cast<int32_t>(std::strtol(argv[n + 1], nullptr, 10));
        else if (option == "--channels")
            channels = std::clamp(static_cast<int32_t>(std::strtol(argv[n + 1], nullptr, 10)), 2, 8);
    }
    int32_t code = trelix_code_of_bit_rate(bit_rate);
    if (code == 0) fail("--bit-rate (one of the driver's rates)", -1);
    nembra::test::use_private_bus_namespace();
    nembra::test::set_env("TRELIX_VIRTUAL_TIMING", "exact");
    canInitializeLibrary();

    std::vector<int32_t> handles;
    for (int32_t channel = 0; channel < channels; ++channel) {
        int32_t handle =
            canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_REQUIRE_INIT_ACCESS);
        if (handle < 0) fail("canOpenChannel", handle);
        check("canSetBusParams", canSetBusParams(handle, code, 0, 0, 0, 0, 0));
        uint32_t one = 1;
        check("canIoCtl", canIoCtl(handle, TRELIX_IOCTL_SET_TIMER_SCALE, &one, 4));
        check("canIoCtl", canIoCtl(handle, TRELIX_IOCTL_SET_TXACK, &one, 4));
        check("canBusOn", canBusOn(handle));
        handles.push_back(handle);
    }

    std::atomic<bool> stop{false};
    std::vector<NodeResult> results(handles.size());
    const double cpu_before = nembra::bench::process_cpu_seconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t n = 0; n < handles.size(); ++n)
        threads.emplace_back(
            [&, n] { node(handles[n], n == 0, stop, static_cast<uint32_t>(bit_rate), results[n]); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = nembra::bench::process_cpu_seconds() - cpu_before;

    const NodeResult& bus = results[0];
    uint64_t frames = 0;
    std::vector<uint32_t> lags;
    for (NodeResult& result : results) {
        frames += result.acknowledged;
        lags.insert(lags.end(), result.lag_us.begin(), result.lag_us.end());
    }
    const double span = (bus.last_end - bus.first_end + bus.first_wire_us) / 1e6;
    std::printf("timed bus, %d bit/s, %d channels flooding for %.1f s (machine load %s)\n", bit_rate,
                channels, wall, nembra::bench::load_average().c_str());
    std::printf("  frames on the bus    %10llu  (%.0f frames/s)\n", static_cast<unsigned long long>(frames),
                frames / span);
    std::printf("  bus busy             %10.1f %%  (wire time of the frames / bus time they spanned)\n",
                100.0 * bus.wire_ns / 1e9 / span);
    // Between reading the first frame and the last: 1 when the bus kept pace with the clock.
    std::printf("  bus time / real time %10.3f\n",
                (bus.last_end - bus.first_end) / 1e6 /
                    std::chrono::duration<double>(bus.last_read - bus.first_read).count());
    std::printf(
        "  delivery lag         p50 %.0f us  p99 %.0f us  p99.9 %.0f us  max %.0f us  (%zu frames read)\n",
        percentile(lags, 0.5), percentile(lags, 0.99), percentile(lags, 0.999), percentile(lags, 1.0),
        lags.size());
    std::printf("  CPU                  %10.1f %% of one core  (%.2f s in %.2f s)\n", 100.0 * cpu / wall, cpu,
                wall);
    for (int32_t handle : handles) canClose(handle);
    return 0;
}
