// Processes that share one CAN channel of the virtual bus and the address table: a nembra channel with
// callbacks that record what arrives, and a baton of files through which a test and its child processes
// take turns.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nembra.h"
#include "process_env.h"
#include "raw_node.h"

namespace nembra::test {

inline constexpr const char* kBatonVariable = "NEMBRA_TEST_BATON";
inline constexpr auto kBatonPatience = std::chrono::seconds(60);

// Named signals between processes: files in a folder of the test's own, each written whole and then
// renamed, so that a waiter never reads half of one.
class Baton {
  public:
    explicit Baton(std::string folder) : folder_(std::move(folder)) {}

    void signal(const std::string& name, const std::string& text = "") const {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path + ".tmp") << text;
        std::filesystem::rename(path + ".tmp", path);
    }
    // The text of signal `name` once it was given; none after kBatonPatience.
    std::optional<std::string> wait(const std::string& name) const {
        const std::string path = folder_ + "/" + name;
        const auto deadline = std::chrono::steady_clock::now() + kBatonPatience;
        while (!std::filesystem::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
};

// A fresh baton folder, removed with everything in it when the test ends.
class BatonFolder {
  public:
    explicit BatonFolder(const std::string& stem)
        : path_((std::filesystem::temp_directory_path() / (stem + ".baton")).string()) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~BatonFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A nembra channel on a CAN channel, recording its address results and the messages and transmit outcomes
// it receives.
class SharingNode {
  public:
    struct Received {
        j1939_id id;
        Bytes data;
    };

    SharingNode(std::int32_t can_channel, std::int32_t bit_rate) {
        const j1939_create_result created = j1939_create_channel(can_channel, 1, bit_rate);
        EXPECT_EQ(created.status, J1939_OK);
        handle = created.handle;
        EXPECT_EQ(j1939_register_callbacks(handle, this, on_rx, on_tx, on_address), J1939_OK);
        EXPECT_EQ(j1939_open_channel(handle), J1939_OK);
    }
    ~SharingNode() { j1939_destroy_channel(handle); }
    SharingNode(const SharingNode&) = delete;
    SharingNode& operator=(const SharingNode&) = delete;

    // The result of the `count`-th address callback for `address` (1 claimed, 0 lost), waiting for it.
    std::optional<int> wait_address_result(std::uint8_t address, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        std::optional<int> result;
        changed_.wait_for(lock, kPatience, [&] {
            std::size_t seen = 0;
            for (const auto& [at, claimed] : address_calls_) {
                if (at == address && ++seen == count) {
                    result = claimed;
                    return true;
                }
            }
            return false;
        });
        return result;
    }
    // The first received message of PGN `pgn` and `length` bytes, waiting for it.
    std::optional<Received> wait_received(std::uint32_t pgn, std::size_t length) {
        std::unique_lock lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, kPatience, [&] {
            for (const Received& message : received_) {
                if (message.id.pgn == pgn && message.data.size() == length) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The outcome of the write tagged `tag` (0 sent, 1 failed), waiting for it.
    std::optional<std::uint32_t> wait_tx(std::uint32_t tag) {
        std::unique_lock lock(mutex_);
        std::optional<std::uint32_t> outcome;
        changed_.wait_for(lock, kPatience, [&] {
            for (const auto& [done, error] : tx_outcomes_) {
                if (done == tag) outcome = error;
            }
            return outcome.has_value();
        });
        return outcome;
    }

    // Writes `length` bytes of a PGN 0xEF00 message from `source` to `destination`.
    std::int32_t write(std::uint8_t source, std::uint8_t destination, std::size_t length,
                       std::uint32_t tx_tag = 0) {
        const Bytes data = pattern(length);
        j1939_message message{};
        message.id.pgn = 0xEF00;
        message.id.priority = 6;
        message.id.source = source;
        message.id.destination = destination;
        message.data = data.data();
        message.length = static_cast<std::uint32_t>(data.size());
        message.tx_tag = tx_tag;
        return j1939_write(handle, message);
    }

    static Bytes pattern(std::size_t length) {
        Bytes bytes(length);
        for (std::size_t n = 0; n < length; ++n) bytes[n] = static_cast<std::uint8_t>(n * 7 + 1);
        return bytes;
    }

    std::uint32_t handle = 0;

  private:
    static void on_address(uint32_t, void* context, uint8_t address, uint8_t claimed) {
        auto* self = static_cast<SharingNode*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->address_calls_.emplace_back(address, claimed);
        }
        self->changed_.notify_all();
    }
    static void on_rx(uint32_t, void* context, j1939_id id, uint64_t, const uint8_t* data, uint32_t length,
                      uint32_t error) {
        if (error) return;
        auto* self = static_cast<SharingNode*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(Received{id, data ? Bytes(data, data + length) : Bytes()});
        }
        self->changed_.notify_all();
    }
    static void on_tx(uint32_t, void* context, uint32_t tag, j1939_id, uint64_t, uint32_t error) {
        auto* self = static_cast<SharingNode*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->tx_outcomes_.emplace_back(tag, error);
        }
        self->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint8_t, int>> address_calls_;
    std::vector<Received> received_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tx_outcomes_;
};

}  // namespace nembra::test
