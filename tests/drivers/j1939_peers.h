// The nodes of the tests of nembra against the kernel's J1939 stack on vcan0: a J1939 socket of the kernel,
// and a nembra channel on the SocketCAN driver that records what its callbacks get.
#pragma once

#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/j1939.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nembra.h"

namespace nembra::interop {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kInterface = "vcan0";
inline constexpr std::int32_t kChannel = 0;
inline constexpr auto kPatience = 10s;
inline constexpr std::uint32_t kPgnRequest = 0x0EA00;
inline constexpr std::uint32_t kPgnAddressClaimed = 0x0EE00;
inline constexpr std::uint8_t kNullAddress = 0xFE;
// The longest message the tests take from a kernel socket.
inline constexpr std::size_t kLargestKernelMessage = 131072;

// How long closing a kernel socket may wait for the socket's transfers to end: far longer than any of the
// transport protocol's timeouts and than the longest transfer of the tests.
inline constexpr auto kCloseBound = 60s;

// Closes a J1939 socket of the kernel. The kernel's close waits, without limit and until a signal comes,
// for the transfers the socket sent to end; one the kernel never ends would hang the test program there.
// The close therefore runs on a thread of its own: when it has not returned within `bound`, the test fails
// and signals interrupt that thread's wait, after which the kernel drops the transfer and the close ends.
inline void close_kernel_socket(int fd, std::chrono::milliseconds bound = kCloseBound) {
    // A signal with a handler that does nothing: it only interrupts the wait.
    static const bool interrupt_ready = [] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        return sigaction(SIGUSR1, &action, nullptr) == 0;
    }();
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([fd, &closed] {
        close(fd);
        closed.set_value();
    });
    if (done.wait_for(bound) == std::future_status::timeout) {
        ADD_FAILURE() << "closing the kernel's J1939 socket waited " << bound.count()
                      << " ms for a transfer of it that the kernel did not end; interrupting the close";
        EXPECT_TRUE(interrupt_ready) << "no signal handler to interrupt the close with";
        // A signal that comes before the thread waits is lost: signal again until the close is done.
        while (interrupt_ready && done.wait_for(100ms) == std::future_status::timeout) {
            pthread_kill(closer.native_handle(), SIGUSR1);
        }
    }
    closer.join();
}

inline Bytes name_bytes(std::uint64_t name) {
    Bytes bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

// A J1939 socket of the kernel's stack on vcan0.
class KernelNode {
  public:
    struct Message {
        std::uint32_t pgn = 0;
        std::uint8_t source = 0;
        Bytes data;
    };

    // Bound to `address` (J1939_NO_ADDR: none) and, when not J1939_NO_NAME, to the NAME `name`.
    KernelNode(std::uint64_t name, std::uint8_t address) {
        fd_ = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_J1939);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        int on = 1;
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0) << std::strerror(errno);
        sockaddr_can local{};
        local.can_family = AF_CAN;
        local.can_ifindex = static_cast<int>(if_nametoindex(kInterface));
        local.can_addr.j1939.name = name;
        local.can_addr.j1939.addr = address;
        local.can_addr.j1939.pgn = J1939_NO_PGN;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~KernelNode() {
        if (fd_ >= 0) close_kernel_socket(fd_);
    }
    KernelNode(const KernelNode&) = delete;
    KernelNode& operator=(const KernelNode&) = delete;

    void send(std::uint32_t pgn, std::uint8_t destination, const Bytes& data) {
        sockaddr_can peer{};
        peer.can_family = AF_CAN;
        peer.can_addr.j1939.name = J1939_NO_NAME;
        peer.can_addr.j1939.addr = destination;
        peer.can_addr.j1939.pgn = pgn;
        ssize_t sent =
            sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        EXPECT_EQ(sent, static_cast<ssize_t>(data.size())) << std::strerror(errno);
    }

    // The next message of `pgn` from `source` that arrives before the deadline; others are skipped.
    std::optional<Message> receive(std::uint32_t pgn, std::uint8_t source,
                                   Clock::duration within = kPatience) {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
            Bytes buffer(kLargestKernelMessage);
            sockaddr_can peer{};
            socklen_t peer_size = sizeof peer;
            ssize_t size = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&peer), &peer_size);
            if (size < 0) continue;
            if (peer.can_addr.j1939.pgn != pgn || peer.can_addr.j1939.addr != source) continue;
            buffer.resize(static_cast<std::size_t>(size));
            return Message{pgn, source, buffer};
        }
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

// A nembra channel on vcan0 with callbacks that record address results, received messages and transmit
// outcomes.
class NembraNode {
  public:
    struct Received {
        std::uint32_t pgn;
        std::uint8_t source;
        std::uint8_t destination;
        Bytes data;
    };

    NembraNode() {
        const j1939_create_result created = j1939_create_channel(kChannel, 1, 250000);
        EXPECT_EQ(created.status, J1939_OK);
        handle_ = created.handle;
        EXPECT_EQ(j1939_register_callbacks(handle_, this, on_rx, on_tx, on_address), J1939_OK);
        EXPECT_EQ(j1939_open_channel(handle_), J1939_OK);
    }
    ~NembraNode() { j1939_destroy_channel(handle_); }
    NembraNode(const NembraNode&) = delete;
    NembraNode& operator=(const NembraNode&) = delete;

    std::uint32_t handle() const { return handle_; }

    // Claims and waits for the result; true when claimed.
    bool claim(std::uint8_t address, std::uint64_t name) {
        EXPECT_EQ(j1939_claim_address(handle_, address, name), J1939_OK);
        auto result = next_address_result(kPatience);
        return result && result->first == address && result->second == 1;
    }
    std::optional<std::pair<std::uint8_t, std::uint8_t>> next_address_result(Clock::duration within) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return !results_.empty(); })) return std::nullopt;
        auto result = results_.front();
        results_.erase(results_.begin());
        return result;
    }

    // The next received message of `pgn`, skipping others.
    std::optional<Received> next_message(std::uint32_t pgn, Clock::duration within = kPatience) {
        std::unique_lock lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, within, [&] {
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if (it->pgn == pgn) {
                    found = std::move(*it);
                    received_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits for a receive error (a failed multi-frame reception, for one); true when one came in time.
    bool next_receive_error(Clock::duration within = kPatience) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return receive_errors_ > 0; })) return false;
        --receive_errors_;
        return true;
    }

    // The outcome of the write with `tx_tag`: 0 sent, 1 failed; nothing when none came in time.
    std::optional<std::uint32_t> tx_outcome(std::uint32_t tx_tag, Clock::duration within = kPatience) {
        std::unique_lock lock(mutex_);
        std::optional<std::uint32_t> found;
        changed_.wait_for(lock, within, [&] {
            for (const auto& [tag, error] : outcomes_) {
                if (tag == tx_tag) found = error;
            }
            return found.has_value();
        });
        return found;
    }

    std::int32_t write(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, const Bytes& data,
                       std::uint32_t tx_tag) {
        j1939_message message{};
        message.id.priority = 6;
        message.id.pgn = pgn;
        message.id.source = source;
        message.id.destination = destination;
        message.data = data.data();
        message.length = static_cast<std::uint32_t>(data.size());
        message.tx_tag = tx_tag;
        return j1939_write(handle_, message);
    }

  private:
    static void on_rx(std::uint32_t, void* context, j1939_id id, std::uint64_t, const std::uint8_t* data,
                      std::uint32_t length, std::uint32_t error) {
        auto* self = static_cast<NembraNode*>(context);
        std::lock_guard lock(self->mutex_);
        if (error != 0) {
            ++self->receive_errors_;
            self->changed_.notify_all();
            return;
        }
        self->received_.push_back(Received{id.pgn, id.source, id.destination, Bytes(data, data + length)});
        self->changed_.notify_all();
    }
    static void on_tx(std::uint32_t, void* context, std::uint32_t tx_tag, j1939_id, std::uint64_t,
                      std::uint32_t error) {
        auto* self = static_cast<NembraNode*>(context);
        std::lock_guard lock(self->mutex_);
        self->outcomes_.emplace_back(tx_tag, error);
        self->changed_.notify_all();
    }
    static void on_address(std::uint32_t, void* context, std::uint8_t address, std::uint8_t claimed) {
        auto* self = static_cast<NembraNode*>(context);
        std::lock_guard lock(self->mutex_);
        self->results_.emplace_back(address, claimed);
        self->changed_.notify_all();
    }

    std::uint32_t handle_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> results_;
    std::vector<Received> received_;
    std::size_t receive_errors_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outcomes_;
};

}  // namespace nembra::interop
