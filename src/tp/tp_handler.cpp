/*
 * Runs the J1939 transport protocol of one channel. It reassembles peers' RTS/CTS and BAM
 * transfers, and sends our messages of 9 to 1785 bytes through a queue of waiting items and a map
 * of running sessions keyed by source and destination. Extended-protocol frames, and messages too
 * large for TP, go to the owned EtpHandler. Nothing is written here: frames, wake-up times and
 * events are appended to the caller's outbox, and the transmit side later asks may_send whether
 * each frame's session still stands. A message takes the transfer gate for its source and kind
 * before it is queued, and release_if_last returns it once no session or waiting item of that
 * source and kind remains.
 */
#include "tp/tp_handler.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_repeats.h"
#include "base/str_cat.h"
#include "tp/session_frames.h"

namespace nembra {

namespace {

// Log target shared with the frame codec.
constexpr const char* kTarget = "nembra::tp";
// A broadcast reception's first data packet is awaited this long, whatever T1 is set to.
constexpr Millis kBamRxTimeout{750};
// The third retransmission request ends a connection-mode transfer.
constexpr int kMaxRetries = 2;

// The error for an option id that has no TP rule.
Failure<EngineError> invalid_option() {
    return engine_error("Invalid option", kErrInvalid);
}

// A message without data counts as zero bytes, and so as zero packets.
int size_of(const TpSession& session) {
    return session.message.data ? static_cast<int>(session.message.data->size()) : 0;
}

int total_of(const TpSession& session) {
    return packet_count(static_cast<std::size_t>(size_of(session)));
}

// Keeps only the low eight bits: 256 becomes 0.
std::uint8_t as_byte(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

// The key a waiting message's transmission will run under.
SessionKey key_of(const TxQueueItem& item) {
    return SessionKey{item.message.source_address, item.message.destination_address};
}

// A transfer to the global address is a broadcast (BAM); anything else is connection mode.
TransferKind kind_of(const SessionKey& key) {
    return key.dest_addr == kGlobalAddress ? TransferKind::Broadcast : TransferKind::ConnectionMode;
}

}  // namespace

// A null gate or address set is replaced by a local one. etp_ gets pointers to this object's gate,
// options and frame log, and calls back into next_session_id, so both engines draw session numbers
// from one counter.
TpHandler::TpHandler(std::shared_ptr<const Clock> clock, std::unique_ptr<TransferGate> gate,
                     std::shared_ptr<LocalAddresses> addresses)
    : clock_(std::move(clock)),
      frame_log_(clock_),
      gate_(gate ? std::move(gate) : std::make_unique<LocalTransferGate>()),
      addresses_(addresses ? std::move(addresses) : std::make_shared<LocalAddresses>()),
      etp_(EtpHandler::Shared{clock_, addresses_, gate_.get(), &options_, &frame_log_,
                              [this] { return next_session_id(); }}) {}

// Forgetting the announced wake-up makes the first deadline after opening request one again.
void TpHandler::initialize() {
    running_ = true;
    announced_.reset();
}

void TpHandler::stop() {
    // Sources are collected before the maps are cleared and are released only afterwards. Waiting
    // items count because each took the gate when it was queued. No events are produced.
    std::vector<std::pair<std::uint8_t, TransferKind>> running;
    for (const auto& [key, session] : tx_sessions_) running.emplace_back(key.src_addr, kind_of(key));
    for (const TxQueueItem& item : tx_queue_)
        running.emplace_back(item.message.source_address, kind_of(key_of(item)));
    for (std::uint8_t source : etp_.stop()) running.emplace_back(source, TransferKind::ConnectionMode);
    running_ = false;
    tx_queue_.clear();
    tx_sessions_.clear();
    rx_sessions_.clear();
    announced_.reset();
    frame_log_.flush();
    for (const auto& [source, kind] : running) gate_->release(source, kind);
}

bool TpHandler::may_start(const SessionKey& key) {
    // With a gate that refuses busy keys, a second message under a running key is refused at once
    // instead of waiting in the queue.
    if (gate_->refuses_busy_key() && tx_sessions_.contains(key)) return false;
    return gate_->acquire(key.src_addr, kind_of(key));
}

void TpHandler::release_if_last(std::uint8_t source, TransferKind kind) {
    // The gate is returned only when no running session and no waiting item of this source and
    // kind is left. For connection mode, no running extended transmission may be left either.
    // Callers remove the ending session first, so it does not count.
    const auto same = [&](const SessionKey& key) { return key.src_addr == source && kind_of(key) == kind; };
    for (const auto& [key, session] : tx_sessions_) {
        if (same(key)) return;
    }
    for (const TxQueueItem& item : tx_queue_) {
        if (same(key_of(item))) return;
    }
    if (kind == TransferKind::ConnectionMode && etp_.sends_from(source)) return;
    gate_->release(source, kind);
}

EngineResult<std::uint32_t> TpHandler::get_tp_option(std::uint32_t id) const {
    // The rule's field is a pointer to a member of options_, so the lookup and the assignment
    // below reach the same field.
    const std::optional<ChannelOption> option = to_channel_option(id);
    const TpOptionRule* rule = option ? tp_option_rule(*option) : nullptr;
    if (!rule) return invalid_option();
    return options_.*rule->field;
}

EngineResult<> TpHandler::set_tp_option(std::uint32_t id, std::uint32_t value) {
    const std::optional<ChannelOption> option = to_channel_option(id);
    const TpOptionRule* rule = option ? tp_option_rule(*option) : nullptr;
    if (!rule) return invalid_option();
    // Both bounds are inclusive.
    if (value < rule->lowest || value > rule->highest) return engine_error(rule->invalid_value, kErrInvalid);
    options_.*rule->field = value;
    return {};
}

EngineResult<> TpHandler::set_max_message_size(std::uint32_t value) {
    // The largest reassembled size may only lie between the default and the highest allowed value.
    if (value < kDefaultMaxMessageSize || value > kHighestMaxMessageSize)
        return engine_error("Invalid value for largest message size", kErrInvalid);
    options_.max_message_size = value;
    return {};
}

std::uint32_t TpHandler::next_session_id() {
    // Zero is skipped on wrap-around because session number 0 marks frames of no session: after
    // 0xFFFFFFFF the increment gives 0, and the next one gives 1.
    if (++last_session_id_ == 0) ++last_session_id_;
    return last_session_id_;
}

// ---- Reception and dispatch ----

bool TpHandler::handle_incoming_message(const J1939Message& frame, EngineOutbox& out) {
    // Without data the frame cannot be a transport frame; false lets the caller treat it as not
    // handled.
    if (!frame.data) return false;
    const bool extended = frame.pgn == kPgnEtpDt || frame.pgn == kPgnEtpCm;
    if (frame.pgn != kPgnTpDt && frame.pgn != kPgnTpCm && !extended) return false;
    // Between close and the next open nothing answers and nothing is reassembled.
    if (!running_) return true;
    if (extended) {
        const bool taken = etp_.handle_incoming_message(frame, out);
        // Any extended call can end transmissions, so their sources go back to the gate right
        // after it.
        release_etp_sources();
        return taken;
    }
    if (frame.pgn == kPgnTpDt) {
        handle_dt(frame, out);
        return true;
    }
    const auto bytes = bytes_of(frame);
    // The parsers below check the same length and control byte that selected the case, so the
    // dereferences always have a value.
    const auto control = tp_cm_control(bytes);
    if (!control) return false;
    switch (*control) {
        case kTpCmRts:
            handle_rts(frame, *parse_rts(bytes), out);
            return true;
        case kTpCmCts:
            handle_cts(frame, *parse_cts(bytes), out);
            return true;
        case kTpCmEomAck:
            handle_eomack(frame, *parse_eomack(bytes), out);
            return true;
        case kTpCmBam:
            handle_bam(frame, *parse_bam(bytes), out);
            return true;
        case kTpCmAbort:
            handle_abort(frame, *parse_abort(bytes), out);
            return true;
        default:
            // An unknown control byte is logged with repeat filtering and reported as not handled.
            NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Unknown TP.CM control byte: ", *control);
            return false;
    }
}

void TpHandler::handle_rts(const J1939Message& frame, const RtsFrame& rts, EngineOutbox& out) {
    const std::uint8_t originator = frame.source_address;
    const std::uint8_t destination = frame.destination_address;
    // Nothing means the destination is not ours. A held address whose value is 0 gets a silent
    // reception: the data is reassembled, but no CTS, EOMA or Abort is sent.
    const std::optional<std::uint8_t> local = addresses_->respond_of(destination);
    if (!local) return;  // not addressed to us: someone else's transfer
    const bool respond = *local != 0;
    const SessionKey key{originator, destination};

    // A new RTS from the same originator replaces its running transfer, which it has given up.
    if (rx_sessions_.erase(key) > 0) {
        // The replaced transfer ends without any event.
        NEMBRA_LOG_REPEATS_INFO(frame_log_, kTarget, "New RTS replaces TP RX session ", key);
    }
    // Session number 0 lets may_send pass this Abort even though no session is stored under the
    // key.
    const auto refuse = [&](std::uint8_t reason) {
        // The refusal belongs to no session.
        if (respond)
            send_with_delay(create_abort_message(destination, originator, tp_pgn(rts.pgn), reason, false), 0,
                            TransportFrame{SessionRole::Receiver, key, 0}, out);
    };
    const int size = rts.size;
    // A size beyond what TP carries is refused with reason 9 before anything is stored.
    if (size > static_cast<int>(kMaxMessageSize)) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "RTS announces ", size, " bytes, more than ",
                                kMaxMessageSize, " ", key);
        refuse(kAbortSizeTooLarge);
        return;
    }
    // Size and packet count must agree: 20 bytes must come with 3 packets.
    if (size == 0 || rts.total_packets != packet_count(static_cast<std::size_t>(size))) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "RTS announces ", size, " bytes in ", rts.total_packets,
                                " packets ", key);
        refuse(kAbortOther);
        return;
    }

    // A per-CTS limit of 0 in the RTS means no limit, like 255.
    const int per_cts = rts.max_packets == 0 ? 255 : rts.max_packets;
    // Our limit is the smaller of the option and the originator's limit. A silent reception sends
    // no CTS, so it takes no limit.
    const int max_packets = respond ? std::min<int>(options_.max_packets_cts, per_cts) : 255;
    const Instant now = clock_->now();
    TpSession session = TpSession::new_rx(originator, destination, rts.size, rts.pgn, false,
                                          as_byte(max_packets), respond, now);
    session.id = next_session_id();
    // First window: 20 packets with a limit of 16 gives 16; 3 packets give 3.
    const int window = std::min<int>(rts.total_packets, max_packets);
    session.window = as_byte(window);
    // The reference into the map stays valid across later inserts, because unordered_map does not
    // move its elements.
    TpSession& stored = rx_sessions_.insert_or_assign(key, std::move(session)).first->second;
    // The originator has T2 to deliver the first packet.
    set_deadline(stored, now + Millis(options_.t2_ms), out);
    if (respond) {
        // Every answer of a reception carries the PGN in the one form the session keeps.
        send_with_delay(create_cts_message(destination, originator, stored.message.pgn, as_byte(window), 1),
                        0, receiver_frame(key, stored), out);
    }
}

void TpHandler::handle_bam(const J1939Message& frame, const BamFrame& bam, EngineOutbox& out) {
    // A BAM is valid only to the global address; invalid ones are dropped silently, since a
    // broadcast has no one to refuse.
    if (frame.destination_address != kGlobalAddress) return;
    const SessionKey key{frame.source_address, kGlobalAddress};
    const int size = bam.size;
    if (size == 0 || size > static_cast<int>(kMaxMessageSize) ||
        bam.total_packets != packet_count(static_cast<std::size_t>(size))) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Ignoring BAM announcing ", size, " bytes in ",
                                bam.total_packets, " packets ", key);
        return;
    }
    const Instant now = clock_->now();
    TpSession session =
        TpSession::new_rx(frame.source_address, kGlobalAddress, bam.size, bam.pgn, true, 0, false, now);
    session.id = next_session_id();
    // A new BAM from the same source replaces its running broadcast.
    TpSession& stored = rx_sessions_.insert_or_assign(key, std::move(session)).first->second;
    // A broadcast reception gets a fixed first-packet wait instead of T2.
    set_deadline(stored, now + kBamRxTimeout, out);
}

void TpHandler::handle_dt(const J1939Message& frame, EngineOutbox& out) {
    // Fewer than two bytes cannot carry a sequence number and any data.
    const auto dt = parse_dt(bytes_of(frame));
    if (!dt) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received TP.DT message with invalid data");
        return;
    }
    const SessionKey key{frame.source_address, frame.destination_address};
    const auto found = rx_sessions_.find(key);
    // A packet that belongs to no reception of ours is ignored.
    if (found == rx_sessions_.end()) return;
    TpSession& session = found->second;
    const int size = size_of(session);
    const int total = total_of(session);
    const int sequence = dt->sequence;
    const int expected = session.next_packet;

    if (sequence != expected) {
        if (session.is_bam) {
            NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget,
                                    "Received out-of-order TP.DT packet in BAM session, aborting session ",
                                    key);
            finish_rx(key, RxOutcome::Failed, frame.timestamp, out);
            return;
        }
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received out-of-order TP.DT packet, ", expected,
                                " != ", sequence);
        // The packet that should have closed the window came instead of the expected one: ask again.
        const int window = session.window;
        // Only a responding reception asks again, and only when the window's last packet arrives.
        // Example: CTS asked for 5 to 8, packet 5 was lost. Expected is 5 and window is 4, so
        // packets 6 and 7 are ignored, and packet 8 (5 + 4 - 1) triggers the request.
        if (!session.respond || window < 1 || sequence != expected + window - 1) return;
        // Requests are counted before the check: the third one (retries 3, above 2) ends the
        // reception.
        session.retries = as_byte(session.retries + 1);
        if (session.retries > kMaxRetries) {
            NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Maximum retransmissions reached, aborting session ",
                                    key);
            // The Abort is sent as responder from our address to the originator.
            send_with_delay(create_abort_message(key.dest_addr, key.src_addr, session.message.pgn,
                                                 kAbortRetransmissions, false),
                            0, receiver_frame(key, session), out);
            // The application hears of it as of any other failed reception.
            finish_rx(key, RxOutcome::Failed, frame.timestamp, out);
            return;
        }
        NEMBRA_LOG_REPEATS_INFO(frame_log_, kTarget, "Request retransmission of missing packets ", key);
        // Asks again for the whole rest of the window, from the first missing packet on.
        send_with_delay(create_cts_message(key.dest_addr, key.src_addr, session.message.pgn, session.window,
                                           session.next_packet),
                        0, receiver_frame(key, session), out);
        return;
    }

    // In order: next_packet lies in 1..total, so the packet's bytes lie inside the buffer.
    if (sequence < 1 || sequence > total) return;
    const int start = (sequence - 1) * kBytesPerPacket;
    // The last packet may carry fewer bytes: packet 3 of 20 bytes starts at 14 and wants 6.
    // Padding beyond the wanted bytes is not copied.
    const int wanted = std::min(kBytesPerPacket, size - start);
    const int carried = static_cast<int>(dt->payload.size());
    if (carried < wanted) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Ignoring TP.DT packet with invalid data length, ",
                                carried, " != ", wanted);
        return;
    }
    // The packet's bytes go into the reassembly buffer at the packet's offset.
    std::copy_n(dt->payload.begin(), wanted, session.message.data->begin() + start);
    // The window counts down to 0, which marks the point at which the next CTS is due.
    if (session.window > 0) session.window = as_byte(session.window - 1);

    // After the last packet only a responding connection-mode reception sends EOMA; a broadcast or
    // silent reception just delivers.
    if (sequence == total) {
        if (!session.is_bam && session.respond) {
            send_with_delay(create_eomack_message(key.dest_addr, key.src_addr, session.message.pgn,
                                                  static_cast<std::uint16_t>(size), as_byte(total)),
                            0, receiver_frame(key, session), out);
        }
        finish_rx(key, RxOutcome::Complete, frame.timestamp, out);
        return;
    }
    // Total packets never exceed 255 here, so the next number fits the byte.
    session.next_packet = as_byte(sequence + 1);
    // Every accepted packet restarts the T2 wait for the next one.
    set_deadline(session, clock_->now() + Millis(options_.t2_ms), out);
    if (!session.is_bam && session.respond && session.window == 0) {
        // Next window after packet 16 of 20 with a limit of 16: count min(4, 16) = 4, so the CTS
        // asks for 4 packets from 17.
        const int count = std::min<int>(total - sequence, session.max_packets);
        send_with_delay(create_cts_message(key.dest_addr, key.src_addr, session.message.pgn, as_byte(count),
                                           as_byte(sequence + 1)),
                        0, receiver_frame(key, session), out);
        session.window = as_byte(count);
        // Retransmission requests are counted per window: a window that came in full starts afresh.
        session.retries = 0;
    }
}

void TpHandler::handle_abort(const J1939Message& frame, const AbortFrame& abort, EngineOutbox& out) {
    // Role 0 comes from an originator (our reception), 1 from a responder (our transmission); stacks that
    // leave the byte unset mean whichever of the two sessions exists.
    const bool as_originator = abort.role != kRoleResponder;
    const bool as_responder = abort.role != kRoleOriginator;
    // PGNs are compared in the form TP.CM frames carry; a mismatch is logged, but the session
    // still ends.
    const std::uint32_t pgn = tp_pgn(abort.pgn);

    // The Abort's sender is the originator of our reception and the responder of our transmission,
    // so the two keys are mirrored. With an unset role byte, both sessions can end.
    const SessionKey rx_key{frame.source_address, frame.destination_address};
    if (const auto rx = rx_sessions_.find(rx_key); as_originator && rx != rx_sessions_.end()) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "TP Rx session aborted by remote ", rx_key, ", reason ",
                                abort.reason);
        if (pgn != tp_pgn(rx->second.message.pgn)) {
            NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Abort PGN ", abort.pgn,
                                    " does not match session PGN ", rx->second.message.pgn, ", abort anyway");
        }
        finish_rx(rx_key, RxOutcome::Failed, frame.timestamp, out);
    }
    const SessionKey tx_key{frame.destination_address, frame.source_address};
    if (const auto tx = tx_sessions_.find(tx_key); as_responder && tx != tx_sessions_.end()) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "TP Tx session aborted by remote ", tx_key, ", reason ",
                                abort.reason);
        if (pgn != tp_pgn(tx->second.message.pgn)) {
            NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Abort PGN ", abort.pgn,
                                    " does not match session PGN ", tx->second.message.pgn, ", abort anyway");
        }
        finish_tx(tx_key, TxOutcome::Failed, frame.timestamp, out);
    }
}

// ---- Transmission ----

EngineResult<> TpHandler::send_tp_message(J1939Message message, std::optional<std::uint32_t> tx_tag,
                                          EngineOutbox& out) {
    // Sending needs an open handler and at least one local address.
    if (!running_) return engine_error("TP handler not initialized", kErrNotOpen);
    if (addresses_->empty()) return engine_error("Source address not set", kErrNotOpen);
    const std::size_t size = message.data ? message.data->size() : 0;
    if (size > kMaxMessageSize) {
        // Too large for TP: the extended handler makes its own checks.
        auto sent = etp_.send(std::move(message), tx_tag, out);
        release_etp_sources();
        return sent;
    }
    // Up to 8 bytes fit one frame, so messages of 0 to 8 bytes are refused here.
    if (size < 9) return engine_error("Invalid message size", kErrInvalid);
    // A node sends only from an address it holds; the transfer's frames would not be written anyway.
    if (!holds(message.source_address)) {
        return engine_error(str_cat("Source address ", unsigned{message.source_address}, " not claimed"),
                            kErrNotOpen);
    }
    // The gate is taken before queueing; release_if_last returns it when the transfer and its
    // queued siblings are gone.
    if (!may_start(SessionKey{message.source_address, message.destination_address})) {
        return engine_error("Another client has an ongoing session with the same source address", kErrBusy);
    }
    tx_queue_.push_back(TxQueueItem{std::move(message), tx_tag});
    // The new item may start at once, or wait behind a running session with the same key.
    process_tx_queue(out);
    return {};
}

void TpHandler::process_tx_queue(EngineOutbox& out) {
    // Each waiting item is looked at once; those that cannot start keep their order at the back.
    for (std::size_t n = tx_queue_.size(); n > 0; --n) {
        TxQueueItem item = std::move(tx_queue_.front());
        tx_queue_.pop_front();
        const SessionKey key = key_of(item);
        // An item whose address was lost waits for end_sessions_of_lost_addresses, which ends it.
        if (tx_sessions_.contains(key) || !holds(key.src_addr) || !may_start(key)) {
            tx_queue_.push_back(std::move(item));
            continue;
        }
        start_transmission(std::move(item), out);
    }
}

void TpHandler::start_transmission(TxQueueItem item, EngineOutbox& out) {
    const SessionKey key{item.message.source_address, item.message.destination_address};
    TpSession session;
    session.message = std::move(item.message);
    session.tx_tag = item.tx_tag;
    session.is_bam = key.dest_addr == kGlobalAddress;
    session.respond = false;
    session.next_packet = 1;
    // Our own per-CTS limit, announced in the RTS; a CTS asking for more ends the transfer.
    session.max_packets = as_byte(options_.max_packets_rts);
    session.window = 0;
    session.retries = 0;
    session.id = next_session_id();

    const int size = size_of(session);
    const std::uint8_t total = as_byte(total_of(session));
    const std::uint32_t pgn = tp_pgn(session.message.pgn);
    const Instant now = clock_->now();
    // The key is free here, because process_tx_queue has checked that no session runs under it.
    TpSession& stored = tx_sessions_.insert_or_assign(key, std::move(session)).first->second;
    if (stored.is_bam) {
        // The first packet follows the announcement's own acknowledgement, like every later packet follows
        // the one before it: scheduled from now, a BAM that leaves late would shorten the spacing before it.
        send_with_delay(create_bam_message(key.src_addr, pgn, static_cast<std::uint16_t>(size), total), 0,
                        sender_frame(key, stored), out);
        // The special awaited value means the BAM's own acknowledgement releases packet 1. All
        // packets form one window, sent one per acknowledgement.
        stored.awaiting_ack = kAwaitingAnnouncement;
        stored.window = total;
        stored.state = TpState::SendingData;
        stored.next_packet = 1;
        set_deadline(stored, now + Millis(options_.t1_ms), out);
    } else {
        // A connection-mode transfer announces itself and waits T3 for the first CTS.
        send_with_delay(create_rts_message(key.src_addr, key.dest_addr, pgn, static_cast<std::uint16_t>(size),
                                           total, as_byte(options_.max_packets_rts)),
                        0, sender_frame(key, stored), out);
        stored.state = TpState::WaitingForCts;
        set_deadline(stored, now + Millis(options_.t3_ms), out);
    }
}

void TpHandler::send_packet(TpSession& session, const SessionKey& key, int sequence, std::uint32_t delay_ms,
                            EngineOutbox& out) {
    const auto& m = session.message;
    // A number outside the message yields no packet; then nothing is sent and the awaited
    // acknowledgement is unchanged.
    auto packet = create_dt_message(m.source_address, m.destination_address, sequence, bytes_of(m));
    if (!packet) return;
    // Only the acknowledgement of this packet number advances the session in handle_tx_ack.
    session.awaiting_ack = as_byte(sequence);
    send_with_delay(*packet, delay_ms, sender_frame(key, session), out);
}

void TpHandler::handle_cts(const J1939Message& frame, const CtsFrame& cts, EngineOutbox& out) {
    // A CTS comes from the responder, so our transmission's key is the reverse of the frame's.
    const SessionKey key{frame.destination_address, frame.source_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    TpSession& session = found->second;
    // Ends the transmission with an Abort as originator. The Abort carries the CTS's PGN and, as
    // an ending frame, is still written after the session is gone.
    const auto abort_with = [&](std::uint8_t reason) {
        send_with_delay(create_abort_message(key.src_addr, key.dest_addr, cts.pgn, reason, true), 0,
                        sender_frame(key, session), out);
        finish_tx(key, TxOutcome::Failed, frame.timestamp, out);
    };

    if (session.state == TpState::SendingData) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received CTS during data transfer, aborting session");
        abort_with(kAbortCtsDuringData);
        return;
    }
    // A CTS is accepted before a window, and after the last packet, where it asks for
    // retransmission.
    if (session.state != TpState::WaitingForCts && session.state != TpState::WaitingForEom) {
        NEMBRA_LOG_REPEATS_INFO(frame_log_, kTarget, "Received CTS in state ", session.state, ", ignoring");
        return;
    }
    const Instant now = clock_->now();
    // A hold: the responder wants no packets now. Its next-packet byte carries nothing.
    if (cts.packets == 0) {
        set_deadline(session, now + Millis(options_.t4_ms), out);
        return;
    }
    const int next = cts.next_packet;
    // A CTS whose next packet differs from ours is counted as a retransmission request. In
    // WaitingForEom next_packet is 0, so every CTS there counts. A matching CTS in WaitingForCts
    // starts a fresh window.
    if (next != session.next_packet) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received CTS with unexpected next packet number, ",
                                next, " != ", session.next_packet);
        session.retries = as_byte(session.retries + 1);
    } else if (session.state == TpState::WaitingForCts) {
        // The responder goes on with the next window: retransmission requests count per window.
        session.retries = 0;
    }
    if (session.retries > kMaxRetries) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Maximum retransmissions reached, aborting session");
        abort_with(kAbortRetransmissions);
        return;
    }
    if (cts.packets > session.max_packets) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received CTS with too many packets to send ",
                                cts.packets, ", max is ", session.max_packets, ", aborting");
        abort_with(kAbortOther);
        return;
    }
    const int total = total_of(session);
    // A next-packet number outside 1 to total ends the transfer.
    if (next < 1 || next > total) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received CTS asking for packet ", next, " of ", total,
                                ", aborting");
        abort_with(kAbortOther);
        return;
    }

    // The window is clipped to what is left: total 20 and CTS(16, 17) give 4.
    int window = std::min<int>(cts.packets, total - next + 1);
    // Only the first packet goes now; each further one waits for the acknowledgement of the one
    // before it.
    send_packet(session, key, next, 0, out);
    window -= 1;
    session.window = as_byte(window);
    // After the first packet: more in the window means SendingData; a one-packet window that was
    // the last means waiting for EOMA; otherwise the next CTS is awaited.
    if (window > 0) {
        session.state = TpState::SendingData;
        session.next_packet = as_byte(next + 1);
        set_deadline(session, now + Millis(options_.t2_ms), out);
    } else if (next == total) {
        session.state = TpState::WaitingForEom;
        // Zero means no next packet, so any later CTS is taken as a retransmission request.
        session.next_packet = 0;
        set_deadline(session, now + Millis(options_.t3_ms), out);
    } else {
        session.state = TpState::WaitingForCts;
        session.next_packet = as_byte(next + 1);
        set_deadline(session, now + Millis(options_.t3_ms), out);
    }
}

void TpHandler::handle_tx_ack(const J1939Message& frame, EngineOutbox& out) {
    if (frame.pgn == kPgnEtpDt || frame.pgn == kPgnEtpCm) {
        etp_.handle_tx_ack(frame, out);
        release_etp_sources();
        return;
    }
    if (frame.pgn != kPgnTpDt && frame.pgn != kPgnTpCm) return;
    const SessionKey key{frame.source_address, frame.destination_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    TpSession& session = found->second;
    // Only a session in SendingData sends on when a frame is acknowledged.
    if (session.state != TpState::SendingData) return;
    const auto acked = bytes_of(frame);
    if (frame.pgn == kPgnTpCm) {
        // Only a broadcast's announcement releases a packet; the session's other control frames do not.
        const auto bam = parse_bam(acked);
        if (!session.is_bam || session.awaiting_ack != kAwaitingAnnouncement || !bam ||
            tp_pgn(bam->pgn) != tp_pgn(session.message.pgn)) {
            return;
        }
    } else if (!acked.empty() && acked[0] != session.awaiting_ack) {
        // Only the packet last sent releases the next one; a late acknowledgement of an earlier window's last
        // packet must not put two packets in flight.
        return;
    }

    // Window 0 with the state still SendingData happens only for a broadcast whose last packet was
    // just acknowledged.
    if (session.window == 0) {
        // Only a broadcast is still in SendingData with nothing left: its last packet is on the bus.
        if (session.is_bam) finish_tx(key, TxOutcome::Complete, frame.timestamp, out);
        return;
    }
    const int sequence = session.next_packet;
    // Broadcast packets are spaced by the inter-packet option; connection-mode packets go as soon
    // as the previous one is on the bus.
    send_packet(session, key, sequence, session.is_bam ? options_.interpacket_ms : 0, out);
    session.window = as_byte(session.window - 1);
    const Instant now = clock_->now();
    if (session.window > 0) {
        session.next_packet = as_byte(sequence + 1);
        set_deadline(session, now + Millis(options_.t2_ms), out);
    } else if (!session.is_bam) {
        if (sequence == total_of(session)) {
            session.state = TpState::WaitingForEom;
            session.next_packet = 0;
        } else {
            session.state = TpState::WaitingForCts;
            session.next_packet = as_byte(sequence + 1);
        }
        set_deadline(session, now + Millis(options_.t3_ms), out);
    }
}

void TpHandler::handle_tx_failed(const J1939Message& frame, EngineOutbox& out) {
    if (frame.pgn == kPgnEtpDt || frame.pgn == kPgnEtpCm) {
        etp_.handle_tx_failed(frame, out);
        release_etp_sources();
        return;
    }
    const auto bytes = bytes_of(frame);
    // One of our transmissions: the TP.DT whose acknowledgement it waits for, or its announcement.
    const SessionKey tx_key{frame.source_address, frame.destination_address};
    if (const auto found = tx_sessions_.find(tx_key); found != tx_sessions_.end()) {
        const TpSession& session = found->second;
        bool ours = false;
        if (frame.pgn == kPgnTpDt) {
            // A failed TP.DT ends the transmission only when it is the packet awaited, or when it
            // has no bytes at all.
            ours = bytes.empty() || bytes[0] == session.awaiting_ack;
        } else if (frame.pgn == kPgnTpCm) {
            // Our answers as a receiver end no transmission.
            const auto rts = parse_rts(bytes);
            const auto bam = parse_bam(bytes);
            const std::uint32_t pgn = tp_pgn(session.message.pgn);
            // A failed TP.CM is ours as sender only when it is the RTS or BAM for this session's
            // PGN.
            ours = (rts && tp_pgn(rts->pgn) == pgn) || (bam && tp_pgn(bam->pgn) == pgn);
        }
        if (ours) {
            NEMBRA_LOG_WARN(kTarget, "TP frame of session ", tx_key,
                            " could not be sent, ending the transmission");
            // The responder may know of the transfer (a write reported failed can still have gone out): tell
            // it, so that it neither waits nor ends a later transfer with the same key.
            if (!session.is_bam && holds(tx_key.src_addr)) {
                send_with_delay(
                    create_abort_message(tx_key.src_addr, tx_key.dest_addr, tp_pgn(session.message.pgn),
                                         kAbortResourcesNeeded, true),
                    0, sender_frame(tx_key, session), out);
            }
            finish_tx(tx_key, TxOutcome::Failed, frame.timestamp, out);
            return;
        }
    }
    // One of our receptions: a CTS we answered with. (An EOMA or Abort comes after its session ended.)
    if (frame.pgn != kPgnTpCm || !parse_cts(bytes)) return;
    const SessionKey rx_key{frame.destination_address, frame.source_address};
    const auto found = rx_sessions_.find(rx_key);
    // A silent reception sends no CTS, so no failed CTS belongs to it.
    if (found == rx_sessions_.end() || !found->second.respond) return;
    const TpSession& session = found->second;
    NEMBRA_LOG_WARN(kTarget, "TP frame of RX session ", rx_key, " could not be sent, ending the reception");
    // Reason 2 tells the originator that we ended the transfer ourselves.
    if (holds(rx_key.dest_addr)) {
        send_with_delay(create_abort_message(rx_key.dest_addr, rx_key.src_addr, session.message.pgn,
                                             kAbortResourcesNeeded, false),
                        0, receiver_frame(rx_key, session), out);
    }
    finish_rx(rx_key, RxOutcome::Failed, frame.timestamp, out);
}

void TpHandler::handle_eomack(const J1939Message& frame, const EomAckFrame& eomack, EngineOutbox& out) {
    // EOMA comes from the responder, so the key is mirrored.
    const SessionKey key{frame.destination_address, frame.source_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) {
        NEMBRA_LOG_REPEATS_INFO(frame_log_, kTarget, "Received EOMACK for unknown session ", key,
                                ", ignoring");
        return;
    }
    const TpSession& session = found->second;
    // Only once the last packet went out can the responder have the whole message.
    if (session.state != TpState::WaitingForEom) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "Received EOMACK in state ", session.state,
                                " before the last packet was sent, ignoring ", key);
        return;
    }
    // Size, packet count and PGN must all match; an EOMA that disagrees fails the transmission
    // instead of being ignored.
    const bool matches = eomack.size == size_of(session) && eomack.total_packets == total_of(session) &&
                         tp_pgn(eomack.pgn) == tp_pgn(session.message.pgn);
    if (!matches) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kTarget, "EOMACK of ", eomack.size, " bytes in ",
                                eomack.total_packets, " packets for PGN ", eomack.pgn,
                                " does not match session ", key);
    }
    finish_tx(key, matches ? TxOutcome::Complete : TxOutcome::Failed, frame.timestamp, out);
}

// ---- Timeouts ----

std::optional<Instant> TpHandler::handle_timeout(EngineOutbox& out) {
    const Instant now = clock_->now();
    // Keys are collected first because ending a session erases it, and finish_tx may start queued
    // transmissions, both of which would break a running iteration.
    const auto expired = [now](const auto& sessions) {
        std::vector<SessionKey> keys;
        for (const auto& [key, session] : sessions) {
            if (session.deadline && *session.deadline <= now) keys.push_back(key);
        }
        return keys;
    };

    for (const SessionKey& key : expired(tx_sessions_)) {
        const auto found = tx_sessions_.find(key);
        // Looked up again, since an earlier end in this loop can change the map.
        if (found == tx_sessions_.end()) continue;
        const TpSession& session = found->second;
        NEMBRA_LOG_WARN(kTarget, "TP session ", key, " timed out in state ", session.state);
        // A timed-out connection-mode transmission is aborted with reason 3; a broadcast just
        // ends.
        if (!session.is_bam) {
            send_with_delay(create_abort_message(key.src_addr, key.dest_addr, tp_pgn(session.message.pgn),
                                                 kAbortTimeout, true),
                            0, sender_frame(key, session), out);
        }
        finish_tx(key, TxOutcome::Failed, std::nullopt, out);
    }
    for (const SessionKey& key : expired(rx_sessions_)) {
        const auto found = rx_sessions_.find(key);
        if (found == rx_sessions_.end()) continue;
        const TpSession& session = found->second;
        NEMBRA_LOG_WARN(kTarget, "TP RX session ", key, " timed out in state ", session.state);
        // Only a responding connection-mode reception sends an Abort on timeout.
        if (!session.is_bam && session.respond) {
            send_with_delay(
                create_abort_message(key.dest_addr, key.src_addr, session.message.pgn, kAbortTimeout, false),
                0, receiver_frame(key, session), out);
        }
        finish_rx(key, RxOutcome::Failed, std::nullopt, out);
    }

    // Sessions started meanwhile (from the queue) count too.
    std::optional<Instant> earliest;
    for (const auto* sessions : {&tx_sessions_, &rx_sessions_}) {
        for (const auto& [key, session] : *sessions) {
            if (session.deadline && (!earliest || *session.deadline < *earliest)) earliest = session.deadline;
        }
    }
    // The returned time is the one the caller wakes by, so it becomes the announced wake-up. Later
    // set_deadline calls then request only earlier times.
    announced_ = earliest;
    const std::optional<Instant> extended = etp_.handle_timeout(out);
    release_etp_sources();
    // The earlier of the TP and extended deadlines.
    if (extended && (!earliest || *extended < *earliest)) return extended;
    return earliest;
}

// ---- Lost addresses and the transmit thread's check ----

void TpHandler::end_sessions_of_lost_addresses(EngineOutbox& out) {
    // The drops counted now have freed their addresses: the ends below see every one of them.
    const std::uint32_t drops = addresses_->drops_done();
    if (!running_) {
        addresses_->settle(drops);  // a stopped engine has no sessions
        return;
    }
    // Waiting messages first, so that the ends below start none of them.
    std::vector<std::pair<std::uint8_t, TransferKind>> dropped;
    // A waiting message of a lost source gets its error event and is removed; its gate release
    // waits until the sessions below have ended.
    for (auto item = tx_queue_.begin(); item != tx_queue_.end();) {
        const SessionKey key = key_of(*item);
        if (holds(key.src_addr)) {
            ++item;
            continue;
        }
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{key.src_addr}, " lost: waiting TP message ", key,
                        " not sent");
        fail_waiting(*item, out);
        dropped.emplace_back(key.src_addr, kind_of(key));
        item = tx_queue_.erase(item);
    }
    std::vector<SessionKey> lost;
    // Collected first because finish_tx erases from the map and restarts the queue.
    for (const auto& [key, session] : tx_sessions_) {
        if (!holds(key.src_addr)) lost.push_back(key);
    }
    for (const SessionKey& key : lost) {
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{key.src_addr}, " lost: ending TP session ", key);
        finish_tx(key, TxOutcome::Failed, std::nullopt, out);
    }
    // Released after the transmissions ended, so release_if_last sees only what is really left.
    for (const auto& [source, kind] : dropped) release_if_last(source, kind);
    lost.clear();
    for (const auto& [key, session] : rx_sessions_) {
        // A broadcast reception does not depend on a local address; a connection-mode one ends
        // without an Abort, since our address is gone.
        if (!session.is_bam && !holds(key.dest_addr)) lost.push_back(key);
    }
    for (const SessionKey& key : lost) {
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{key.dest_addr}, " lost: ending TP RX session ", key);
        finish_rx(key, RxOutcome::Failed, std::nullopt, out);
    }
    etp_.end_sessions_of_lost_addresses(out);
    release_etp_sources();
    addresses_->settle(drops);
}

bool TpHandler::may_send(const J1939TxItem& item) const {
    // While stopped, every item is refused, whether it belongs to this engine or not.
    if (!running_) return false;
    const auto* owner = std::get_if<TransportFrame>(&item.owner);
    if (!owner) return true;  // not a frame of this engine
    // A transport frame goes only from an address the channel still holds.
    if (!holds(item.message.source_address)) return false;
    if (item.message.pgn == kPgnEtpCm || item.message.pgn == kPgnEtpDt) return etp_.may_send(item);
    // Ending frames (Abort, EOMA) and refusals pass; any other needs its session, by number, still
    // under its key.
    return session_stands(*owner, item.message, kPgnTpCm, kTpCmEomAck, tx_sessions_, rx_sessions_);
}

bool TpHandler::handle_local_echo(const J1939Message& frame, EngineOutbox& out) {
    // An echo of our own frame is not processed again, but is reported as handled when it is a
    // transport frame. An echo from another address is treated like a peer's frame.
    if (holds(frame.source_address)) return is_transport_pgn(frame.pgn);
    return handle_incoming_message(frame, out);
}

// Untagged messages end silently; a tagged one reports its header without data or timestamp.
void TpHandler::fail_waiting(TxQueueItem& item, EngineOutbox& out) {
    if (!item.tx_tag) return;
    J1939Message report = std::move(item.message);
    report.data.reset();
    report.timestamp.reset();
    out.events.push_back(TxError{*item.tx_tag, std::move(report)});
}

void TpHandler::release_etp_sources() {
    // Each source the extended handler released is returned only if TP has nothing left running or
    // waiting from it.
    for (std::uint8_t source : etp_.take_released()) release_if_last(source, TransferKind::ConnectionMode);
}

// ---- Ends, deadlines and hand-offs ----

void TpHandler::finish_tx(SessionKey key, TxOutcome outcome, std::optional<std::uint64_t> timestamp,
                          EngineOutbox& out) {
    // The key is taken by value, so it stays usable after the erase. The session is erased before
    // release_if_last so that it no longer holds the gate. The queue runs last, so a message
    // waiting under the same key can start.
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    TpSession session = std::move(found->second);
    tx_sessions_.erase(found);
    release_if_last(key.src_addr, kind_of(key));
    if (session.tx_tag) {
        J1939Message report = std::move(session.message);
        report.data.reset();
        report.timestamp = timestamp;
        if (outcome == TxOutcome::Complete) {
            out.events.push_back(TxAck{*session.tx_tag, std::move(report)});
        } else {
            out.events.push_back(TxError{*session.tx_tag, std::move(report)});
        }
    }
    process_tx_queue(out);
}

void TpHandler::finish_rx(SessionKey key, RxOutcome outcome, std::optional<std::uint64_t> timestamp,
                          EngineOutbox& out) {
    const auto found = rx_sessions_.find(key);
    if (found == rx_sessions_.end()) return;
    // A failed reception still carries its message, including the partly filled buffer. The
    // timestamp is that of the last frame, or none after a timeout or lost address.
    J1939Message message = std::move(found->second.message);
    rx_sessions_.erase(found);
    message.timestamp = timestamp;
    if (outcome == RxOutcome::Complete) {
        out.events.push_back(RxMessage{std::move(message)});
    } else {
        out.events.push_back(RxError{std::move(message)});
    }
}

void TpHandler::set_deadline(TpSession& session, Instant deadline, EngineOutbox& out) {
    // The session's own deadline is always updated, even when no new wake-up is requested.
    session.deadline = deadline;
    // A later deadline than the one the transmit thread already wakes for is found by that call.
    if (announced_ && *announced_ <= deadline) return;
    out.wake_by(deadline);
    announced_ = deadline;
}

void TpHandler::send_with_delay(const J1939Message& message, std::uint32_t delay_ms,
                                const TransportFrame& owner, EngineOutbox& out) {
    // The frame may not be written before now plus the delay; its owner lets may_send check later
    // whether its session still stands.
    out.frames.push_back(J1939TxItem{message, owner, clock_->now() + Millis(delay_ms)});
}

}  // namespace nembra
