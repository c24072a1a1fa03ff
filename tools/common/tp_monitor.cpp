/*
 * Follows J1939 transport-protocol transfers passively, one Session per (originator, destination)
 * key in a sorted map. handle() opens a session on a valid RTS or BAM, fills its buffer from TP.DT
 * packets, and closes it on the last BAM packet, an EndOfMsgAck, an abort, or a new announcement
 * for the same pair; expire() closes sessions that went silent. Every close goes through finish(),
 * which removes the session and hands back a TpTransfer, trimmed to the bytes received in order
 * when aborted. start() keeps the number of sessions bounded.
 */
#include "tp_monitor.h"

#include <algorithm>

#include "tp/tp_frames.h"

namespace nembra::tools {
namespace {

// Transfers followed at once; beyond it the oldest-keyed one is given up. Bounds memory whatever the bus
// announces.
constexpr std::size_t kMaxSessions = 512;

}  // namespace

// Dispatches on the PGN: data packets fill a session, connection-management frames open, refresh
// or end one; other PGNs are ignored.
std::vector<TpTransfer> TpMonitor::handle(const TpFrame& frame) {
    std::vector<TpTransfer> ended;
    if (frame.pgn == kPgnTpDt) {
        const auto dt = parse_dt(frame.data);
        // A data packet is keyed by its own source and destination, which are the originator and
        // destination of the announcement.
        const auto found = sessions_.find({frame.source, frame.destination});
        // Packets of a transfer we did not see announced, or outside it, tell nothing.
        if (!dt || found == sessions_.end() || dt->sequence == 0 ||
            dt->sequence > found->second.total_packets) {
            return ended;
        }
        Session& session = found->second;
        session.last_us = frame.time_us;
        auto& data = session.transfer.data;
        // Packet n fills bytes from (n - 1) * kBytesPerPacket; with 7 bytes per packet, packet 3
        // of a 20-byte message starts at byte 14.
        const std::size_t start = static_cast<std::size_t>(dt->sequence - 1) * kBytesPerPacket;
        if (start >= data.size()) return ended;
        const std::size_t count =
            std::min({data.size() - start, dt->payload.size(), std::size_t{kBytesPerPacket}});
        std::copy_n(dt->payload.begin(), count, data.begin() + static_cast<std::ptrdiff_t>(start));
        // A repeated packet overwrites its bytes again but is counted once, so seen_count reaches
        // total_packets only when every packet arrived.
        if (!session.seen[dt->sequence - 1]) {
            session.seen[dt->sequence - 1] = true;
            ++session.seen_count;
        }
        // A broadcast ends with its last packet; a connection with the receiver's acknowledgement.
        if (session.transfer.broadcast && session.seen_count == session.total_packets) {
            // finish() erases the session, so `found` is not used after this.
            if (auto done = finish(found->first, TpTransfer::End::Complete, ""))
                ended.push_back(std::move(*done));
        }
        return ended;
    }
    if (frame.pgn != kPgnTpCm) return ended;
    const auto control = tp_cm_control(frame.data);
    if (!control) return ended;

    // Builds a fresh session with a zero-filled buffer of the announced size and one unseen flag
    // per packet.
    const auto announce = [&](bool broadcast, std::uint16_t size, std::uint8_t packets, std::uint32_t pgn) {
        // An announcement a receiver would refuse starts nothing.
        if (size < 9 || size > kMaxMessageSize || packets != total_packets(size)) return;
        // A BAM is keyed with the global address so its data packets, also sent to 255, find it.
        const std::uint8_t destination = broadcast ? kGlobalAddress : frame.destination;
        Session session;
        session.transfer.broadcast = broadcast;
        session.transfer.pgn = tp_pgn(pgn);
        session.transfer.priority = frame.priority;
        session.transfer.source = frame.source;
        session.transfer.destination = destination;
        session.transfer.data.assign(size, 0);
        session.total_packets = packets;
        session.seen.assign(packets, false);
        session.last_us = frame.time_us;
        start({frame.source, destination}, std::move(session), ended);
    };

    switch (*control) {
        case kTpCmRts:
            // An RTS sent to the global address is no connection, so it is ignored.
            if (const auto rts = parse_rts(frame.data); rts && frame.destination != kGlobalAddress) {
                announce(false, rts->size, rts->total_packets, rts->pgn);
            }
            break;
        case kTpCmBam:
            // A BAM counts only when it is sent to the global address.
            if (const auto bam = parse_bam(frame.data); bam && frame.destination == kGlobalAddress) {
                announce(true, bam->size, bam->total_packets, bam->pgn);
            }
            break;
        case kTpCmEomAck: {
            // Sent by the receiver to the originator.
            const Key key{frame.destination, frame.source};
            const auto found = sessions_.find(key);
            if (!parse_eomack(frame.data) || found == sessions_.end() || found->second.transfer.broadcast)
                break;
            const Session& session = found->second;
            // Completion needs every packet seen, not just the acknowledgement; otherwise the
            // transfer is reported as aborted with the missing count, e.g. "acknowledged, but 2 of
            // 5 packets were not seen".
            if (session.seen_count == session.total_packets) {
                if (auto done = finish(key, TpTransfer::End::Complete, "")) ended.push_back(std::move(*done));
            } else {
                const std::string reason =
                    "acknowledged, but " + std::to_string(session.total_packets - session.seen_count) +
                    " of " + std::to_string(session.total_packets) + " packets were not seen";
                if (auto done = finish(key, TpTransfer::End::Aborted, reason))
                    ended.push_back(std::move(*done));
            }
            break;
        }
        case kTpCmAbort: {
            const auto abort = parse_abort(frame.data);
            if (!abort) break;
            // The role byte says which side sent it; without one, either side may have.
            std::vector<Key> keys;
            // From the originator, the session is keyed (source, destination); from the responder,
            // (destination, source). With no role both are tried.
            if (abort->role != kRoleResponder) keys.push_back({frame.source, frame.destination});
            if (abort->role != kRoleOriginator) keys.push_back({frame.destination, frame.source});
            for (const Key& key : keys) {
                const auto found = sessions_.find(key);
                if (found == sessions_.end() || found->second.transfer.broadcast) continue;
                const std::string reason = "abort reason " + std::to_string(abort->reason) + " from " +
                                           (key.first == frame.source ? "the sender" : "the receiver");
                if (auto done = finish(key, TpTransfer::End::Aborted, reason))
                    ended.push_back(std::move(*done));
                // Only the first matching session is ended, so one abort ends at most one
                // transfer.
                break;
            }
            break;
        }
        case kTpCmCts: {
            // The data packets carry their own sequence numbers; a CTS only shows the transfer is alive
            // (a receiver that holds it sends one now and then).
            const auto found = sessions_.find({frame.destination, frame.source});
            if (found != sessions_.end()) found->second.last_us = frame.time_us;
            break;
        }
        default:
            break;
    }
    return ended;
}

std::vector<TpProgress> TpMonitor::in_progress() const {
    std::vector<TpProgress> progress;
    // The map order by (originator, destination) gives the order of the result.
    for (const auto& [key, session] : sessions_) {
        const TpTransfer& transfer = session.transfer;
        progress.push_back({transfer.broadcast, transfer.pgn, transfer.source, transfer.destination,
                            transfer.data.size(), session.seen_count, session.total_packets});
    }
    return progress;
}

// Keys are gathered first because finish() erases from the map, which would break the loop over
// it.
std::vector<TpTransfer> TpMonitor::expire(std::int64_t now_us, std::int64_t idle_us) {
    std::vector<Key> idle;
    for (const auto& [key, session] : sessions_) {
        if (now_us - session.last_us > idle_us) idle.push_back(key);
    }
    std::vector<TpTransfer> ended;
    for (const Key& key : idle) {
        // The reason is built before finish() removes the session whose counts it reads; an
        // idle_us of 2000000 reads "no frame for 2000 ms (3 of 5 packets seen)".
        const std::string reason = "no frame for " + std::to_string(idle_us / 1000) + " ms (" +
                                   std::to_string(sessions_.at(key).seen_count) + " of " +
                                   std::to_string(sessions_.at(key).total_packets) + " packets seen)";
        if (auto done = finish(key, TpTransfer::End::Aborted, reason)) ended.push_back(std::move(*done));
    }
    return ended;
}

// An existing session for the key must be removed first, since emplace does not replace an entry
// already in the map.
void TpMonitor::start(const Key& key, Session session, std::vector<TpTransfer>& ended) {
    if (sessions_.count(key) != 0) {
        if (auto done = finish(key, TpTransfer::End::Aborted, "replaced by a new announcement")) {
            ended.push_back(std::move(*done));
        }
    } else if (sessions_.size() >= kMaxSessions) {
        // At the limit the session with the smallest key, the lowest originator address, is given
        // up to make room.
        if (auto done =
                finish(sessions_.begin()->first, TpTransfer::End::Aborted, "too many transfers at once")) {
            ended.push_back(std::move(*done));
        }
    }
    sessions_.emplace(key, std::move(session));
}

// Returns nothing for an unknown key; otherwise moves the session out before erasing it so its
// transfer can be returned.
std::optional<TpTransfer> TpMonitor::finish(const Key& key, TpTransfer::End end, std::string reason) {
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return std::nullopt;
    Session session = std::move(found->second);
    sessions_.erase(found);
    TpTransfer transfer = std::move(session.transfer);
    transfer.end = end;
    transfer.reason = std::move(reason);
    if (end == TpTransfer::End::Aborted) {
        // What arrived so far: the bytes up to the first missing packet.
        const auto first_missing = std::find(session.seen.begin(), session.seen.end(), false);
        const auto packets = static_cast<std::size_t>(first_missing - session.seen.begin());
        transfer.data.resize(std::min(transfer.data.size(), packets * kBytesPerPacket));
    }
    return transfer;
}

}  // namespace nembra::tools
