// One participant of the soak: a slot with two J1939 channels, on CAN channels 0 and 1 of the virtual bus,
// on the address table shared by the processes of this machine. Channel 0 holds address 0x20 + slot,
// releasing and claiming it again now and then; channel 1 claims 0x40 + slot for a few seconds at a time.
// While an address is held the channel sends to the other slots of its bus: single frames, broadcasts and
// connection-mode transfers of up to 1785 bytes, each tagged and filled with bytes that the receiver can
// recompute from its header, so that every received message is checked byte for byte. The virtual driver
// fails a share of the writes all the while.
//
// It checks what a sender and a receiver can see: every tagged message gets exactly one outcome within a
// bound (none: lost; two: duplicated), no message arrives corrupted, and the slot keeps making progress. Its
// figures go to a status file twice a second (written whole, then renamed), which the soak's controller
// reads to see progress, memory and violations; the controller kills processes with SIGKILL at random.
//
// With --threads N the process runs N slots as threads (the soak under the thread sanitizer): each thread now
// and then destroys its channels without releasing anything first and starts again, as a killed process
// would, and the process prints the figures itself and exits 1 on any violation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nembra.h"
#include "trelix_virtual_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kMagic0 = 0x5A;
constexpr std::uint8_t kMagic1 = 0xC3;
constexpr std::uint32_t kPgnDirect = 0xEF00;     // to one address: single frames and RTS/CTS
constexpr std::uint32_t kPgnBroadcast = 0xFF10;  // broadcasts
constexpr std::size_t kHeader = 10;              // magic (2), sender slot, channel, sequence (4), size (2)
constexpr std::int32_t kTransmitBufferOverflow = -13;  // the driver's status for a full transmit buffer
constexpr auto kOutcomeBound = 30s;   // a tagged message without an outcome after this is lost
constexpr int kMaxOpenTransfers = 3;  // per channel; more wait for outcomes first

std::uint8_t primary_address(int slot) {
    return static_cast<std::uint8_t>(0x20 + slot);
}
std::uint8_t secondary_address(int slot) {
    return static_cast<std::uint8_t>(0x40 + slot);
}

// The message bytes after the header: a xorshift stream seeded by sender, channel and sequence.
void fill_body(std::uint8_t* body, std::size_t size, std::uint32_t seed) {
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body[i] = static_cast<std::uint8_t>(state);
    }
}

std::uint32_t seed_of(int slot, int channel, std::uint32_t sequence) {
    return (static_cast<std::uint32_t>(slot) << 24) ^ (static_cast<std::uint32_t>(channel) << 20) ^ sequence;
}

// A message of `size` bytes (at least 8). Single frames carry magic, sender, channel and a 32-bit sequence
// and a check byte; longer ones the full header and the body.
std::vector<std::uint8_t> make_message(int slot, int channel, std::uint32_t sequence, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    data[0] = kMagic0;
    data[1] = kMagic1;
    data[2] = static_cast<std::uint8_t>(slot);
    data[3] = static_cast<std::uint8_t>(channel);
    if (size <= 8) {
        // Single frames: the low 24 bits of the sequence and a check byte.
        data[4] = static_cast<std::uint8_t>(sequence);
        data[5] = static_cast<std::uint8_t>(sequence >> 8);
        data[6] = static_cast<std::uint8_t>(sequence >> 16);
        data[7] = static_cast<std::uint8_t>(data[2] * 31 + data[3] * 7 + data[4] + data[5] + data[6]);
        return data;
    }
    std::memcpy(&data[4], &sequence, 4);
    data[8] = static_cast<std::uint8_t>(size);
    data[9] = static_cast<std::uint8_t>(size >> 8);
    fill_body(data.data() + kHeader, size - kHeader, seed_of(slot, channel, sequence));
    return data;
}

// Whether received bytes are a soak message as its sender made it; nullopt for foreign traffic.
std::optional<bool> check_message(const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || data[0] != kMagic0 || data[1] != kMagic1) return std::nullopt;
    std::uint32_t sequence;
    if (length == 8) {
        sequence = data[4] | (data[5] << 8) | (static_cast<std::uint32_t>(data[6]) << 16);
        return make_message(data[2], data[3], sequence, 8) == std::vector(data, data + length);
    }
    std::memcpy(&sequence, data + 4, 4);
    if (length < kHeader) return false;
    const std::size_t size = data[8] | (data[9] << 8);
    if (size != length) return false;
    return make_message(data[2], data[3], sequence, size) == std::vector(data, data + length);
}

struct Figures {
    std::atomic<std::uint64_t> singles{0}, broadcasts{0}, transfers{0};  // accepted for sending
    std::atomic<std::uint64_t> acked{0}, failed{0}, refused{0};
    std::atomic<std::uint64_t> received{0}, received_tp{0}, rx_errors{0};
    std::atomic<std::uint64_t> claims{0}, claimed{0}, lost_addresses{0}, releases{0}, claim_refusals{0};
    std::atomic<std::uint64_t> restarts{0};
    // Violations.
    std::atomic<std::uint64_t> corrupted{0}, lost{0}, duplicated{0}, stalls{0};
    std::atomic<std::uint64_t> progress{0};  // every outcome, delivery and claim result

    std::uint64_t violations() const { return corrupted + lost + duplicated + stalls; }
};

struct Pending {
    Clock::time_point sent;
};

// One J1939 channel of a slot and what it has in flight.
struct Channel {
    int slot = 0;
    int index = 0;
    std::uint32_t handle = 0;
    std::uint8_t address = 0;
    std::uint64_t name = 0;
    std::atomic<bool> held{false};
    bool claiming = false;
    std::uint32_t next_tag = 1;
    std::uint32_t sequence = 0;
    Figures* figures = nullptr;
    std::mutex mutex;
    std::map<std::uint32_t, Pending> pending;  // by tag
    int open_transfers = 0;
    std::map<std::uint32_t, bool> is_transfer;  // by tag
};

void on_rx(std::uint32_t, void* context, j1939_id, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* channel = static_cast<Channel*>(context);
    Figures& figures = *channel->figures;
    if (error != 0) {
        ++figures.rx_errors;
        return;
    }
    const auto whole = check_message(data, length);
    if (!whole) return;
    if (!*whole) {
        if (++figures.corrupted <= 5)
            std::fprintf(stderr, "slot %d: corrupted message of %u bytes\n", channel->slot, length);
        return;
    }
    ++figures.received;
    if (length > 8) ++figures.received_tp;
    ++figures.progress;
}

void on_tx(std::uint32_t, void* context, std::uint32_t tag, j1939_id, std::uint64_t, std::uint32_t error) {
    auto* channel = static_cast<Channel*>(context);
    Figures& figures = *channel->figures;
    std::lock_guard lock(channel->mutex);
    if (channel->pending.erase(tag) == 0) {
        if (++figures.duplicated <= 5)
            std::fprintf(stderr, "slot %d: an outcome for tag %u, which has none open\n", channel->slot, tag);
        return;
    }
    if (channel->is_transfer[tag]) --channel->open_transfers;
    channel->is_transfer.erase(tag);
    ++(error == 0 ? figures.acked : figures.failed);
    ++figures.progress;
}

void on_address(std::uint32_t, void* context, std::uint8_t, std::uint8_t claimed) {
    auto* channel = static_cast<Channel*>(context);
    Figures& figures = *channel->figures;
    channel->held = claimed != 0;
    ++(claimed ? figures.claimed : figures.lost_addresses);
    ++figures.progress;
}

class Slot {
  public:
    Slot(int slot, std::vector<int> peers, Figures& figures, std::uint32_t seed)
        : slot_(slot), peers_(std::move(peers)), figures_(figures), random_(seed) {
        for (int i = 0; i < 2; ++i) {
            channels_[i].slot = slot;
            channels_[i].index = i;
            channels_[i].address = i == 0 ? primary_address(slot) : secondary_address(slot);
            channels_[i].name =
                0x00A0000000000000ull + static_cast<std::uint64_t>(slot) * 2 + static_cast<std::uint64_t>(i);
            channels_[i].figures = &figures;
        }
    }

    bool open() {
        for (auto& channel : channels_) {
            // Channel i on CAN channel i of the one virtual bus: a frame goes out only when a handle of
            // another CAN channel acknowledges it. Bit rate 0: many handles share a CAN channel, and only one
            // could hold the right to set it.
            const auto created = j1939_create_channel(channel.index, 1, 0);
            if (created.status != J1939_OK) {
                std::fprintf(stderr, "slot %d: create failed %d\n", slot_, created.status);
                return false;
            }
            channel.handle = created.handle;
            j1939_register_callbacks(channel.handle, &channel, on_rx, on_tx, on_address);
            if (j1939_open_channel(channel.handle) != J1939_OK) {
                std::fprintf(stderr, "slot %d: open failed\n", slot_);
                return false;
            }
        }
        return true;
    }

    // Destroys both channels; with `release` first withdrawing the claims. Outcomes still open are dropped
    // with the channel.
    void close(bool release) {
        for (auto& channel : channels_) {
            if (channel.handle == 0) continue;
            if (release && channel.claiming) j1939_remove_address_claim(channel.handle, channel.address);
            j1939_destroy_channel(channel.handle);
            channel.handle = 0;
            channel.held = false;
            channel.claiming = false;
            std::lock_guard lock(channel.mutex);
            channel.pending.clear();
            channel.is_transfer.clear();
            channel.open_transfers = 0;
        }
    }

    // One round of work: claims and releases when due, one message per held channel, the lost check.
    void step(Clock::time_point now) {
        for (auto& channel : channels_) {
            manage_claim(channel, now);
            if (channel.held) send(channel);
            check_lost(channel, now);
        }
    }

  private:
    void manage_claim(Channel& channel, Clock::time_point now) {
        auto& due = next_claim_change_[channel.index];
        if (now < due) return;
        const int hold_ms = channel.index == 0 ? pick(10000, 25000) : pick(2000, 6000);
        if (!channel.claiming) {
            ++figures_.claims;
            if (j1939_claim_address(channel.handle, channel.address, channel.name) == J1939_OK) {
                channel.claiming = true;
                due = now + std::chrono::milliseconds(hold_ms);
            } else {
                ++figures_.claim_refusals;  // the table is full, or the claim is refused for now
                due = now + 500ms;
            }
        } else {
            if (j1939_remove_address_claim(channel.handle, channel.address) == J1939_OK) ++figures_.releases;
            channel.claiming = false;
            channel.held = false;
            due = now + std::chrono::milliseconds(channel.index == 0 ? pick(200, 1000) : pick(2000, 5000));
        }
    }

    void send(Channel& channel) {
        const int kind = pick(0, 9);
        std::size_t size = 8;
        std::uint8_t destination = 0;
        std::uint32_t pgn = kPgnDirect;
        if (kind < 4) {
            destination = peer_address();
        } else {
            {
                std::lock_guard lock(channel.mutex);
                if (channel.open_transfers >= kMaxOpenTransfers) return;
            }
            size = pick(0, 4) == 0 ? 1785 : static_cast<std::size_t>(pick(static_cast<int>(kHeader), 1785));
            if (kind < 6) {
                destination = 255;
                pgn = kPgnBroadcast;
            } else {
                destination = peer_address();
            }
        }
        if (destination == 0) return;
        const std::uint32_t sequence = ++channel.sequence;
        const auto data = make_message(slot_, channel.index, sequence, size);
        const std::uint32_t tag = channel.next_tag++;
        if (channel.next_tag == 0) channel.next_tag = 1;
        j1939_message message{};
        message.id.pgn = pgn;
        message.id.priority = 6;
        message.id.source = channel.address;
        message.id.destination = destination;
        message.data = data.data();
        message.length = static_cast<std::uint32_t>(data.size());
        message.tx_tag = tag;
        {
            // Registered before the write: the outcome may come before it returns.
            std::lock_guard lock(channel.mutex);
            channel.pending[tag] = Pending{Clock::now()};
            channel.is_transfer[tag] = size > 8;
            if (size > 8) ++channel.open_transfers;
        }
        const std::int32_t status = j1939_write(channel.handle, message);
        // A refused frame of up to 8 bytes also gets its transmit error; nothing else refused comes back.
        if (status == J1939_OK || (status == J1939_ERR_FAILED && size <= 8)) {
            if (status == J1939_OK)
                ++(size <= 8            ? figures_.singles
                   : destination == 255 ? figures_.broadcasts
                                        : figures_.transfers);
            if (status != J1939_OK) ++figures_.refused;
            return;
        }
        ++figures_.refused;
        std::lock_guard lock(channel.mutex);
        if (channel.pending.erase(tag) == 1 && channel.is_transfer[tag]) --channel.open_transfers;
        channel.is_transfer.erase(tag);
    }

    void check_lost(Channel& channel, Clock::time_point now) {
        std::lock_guard lock(channel.mutex);
        for (auto it = channel.pending.begin(); it != channel.pending.end();) {
            if (now - it->second.sent < kOutcomeBound) {
                ++it;
                continue;
            }
            if (++figures_.lost <= 5)
                std::fprintf(stderr, "slot %d channel %d: tag %u got no outcome in %lld s\n", slot_,
                             channel.index, it->first, static_cast<long long>(kOutcomeBound.count()));
            if (channel.is_transfer[it->first]) --channel.open_transfers;
            channel.is_transfer.erase(it->first);
            it = channel.pending.erase(it);
        }
    }

    std::uint8_t peer_address() {
        if (peers_.empty()) return 0;
        const int peer = peers_[static_cast<std::size_t>(pick(0, static_cast<int>(peers_.size()) - 1))];
        return pick(0, 1) == 0 ? primary_address(peer) : secondary_address(peer);
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    int slot_;
    std::vector<int> peers_;
    Figures& figures_;
    std::mt19937 random_;
    Channel channels_[2];
    Clock::time_point next_claim_change_[2]{};
};

// A share of the writes fails: a fresh set of rules each second makes three of the next few hundred writes
// of each kind return "transmit buffer overflow" (often enough that many transfers meet one).
bool g_faults = true;

void inject_faults(std::mt19937& random) {
    if (!g_faults) return;
    std::string rules;
    for (const char* function : {"canWrite", "canWriteWait"}) {
        int call = 0;
        for (int n = 0; n < 3; ++n) {
            call += std::uniform_int_distribution<int>(10, 150)(random);
            if (!rules.empty()) rules += ',';
            rules += std::string(function) + ":" + std::to_string(call) + ":" +
                     std::to_string(kTransmitBufferOverflow);
        }
    }
    trelixVirtualSetFaults(rules.c_str());
}

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void write_status(const std::string& path, int slot, const Figures& f, bool done) {
    if (path.empty()) return;
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return;
    std::fprintf(
        file,
        "slot=%d pid=%d bits=%zu rss_kb=%ld done=%d progress=%llu singles=%llu broadcasts=%llu "
        "transfers=%llu acked=%llu failed=%llu refused=%llu received=%llu received_tp=%llu rx_errors=%llu "
        "claims=%llu claimed=%llu lost_addresses=%llu releases=%llu claim_refusals=%llu corrupted=%llu "
        "lost=%llu duplicated=%llu stalls=%llu\n",
        slot, static_cast<int>(getpid()), sizeof(void*) * 8, rss_kb(), done ? 1 : 0,
        static_cast<unsigned long long>(f.progress.load()), static_cast<unsigned long long>(f.singles.load()),
        static_cast<unsigned long long>(f.broadcasts.load()),
        static_cast<unsigned long long>(f.transfers.load()), static_cast<unsigned long long>(f.acked.load()),
        static_cast<unsigned long long>(f.failed.load()), static_cast<unsigned long long>(f.refused.load()),
        static_cast<unsigned long long>(f.received.load()),
        static_cast<unsigned long long>(f.received_tp.load()),
        static_cast<unsigned long long>(f.rx_errors.load()), static_cast<unsigned long long>(f.claims.load()),
        static_cast<unsigned long long>(f.claimed.load()),
        static_cast<unsigned long long>(f.lost_addresses.load()),
        static_cast<unsigned long long>(f.releases.load()),
        static_cast<unsigned long long>(f.claim_refusals.load()),
        static_cast<unsigned long long>(f.corrupted.load()), static_cast<unsigned long long>(f.lost.load()),
        static_cast<unsigned long long>(f.duplicated.load()),
        static_cast<unsigned long long>(f.stalls.load()));
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start) values.push_back(std::atoi(text.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return values;
}

// One process, one slot, until the time is up (or the controller kills it).
int run_process(int slot, std::vector<int> peers, double seconds, const std::string& status) {
    Figures figures;
    if (j1939_configure_shared_address_table() != J1939_OK) {
        std::fprintf(stderr, "slot %d: no shared table\n", slot);
        return 2;
    }
    std::mt19937 random(static_cast<std::uint32_t>(getpid()));
    Slot worker(slot, std::move(peers), figures, random());
    if (!worker.open()) return 2;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_status = start;
    auto next_faults = start;
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= next_faults) {
            inject_faults(random);
            next_faults = now + 1s;
        }
        worker.step(now);
        if (now >= next_status) {
            write_status(status, slot, figures, false);
            next_status = now + 500ms;
        }
        std::this_thread::sleep_for(20ms);
    }
    trelixVirtualSetFaults("");
    // Outcomes of what is in flight come within the bound; wait for them before the final figures.
    std::this_thread::sleep_for(3s);
    worker.step(Clock::now());
    worker.close(true);
    write_status(status, slot, figures, true);
    return figures.violations() == 0 ? 0 : 1;
}

// Several slots as threads of one process; each restarts its channels without releasing now and then.
int run_threads(int count, double seconds) {
    const std::string name = "nembra_soak_" + std::to_string(getpid());
    setenv("NEMBRA_SHARED_TABLE", name.c_str(), 0);
    setenv("TRELIX_VIRTUAL_NAMESPACE", name.c_str(), 0);
    if (j1939_configure_shared_address_table() != J1939_OK) return 2;
    Figures figures;
    std::atomic<int> failures{0};
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int slot = 0; slot < count; ++slot) {
        threads.emplace_back([&, slot] {
            std::vector<int> peers;
            for (int other = 0; other < count; ++other)
                if (other != slot) peers.push_back(other);
            std::mt19937 random(static_cast<std::uint32_t>(slot * 7919 + 1));
            auto run_until = Clock::now();
            while (Clock::now() < end) {
                Slot worker(slot, peers, figures, random());
                if (!worker.open()) {
                    ++failures;
                    return;
                }
                // Slots 0 and 1 live throughout; the others end abruptly after a few seconds.
                run_until = slot < 2 ? end
                                     : std::min(end, Clock::now() + std::chrono::milliseconds(
                                                                        std::uniform_int_distribution<int>(
                                                                            2000, 6000)(random)));
                while (Clock::now() < run_until) {
                    worker.step(Clock::now());
                    std::this_thread::sleep_for(20ms);
                }
                worker.close(false);
                ++figures.restarts;
            }
        });
    }
    std::mt19937 random(1);
    std::uint64_t last_progress = 0;
    auto last_change = Clock::now();
    while (Clock::now() < end) {
        inject_faults(random);
        std::this_thread::sleep_for(1s);
        if (figures.progress != last_progress) {
            last_progress = figures.progress;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > 20s) {
            ++figures.stalls;
            last_change = Clock::now();
        }
    }
    for (auto& thread : threads) thread.join();
    trelixVirtualSetFaults("");
    std::printf(
        "soak (threads): %d slots, %.0f s: %llu restarts, %llu claims (%llu claimed, %llu refused), "
        "%llu single frames, %llu broadcasts, %llu transfers sent; %llu acknowledged, %llu failed; %llu "
        "received (%llu multi-frame); violations: %llu corrupted, %llu lost, %llu duplicated, %llu stalls\n",
        count, seconds, static_cast<unsigned long long>(figures.restarts.load()),
        static_cast<unsigned long long>(figures.claims.load()),
        static_cast<unsigned long long>(figures.claimed.load()),
        static_cast<unsigned long long>(figures.claim_refusals.load()),
        static_cast<unsigned long long>(figures.singles.load()),
        static_cast<unsigned long long>(figures.broadcasts.load()),
        static_cast<unsigned long long>(figures.transfers.load()),
        static_cast<unsigned long long>(figures.acked.load()),
        static_cast<unsigned long long>(figures.failed.load()),
        static_cast<unsigned long long>(figures.received.load()),
        static_cast<unsigned long long>(figures.received_tp.load()),
        static_cast<unsigned long long>(figures.corrupted.load()),
        static_cast<unsigned long long>(figures.lost.load()),
        static_cast<unsigned long long>(figures.duplicated.load()),
        static_cast<unsigned long long>(figures.stalls.load()));
    // Nothing happening at all is a failure too: the soak must have moved messages.
    const bool moved = figures.acked > 0 && figures.received_tp > 0 && figures.claimed > 0;
    if (!moved) std::printf("soak (threads): no traffic went through\n");
    return failures == 0 && figures.violations() == 0 && moved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The library's log ("nembra.log" in the working folder), when asked for.
    if (std::getenv("NEMBRA_SOAK_LOG")) j1939_start_log();
    int slot = 0, threads = 0;
    double seconds = 10;
    std::string status;
    std::vector<int> peers;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--slot") {
            slot = std::atoi(value.c_str());
        } else if (option == "--peers") {
            peers = parse_list(value);
        } else if (option == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (option == "--status") {
            status = value;
        } else if (option == "--faults") {
            g_faults = value != "0";
        } else if (option == "--threads") {
            threads = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (threads > 0) return run_threads(threads, seconds);
    return run_process(slot, std::move(peers), seconds, status);
}
