// Passive reassembly of transport-protocol transfers between any two nodes, for a program that only
// watches the bus: it follows BAM and RTS/CTS sessions from their TP.CM and TP.DT frames, answers nothing,
// and hands back each message once its transfer ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nembra::tools {

// A transfer that saw no frame for this long has ended: both sides have given up on it by their timeouts
// (the longest of which, T2 and T3, is 1.25 s by default).
inline constexpr std::int64_t kTransferIdleUs = 2000000;

// A TP.CM or TP.DT frame as seen on the bus.
struct TpFrame {
    std::uint32_t pgn = 0;  // 0xEC00 or 0xEB00
    std::uint8_t priority = 7;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::span<const std::uint8_t> data;
    std::int64_t time_us = 0;  // when it arrived, in any time base the caller keeps (for expire())
};

struct TpTransfer {
    enum class End {
        Complete,  // every packet seen (BAM) or acknowledged by the receiver (RTS/CTS)
        Aborted,   // a connection abort, or a new announcement replaced an unfinished transfer
    };
    End end = End::Complete;
    bool broadcast = false;
    std::uint32_t pgn = 0;
    std::uint8_t priority = 7;
    std::uint8_t source = 0;
    std::uint8_t destination = 255;
    std::vector<std::uint8_t> data;  // the message (Complete); what was received so far (Aborted)
    std::string reason;              // Aborted: why
};

// A transfer under way: how far it got.
struct TpProgress {
    bool broadcast = false;
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 255;
    std::size_t size = 0;  // bytes announced
    std::size_t packets_seen = 0;
    std::size_t total_packets = 0;
};

class TpMonitor {
  public:
    // Takes one frame; returns the transfers it ended (at most two: a replaced one and a finished one).
    std::vector<TpTransfer> handle(const TpFrame& frame);

    // The transfers under way, ordered by originator and destination.
    std::vector<TpProgress> in_progress() const;
    // Ends, as aborted, the transfers that saw no frame since `idle_us` before `now_us` (the times of
    // TpFrame::time_us): a sender or receiver that went silent ends its transfer by its timeout too.
    std::vector<TpTransfer> expire(std::int64_t now_us, std::int64_t idle_us);

  private:
    struct Session {
        TpTransfer transfer;
        std::uint8_t total_packets = 0;
        std::vector<bool> seen;  // per packet
        std::size_t seen_count = 0;
        std::int64_t last_us = 0;  // time of the last frame of the transfer
    };
    // Keyed by (originator, destination); the destination of a BAM is 255.
    using Key = std::pair<std::uint8_t, std::uint8_t>;

    void start(const Key& key, Session session, std::vector<TpTransfer>& ended);
    std::optional<TpTransfer> finish(const Key& key, TpTransfer::End end, std::string reason);

    std::map<Key, Session> sessions_;
};

}  // namespace nembra::tools
