// Speed of the transport protocol through the C interface on the virtual bus: 1785-byte transfers by RTS/CTS
// and by BAM (packet spacing 0) from a channel on CAN channel 0 to one on CAN channel 1, with both channels
// in one process and with the receiver in a second process (a copy of this program). Next to each, the raw
// driver's frame round trip between the same two CAN channels (canWrite / canReadWait, no library), measured
// in the same run.
//
//   tp_bench [--transfers N] [--round-trips N] [--json FILE]
//
// A transfer's time runs from j1939_write to the sender's transmit confirmation: for RTS/CTS the receiver's
// end-of-message acknowledgement, for BAM the acknowledgement of the last packet on the bus. The receiver
// checks every byte of every transfer. Target: a 1785-byte RTS/CTS transfer takes less time than its frames
// need on a 1 Mbit/s wire (259 frames of 131 bit times: 33.9 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_node_callbacks.h"
#include "child_process.h"
#include "driver_abi/driver_functions.h"
#include "nembra.h"
#include "process_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kSenderChannel = 0, kReceiverChannel = 1;
constexpr std::uint8_t kSenderAddress = 0x20, kReceiverAddress = 0x30;
constexpr std::uint32_t kSize = 1785;
constexpr std::uint32_t kPgnToOne = 0xEF00;      // proprietary A: RTS/CTS to the receiver
constexpr std::uint32_t kPgnBroadcast = 0xFF10;  // proprietary B: BAM
constexpr std::uint32_t kPgnReady = 0xFF01, kPgnGot = 0xFF02, kPgnEnd = 0xFF03;  // one-frame signals
constexpr int kWaitMs = 10000;
// Frames of one transfer: RTS, one CTS, 255 packets, EOMA; BAM and 255 packets.
constexpr std::uint32_t kRtsCtsFrames = 258, kBamFrames = 256;
// The yardstick: 259 extended frames of 131 bits at 1 Mbit/s.
constexpr double kWireTargetMs = 259 * 131 / 1000.0;
// Raw round trips: identifiers of the frames.
constexpr std::int32_t kRawReady = 0x1FFFFFF0, kRawEnd = 0x1FFFFFF1;

[[noreturn]] void fail(const std::string& what, int status) {
    std::fprintf(stderr, "tp_bench: %s failed with status %d\n", what.c_str(), status);
    std::exit(1);
}

std::uint8_t payload_byte(std::uint32_t i, std::uint32_t transfer) {
    return static_cast<std::uint8_t>(i * 31u + transfer + i / 256u);
}

std::vector<std::uint8_t> payload(std::uint32_t transfer) {
    std::vector<std::uint8_t> bytes(kSize);
    for (std::uint32_t i = 0; i < kSize; ++i) bytes[i] = payload_byte(i, transfer);
    return bytes;
}

// ---- Raw driver round trips ----

struct RawFrame {
    std::int32_t id = 0;
    std::uint8_t data[64] = {};
    std::uint32_t length = 0, flags = 0, time = 0;
};

std::int32_t raw_open(std::int32_t channel) {
    std::int32_t handle = canOpenChannel(channel, TRELIX_OPEN_ACCEPT_VIRTUAL | TRELIX_OPEN_NO_INIT_ACCESS);
    if (handle < 0) fail("canOpenChannel", handle);
    if (std::int32_t status = canBusOn(handle); status != TRELIX_OK) fail("canBusOn", status);
    return handle;
}

std::int32_t raw_read(std::int32_t handle, RawFrame& frame, std::uint32_t timeout_ms) {
    return canReadWait(handle, &frame.id, frame.data, &frame.length, &frame.flags, &frame.time, timeout_ms);
}

void raw_write(std::int32_t handle, std::int32_t id) {
    static const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (std::int32_t status = canWrite(handle, id, bytes, 8, TRELIX_MSG_EXT); status != TRELIX_OK) {
        fail("canWrite", status);
    }
}

void raw_echo(std::int32_t handle) {
    RawFrame frame;
    for (;;) {
        if (std::int32_t status = raw_read(handle, frame, kWaitMs); status != TRELIX_OK) fail("echo", status);
        if (frame.id == kRawEnd) return;
        raw_write(handle, frame.id);
    }
}

// Round-trip times in microseconds, sorted.
std::vector<double> raw_ping(std::int32_t handle, std::uint32_t count) {
    std::vector<double> times;
    RawFrame frame;
    for (std::uint32_t n = 0; n < count; ++n) {
        const auto start = Clock::now();
        raw_write(handle, static_cast<std::int32_t>(n));
        if (std::int32_t status = raw_read(handle, frame, kWaitMs); status != TRELIX_OK) fail("ping", status);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    raw_write(handle, kRawEnd);
    std::sort(times.begin(), times.end());
    return times;
}

void raw_wait_ready(std::int32_t handle) {
    RawFrame frame;
    std::int32_t status = raw_read(handle, frame, 60000);
    if (status != TRELIX_OK || frame.id != kRawReady) fail("waiting for the raw echo process", status);
}

// ---- nembra channels ----

// One channel with callbacks; what they report, for the thread that waits.
struct Node {
    std::uint32_t handle = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    std::uint32_t confirmed = 0, failed = 0;  // transmit outcomes of tagged writes
    std::uint32_t received = 0, corrupt = 0;  // long messages received, and those with a wrong byte
    std::uint32_t signals = 0;                // one-frame signals of the other process
    std::uint32_t last_signal_value = 0;
    bool ended = false;
    std::uint8_t address = 0;

    // A field's value, read under the lock.
    std::uint32_t get(std::uint32_t Node::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }

    template <class Predicate>
    bool wait(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done(*this); });
    }
};

void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* node = static_cast<Node*>(context);
    if (error) return;
    std::lock_guard lock(node->mutex);
    if ((id.pgn == kPgnToOne || id.pgn == kPgnBroadcast) && length == kSize) {
        // Byte 0 is the transfer's number; every other byte follows from it.
        bool right = true;
        for (std::uint32_t i = 0; i < kSize && right; ++i) right = data[i] == payload_byte(i, data[0]);
        ++node->received;
        if (!right) ++node->corrupt;
    } else if ((id.pgn == kPgnReady || id.pgn == kPgnGot) && length == 8) {
        ++node->signals;
        node->last_signal_value = data[0] | static_cast<std::uint32_t>(data[1]) << 8;
    } else if (id.pgn == kPgnEnd) {
        node->ended = true;
    } else {
        return;
    }
    node->changed.notify_all();
}

void check(const char* what, std::int32_t status) {
    if (status != J1939_OK) fail(what, status);
}

// Creates, opens and claims; returns once the address is held.
void start_node(Node& node, std::int32_t can_channel, std::uint8_t address) {
    const j1939_create_result created = j1939_create_channel(can_channel, 1, 1000000);
    check("j1939_create_channel", created.status);
    node.handle = created.handle;
    node.address = address;
    // Own frames coming back would only cost the callbacks time.
    check("TX echo", j1939_set_channel_option(node.handle, J1939_OPTION_TX_ECHO, 0));
    check("j1939_register_callbacks",
          j1939_register_callbacks(node.handle, &node, on_rx, nembra::bench::count_transmit_outcome<Node>,
                                   nembra::bench::note_claim<Node>));
    check("j1939_open_channel", j1939_open_channel(node.handle));
    check("j1939_claim_address", j1939_claim_address(node.handle, address, 0x00A0000000010000ull | address));
    if (!node.wait([](Node& n) { return n.claimed; })) fail("claiming an address", -1);
}

void stop_node(Node& node) {
    j1939_destroy_channel(node.handle);
}

void send_signal(Node& node, std::uint32_t pgn, std::uint32_t value) {
    const std::uint8_t bytes[8] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    j1939_message message{{pgn, 6, node.address, 0xFF, 0}, bytes, 8, 0};
    check("signal", j1939_write(node.handle, message));
}

struct Mode {
    const char* name;
    std::uint32_t pgn;
    std::uint8_t destination;
    std::uint32_t frames;
};
const Mode kModes[] = {{"RTS/CTS", kPgnToOne, kReceiverAddress, kRtsCtsFrames},
                       {"BAM", kPgnBroadcast, 0xFF, kBamFrames}};

// Sends `count` transfers in `mode`, one after the other; `received(n)` waits until the receiver has
// transfer n. Returns the transfer times in milliseconds, sorted.
template <class Received>
std::vector<double> transfers(Node& sender, const Mode& mode, std::uint32_t count, Received received) {
    std::vector<double> times;
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::uint32_t transfer = n & 0xFF;
        const std::vector<std::uint8_t> data = payload(transfer);
        const std::uint32_t before = sender.get(&Node::confirmed);
        j1939_message message{{mode.pgn, 6, kSenderAddress, mode.destination, 0}, data.data(), kSize, n + 1};
        const auto start = Clock::now();
        check("j1939_write", j1939_write(sender.handle, message));
        if (!sender.wait([&](Node& node) { return node.confirmed > before || node.failed > 0; }) ||
            sender.get(&Node::failed) > 0) {
            fail(std::string(mode.name) + " transfer", -1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!received(n + 1)) fail(std::string(mode.name) + " reception", -1);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// ---- Results ----

struct Result {
    std::string setting, mode;
    std::uint32_t frames = 0;
    std::vector<double> times_ms;
    double raw_round_trip_us = 0;
};

double at(const std::vector<double>& sorted, double fraction) {
    return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

void print_table(const std::vector<Result>& results) {
    std::printf("\n%-14s %-8s %6s %9s %9s %9s %12s %11s %14s %11s\n", "setting", "mode", "frames", "min ms",
                "p50 ms", "p90 ms", "frames/s", "raw rt us", "us/frame/raw", "< 33.9 ms");
    for (const Result& r : results) {
        const double p50 = at(r.times_ms, 0.5);
        const double per_frame_us = p50 * 1000.0 / r.frames;
        std::printf("%-14s %-8s %6u %9.2f %9.2f %9.2f %12.0f %11.1f %14.2f %11s\n", r.setting.c_str(),
                    r.mode.c_str(), r.frames, r.times_ms.front(), p50, at(r.times_ms, 0.9),
                    r.frames / (p50 / 1000.0), r.raw_round_trip_us, per_frame_us / (r.raw_round_trip_us / 2),
                    p50 < kWireTargetMs ? "yes" : "NO");
    }
    std::printf(
        "\nTime from j1939_write to the transmit confirmation; raw rt = p50 round trip of one frame through "
        "the "
        "driver between the same CAN channels; us/frame/raw = time per frame of the transfer over half that "
        "round trip.\n");
}

void write_json(const std::string& path, const std::vector<Result>& results, std::uint32_t transfers_each) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "tp_bench: cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(file,
                 "{\n  \"benchmark\": \"tp_bench\",\n  \"message_bytes\": %u,\n  \"transfers_each\": %u,\n",
                 kSize, transfers_each);
    std::fprintf(file, "  \"wire_target_ms\": %.3f,\n  \"results\": [\n", kWireTargetMs);
    for (std::size_t n = 0; n < results.size(); ++n) {
        const Result& r = results[n];
        const double p50 = at(r.times_ms, 0.5);
        std::fprintf(
            file,
            "    {\"setting\": \"%s\", \"mode\": \"%s\", \"frames\": %u, \"min_ms\": %.3f, \"p50_ms\": %.3f, "
            "\"p90_ms\": %.3f, \"max_ms\": %.3f, \"frames_per_s\": %.0f, \"raw_round_trip_p50_us\": %.2f, "
            "\"per_frame_over_raw_one_way\": %.3f, \"within_wire_target\": %s}%s\n",
            r.setting.c_str(), r.mode.c_str(), r.frames, r.times_ms.front(), p50, at(r.times_ms, 0.9),
            r.times_ms.back(), r.frames / (p50 / 1000.0), r.raw_round_trip_us,
            p50 * 1000.0 / r.frames / (r.raw_round_trip_us / 2), p50 < kWireTargetMs ? "true" : "false",
            n + 1 < results.size() ? "," : "");
    }
    std::fprintf(file, "  ]\n}\n");
    std::fclose(file);
    std::printf("results written to %s\n", path.c_str());
}

// ---- Roles of the second process ----

std::unique_ptr<nembra::test::ChildProcess> start_child(const std::string& role) {
    auto child = nembra::test::ChildProcess::start(nembra::test::current_executable(), {"--role", role},
                                                   {{"NEMBRA_TEST_INHERIT_NAMESPACE", "1"}});
    if (!child) fail("starting the second process", -1);
    return child;
}

void finish_child(nembra::test::ChildProcess& child) {
    const auto code = child.wait_for(std::chrono::seconds(60));
    if (code != 0) fail("the second process", code ? *code : -1);
}

int run_child(const std::string& role) {
    if (role == "raw-echo") {
        const std::int32_t handle = raw_open(kReceiverChannel);
        raw_write(handle, kRawReady);
        raw_echo(handle);
        canWriteSync(handle, kWaitMs);  // let the last answer go before the handle does
        canClose(handle);
        return 0;
    }
    // The receiver: answers every long message with the number received so far, until told to end.
    Node receiver;
    start_node(receiver, kReceiverChannel, kReceiverAddress);
    send_signal(receiver, kPgnReady, 0);
    std::uint32_t answered = 0;
    for (;;) {
        std::unique_lock lock(receiver.mutex);
        if (!receiver.changed.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return receiver.ended || receiver.received > answered; })) {
            break;
        }
        if (receiver.ended) break;
        answered = receiver.received;
        lock.unlock();
        send_signal(receiver, kPgnGot, answered);
    }
    const bool right =
        receiver.wait([](Node& node) { return node.ended; }) && receiver.get(&Node::corrupt) == 0;
    stop_node(receiver);
    return right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t count = 50, trips = 5000;
    std::string role, json = "tp_bench.json";
    for (int n = 1; n + 1 < argc; n += 2) {
        const std::string option = argv[n];
        if (option == "--transfers")
            count = std::max(1ul, std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--round-trips")
            trips = std::max(1ul, std::strtoul(argv[n + 1], nullptr, 10));
        else if (option == "--json")
            json = argv[n + 1];
        else if (option == "--role")
            role = argv[n + 1];
    }
    // A bus namespace of its own, shared with the second process.
    nembra::test::use_private_bus_namespace();
    canInitializeLibrary();
    if (!role.empty()) return run_child(role);

    std::vector<Result> results;
    std::printf("tp_bench: %u transfers of %u bytes per mode and setting on the virtual bus\n", count, kSize);

    // One process: the raw round trip first, then the library's channels on the same CAN channels.
    {
        const std::int32_t asking = raw_open(kSenderChannel), answering = raw_open(kReceiverChannel);
        std::thread echoing([&] { raw_echo(answering); });
        const double raw = at(raw_ping(asking, trips), 0.5);
        echoing.join();
        canClose(asking);
        canClose(answering);

        Node sender, receiver;
        start_node(receiver, kReceiverChannel, kReceiverAddress);
        start_node(sender, kSenderChannel, kSenderAddress);
        check("packet spacing", j1939_set_channel_option(sender.handle, J1939_OPTION_TP_INTERPACKET_MS, 0));
        for (const Mode& mode : kModes) {
            const std::uint32_t before = receiver.get(&Node::received);
            auto times = transfers(sender, mode, count, [&](std::uint32_t n) {
                return receiver.wait([&](Node& node) { return node.received >= before + n; });
            });
            results.push_back({"one process", mode.name, mode.frames, std::move(times), raw});
        }
        if (const std::uint32_t corrupt = receiver.get(&Node::corrupt); corrupt != 0) {
            fail("checking the received bytes", static_cast<int>(corrupt));
        }
        stop_node(sender);
        stop_node(receiver);
    }

    // Two processes: the same, with the receiving side in a copy of this program.
    {
        const std::int32_t asking = raw_open(kSenderChannel);
        auto echo = start_child("raw-echo");
        raw_wait_ready(asking);
        const double raw = at(raw_ping(asking, trips), 0.5);
        finish_child(*echo);
        canClose(asking);

        Node sender;
        start_node(sender, kSenderChannel, kSenderAddress);
        check("packet spacing", j1939_set_channel_option(sender.handle, J1939_OPTION_TP_INTERPACKET_MS, 0));
        auto receiving = start_child("tp-receiver");
        if (!sender.wait([](Node& node) { return node.signals > 0; })) fail("waiting for the receiver", -1);
        std::uint32_t received = 0;
        for (const Mode& mode : kModes) {
            auto times = transfers(sender, mode, count, [&](std::uint32_t) {
                ++received;
                return sender.wait([&](Node& node) { return node.last_signal_value >= received; });
            });
            results.push_back({"two processes", mode.name, mode.frames, std::move(times), raw});
        }
        send_signal(sender, kPgnEnd, 0);
        finish_child(*receiving);  // fails unless every byte arrived right
        stop_node(sender);
    }

    print_table(results);
    write_json(json, results, count);
    return 0;
}
