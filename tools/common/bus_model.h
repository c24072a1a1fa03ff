// What nembra-top knows of the bus, built from the frames it sees and kept apart from any drawing: the
// nodes with their claims and frame rates, the parameter groups with their rates and last data, the bus
// load, the transport-protocol transfers under way and the last ones that ended, and the active trouble
// codes per node. Times are microseconds of one clock the caller keeps; rates and the load cover the last
// second before the snapshot's time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "j1939_decode.h"
#include "tp_monitor.h"

namespace nembra::tools {

// Events per second over the last second, counted in ten slots of 100 ms.
class RateCounter {
  public:
    void add(std::int64_t time_us, std::uint64_t amount = 1);
    // The sum over the second that ends at `now_us`.
    std::uint64_t last_second(std::int64_t now_us) const;

  private:
    static constexpr std::int64_t kSlotUs = 100000;
    std::array<std::uint64_t, 10> counts_{};
    std::array<std::int64_t, 10> slot_of_{};  // which 100 ms slot each count belongs to
};

enum class NodeState { Seen, Claimed, Lost, CannotClaim };
const char* node_state_text(NodeState state);

struct NodeRow {
    std::int32_t can_channel = 0;
    std::optional<std::uint8_t> address;  // none for a NAME that has no address (lost, cannot claim)
    std::optional<std::uint64_t> name;
    NodeState state = NodeState::Seen;
    std::optional<std::uint8_t> lost_address;  // the address a Lost node held
    std::int64_t first_seen_us = 0;
    std::int64_t last_seen_us = 0;
    std::uint64_t frames = 0;
    std::uint64_t frames_per_second = 0;
};

struct PgnRow {
    std::int32_t can_channel = 0;
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 255;  // of the last message
    std::uint64_t messages = 0;
    std::uint64_t per_second = 0;
    std::int64_t last_seen_us = 0;
    std::vector<std::uint8_t> last_data;
    const char* transport = "";  // of the last message: "", "BAM" or "RTS/CTS"
    std::string decoded;         // the last data decoded, in one line; "" when unknown
};

struct LoadRow {
    std::int32_t can_channel = 0;
    std::int32_t bit_rate = 0;
    std::uint64_t bits_last_second = 0;
    std::uint64_t frames_last_second = 0;
    double percent = 0;  // of the bit rate
    // The bus's own figure, from a driver that keeps one (the virtual bus in timing mode); the model
    // leaves it empty and the program fills it in.
    std::optional<double> driver_percent;
};

struct TransferRow {
    std::int32_t can_channel = 0;
    TpProgress progress;
};

struct EndedTransferRow {
    std::int32_t can_channel = 0;
    bool broadcast = false;
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 255;
    std::size_t bytes = 0;
    bool complete = false;
    std::string reason;  // why it was aborted
    std::int64_t ended_us = 0;
};

struct DtcRow {
    std::int32_t can_channel = 0;
    std::uint8_t source = 0;
    std::int64_t received_us = 0;
    DiagnosticMessage message;
};

struct BusSnapshot {
    std::int64_t now_us = 0;
    std::vector<LoadRow> loads;
    std::vector<NodeRow> nodes;  // by channel, then addressed nodes by address, then the others by NAME
    std::vector<PgnRow> pgns;    // by channel, PGN and source
    std::vector<TransferRow> transfers;
    std::vector<EndedTransferRow> ended;  // the newest first
    std::vector<DtcRow> dtcs;             // nodes whose last DM1 holds codes, by channel and source
};

class BusModel {
  public:
    // How many ended transfers are kept; and how long a transfer may go without a frame.
    static constexpr std::size_t kEndedKept = 6;
    static constexpr std::int64_t kTransferIdleUs = tools::kTransferIdleUs;
    // A holder that sent nothing for this long no longer defends its address.
    static constexpr std::int64_t kHolderGoneUs = 3000000;

    // Starts watching a CAN channel at `bit_rate` bit/s (0: unknown; its load is then not computed).
    void add_channel(std::int32_t can_channel, std::int32_t bit_rate);

    // One CAN frame of a channel: its identifier's fields and data, at `time_us`.
    void on_frame(std::int32_t can_channel, std::uint8_t priority, std::uint32_t pgn, std::uint8_t source,
                  std::uint8_t destination, std::span<const std::uint8_t> data, std::int64_t time_us);

    BusSnapshot snapshot(std::int64_t now_us);

  private:
    struct Node {
        NodeRow row;
        RateCounter rate;
        std::int64_t previous_seen_us = 0;  // the frame from the address before the last one
    };
    struct Pgn {
        PgnRow row;
        RateCounter rate;
    };
    struct Channel {
        std::int32_t bit_rate = 0;
        RateCounter bits;
        RateCounter frames;
        TpMonitor monitor;
        std::map<std::uint8_t, Node> by_address;
        std::map<std::uint64_t, Node> without_address;               // by NAME
        std::map<std::pair<std::uint32_t, std::uint8_t>, Pgn> pgns;  // by PGN and source
        std::map<std::uint8_t, DtcRow> dtcs;
    };

    void on_message(std::int32_t can_channel, Channel& channel, std::uint32_t pgn, std::uint8_t source,
                    std::uint8_t destination, std::span<const std::uint8_t> data, const char* transport,
                    std::int64_t time_us);
    void on_claim(std::int32_t can_channel, Channel& channel, std::uint8_t source, std::uint64_t name,
                  std::int64_t time_us);
    void on_ended(std::int32_t can_channel, Channel& channel, const TpTransfer& transfer,
                  std::int64_t time_us);

    std::map<std::int32_t, Channel> channels_;
    std::deque<EndedTransferRow> ended_;
};

}  // namespace nembra::tools
