/*
 * Runs extended-transport sessions in both directions for messages of 1786 bytes or more, keyed by
 * originator and destination address. handle_incoming_message routes ETP.DT data to handle_dt and
 * each ETP.CM frame to the handler for its kind. Outgoing messages enter through send into a
 * queue, and start_waiting turns them into sessions, one per key. Handlers never write to the bus:
 * they append frames, events and wake requests to the caller's EngineOutbox, and each step sets a
 * deadline that handle_timeout checks. finish_tx and finish_rx end sessions and report the
 * outcome; for transmissions they also start waiting messages and record freed sources for
 * take_released.
 */
#include "tp/etp_handler.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/log.h"
#include "base/str_cat.h"
#include "tp/session_frames.h"
#include "tp/tp_frames.h"

namespace nembra {

namespace {

constexpr const char* kTarget = "nembra::tp";
// The third retransmission request ends a transfer.
constexpr int kMaxRetries = 2;
// Packets of a transmission on their way to the bus at once; each acknowledgement releases the next.
constexpr std::uint32_t kPacketsInFlight = 1;

// Zero when the message has no data buffer.
std::uint32_t size_of(const EtpSession& session) {
    return session.message.data ? static_cast<std::uint32_t>(session.message.data->size()) : 0;
}

J1939Message cm(std::uint8_t source, std::uint8_t destination, const TpFrameBytes& bytes) {
    return etp_cm_message(source, destination, bytes);
}

}  // namespace

// Names each state for logs. A value outside the enumerators prints its number instead.
std::ostream& operator<<(std::ostream& out, EtpState state) {
    switch (state) {
        case EtpState::WaitingForCts:
            return out << "WaitingForCts";
        case EtpState::SendingData:
            return out << "SendingData";
        case EtpState::WaitingForEoma:
            return out << "WaitingForEoma";
        case EtpState::WaitingForDpo:
            return out << "WaitingForDpo";
        case EtpState::ReceivingData:
            return out << "ReceivingData";
    }
    return out << "EtpState(" << unsigned{static_cast<std::uint8_t>(state)} << ")";
}

EtpHandler::EtpHandler(Shared shared) : shared_(std::move(shared)) {}

// Drops every session and waiting message without emitting any event. Returns the source address
// of each dropped transmission, waiting item and pending release, so one source can appear more
// than once. Resetting announced_ makes the next deadline request a wake again.
std::vector<std::uint8_t> EtpHandler::stop() {
    std::vector<std::uint8_t> sources;
    for (const auto& [key, session] : tx_sessions_) sources.push_back(key.src_addr);
    for (const Waiting& item : waiting_) sources.push_back(item.message.source_address);
    for (std::uint8_t source : released_) sources.push_back(source);
    tx_sessions_.clear();
    rx_sessions_.clear();
    waiting_.clear();
    released_.clear();
    announced_.reset();
    return sources;
}

// True while any transmission session or waiting message uses the source. finish_tx and
// end_sessions_of_lost_addresses consult it before adding a source to released_.
bool EtpHandler::sends_from(std::uint8_t source) const {
    for (const auto& [key, session] : tx_sessions_) {
        if (key.src_addr == source) return true;
    }
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [source](const Waiting& item) { return item.message.source_address == source; });
}

// Returns the sources freed since the previous call and leaves released_ empty.
std::vector<std::uint8_t> EtpHandler::take_released() {
    return std::exchange(released_, {});
}

// Frames without a TransportFrame owner always pass. Frames of this engine pass only while
// session_stands finds their session in one of the two maps; it is given the ETP.CM PGN and the
// EOMA control byte.
bool EtpHandler::may_send(const J1939TxItem& item) const {
    const auto* owner = std::get_if<TransportFrame>(&item.owner);
    if (!owner) return true;  // not a frame of this engine
    return session_stands(*owner, item.message, kPgnEtpCm, kEtpCmEoma, tx_sessions_, rx_sessions_);
}

// ---- Dispatch ----

bool EtpHandler::handle_incoming_message(const J1939Message& frame, EngineOutbox& out) {
    // Extended transfers go to one destination only.
    if (frame.destination_address == kGlobalAddress) return true;
    // Data frames are recognised by PGN alone. Every other frame is read as ETP.CM, and returning
    // false when no control byte can be read reports the frame as unhandled.
    if (frame.pgn == kPgnEtpDt) {
        handle_dt(frame, out);
        return true;
    }
    const auto bytes = bytes_of(frame);
    const auto control = tp_cm_control(bytes);
    if (!control) return false;
    // Each parser accepts only its own control byte, so at most one branch matches. The Abort uses
    // TP.CM's layout and is read by parse_abort.
    if (auto rts = parse_etp_rts(bytes)) {
        handle_rts(frame, *rts, out);
    } else if (auto cts = parse_etp_cts(bytes)) {
        handle_cts(frame, *cts, out);
    } else if (auto dpo = parse_etp_dpo(bytes)) {
        handle_dpo(frame, *dpo, out);
    } else if (auto eoma = parse_etp_eoma(bytes)) {
        handle_eoma(frame, *eoma, out);
    } else if (*control == kTpCmAbort) {
        handle_abort(frame, bytes, out);
    } else {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "Unknown ETP.CM control byte: ", *control);
        return false;
    }
    return true;
}

// ---- Reception ----

void EtpHandler::handle_rts(const J1939Message& frame, const EtpRtsFrame& rts, EngineOutbox& out) {
    const std::uint8_t originator = frame.source_address;
    const std::uint8_t destination = frame.destination_address;
    // No value means this node does not serve the destination. A zero value makes a listening
    // session, which tracks the transfer but sends no CTS, EOMA or Abort.
    const std::optional<std::uint8_t> local = shared_.addresses->respond_of(destination);
    if (!local) return;  // someone else's transfer
    const bool respond = *local != 0;
    const SessionKey key{originator, destination};
    // A new RTS from the same originator replaces the transfer it gave up.
    if (rx_sessions_.erase(key) > 0) {
        NEMBRA_LOG_REPEATS_INFO(*shared_.frame_log, kTarget, "New ETP RTS replaces ETP RX session ", key);
    }
    // A refusal leaves no session behind and answers only when this node responds for the
    // destination.
    const auto refuse = [&](std::uint8_t reason) {
        if (respond)
            send_frame(cm(destination, originator, encode(AbortFrame{reason, kRoleResponder, rts.pgn})),
                       TransportFrame{SessionRole::Receiver, key, 0}, out);
    };
    if (rts.size > shared_.options->max_message_size) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP RTS announces ", rts.size,
                                " bytes, more than the largest message size ",
                                shared_.options->max_message_size, " ", key);
        refuse(kAbortResourcesNeeded);
        return;
    }
    // Sizes below 1786 belong to the classic transport protocol.
    if (rts.size < kMinEtpMessageSize) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP RTS announces ", rts.size, " bytes ", key);
        refuse(kAbortOther);
        return;
    }

    EtpSession session;
    // The buffer is sized to the announced length up front; handle_dt fills it packet by packet.
    session.message.data = MessageData(rts.size);
    session.message.priority = 0;
    session.message.source_address = originator;
    // Only the low 18 bits of the announced PGN are kept. For example, a PDU1 PGN 0x0EF12 is
    // stored as 0x0EF00, with the destination taken from the frame.
    const std::uint32_t pgn = rts.pgn & 0x3FFFF;
    if (is_pdu1(pgn)) {
        // The low byte of a PDU1 PGN is the destination, which the identifier carries.
        session.message.pgn = pgn & 0x3FF00;
        session.message.destination_address = destination;
    } else {
        session.message.pgn = pgn;
        session.message.destination_address = kGlobalAddress;
    }
    session.respond = respond;
    session.total = etp_packet_count(rts.size);
    session.next_packet = 1;
    // A listening session sizes no CTS, so its windows admit the largest count a DPO byte can
    // carry.
    session.max_packets =
        respond ? static_cast<std::uint8_t>(shared_.options->max_packets_cts) : std::uint8_t{255};
    session.id = shared_.next_session_id();
    // The reference points at the stored session, which send_cts then updates in place.
    EtpSession& stored = rx_sessions_.insert_or_assign(key, std::move(session)).first->second;
    send_cts(key, stored, out);
}

void EtpHandler::send_cts(const SessionKey& key, EtpSession& session, EngineOutbox& out) {
    // The window is the rest of the message, capped at max_packets. For example, total 300,
    // next_packet 256 and max 16 give count 16, offset 255 and window_end 271.
    const std::uint32_t count =
        std::min<std::uint32_t>(session.total - session.next_packet + 1, session.max_packets);
    session.offset = session.next_packet - 1;
    session.window_end = session.offset + count;
    // A listening session also moves to WaitingForDpo with a T2 deadline, so a silent originator
    // still times it out.
    session.state = EtpState::WaitingForDpo;
    set_deadline(session, Millis(shared_.options->t2_ms), out);
    if (!session.respond) return;
    const EtpCtsFrame cts{static_cast<std::uint8_t>(count), session.next_packet, tp_pgn(session.message.pgn)};
    send_frame(cm(key.dest_addr, key.src_addr, encode(cts)), receiver_frame(key, session), out);
}

void EtpHandler::handle_dpo(const J1939Message& frame, const EtpDpoFrame& dpo, EngineOutbox& out) {
    const SessionKey key{frame.source_address, frame.destination_address};
    const auto found = rx_sessions_.find(key);
    if (found == rx_sessions_.end()) return;
    EtpSession& session = found->second;
    // Packets the CTS window still covers from next_packet. For example, window_end 271 and
    // next_packet 256 give 16.
    const std::uint32_t asked = session.window_end - (session.next_packet - 1);
    // The DPO must start right after the last packet received and announce 1 to `asked` packets.
    // Otherwise the reception fails, and only a responding session sends an Abort.
    if (dpo.offset != session.next_packet - 1 || dpo.packets == 0 || dpo.packets > asked) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP DPO of ", unsigned{dpo.packets},
                                " packets after packet ", dpo.offset, " does not fit the window of ", asked,
                                " packets from packet ", session.next_packet, ", aborting ", key);
        if (session.respond) send_abort(key, session, SessionRole::Receiver, kAbortBadDpoOffset, out);
        finish_rx(key, Outcome::Failed, frame.timestamp, out);
        return;
    }
    // A smaller DPO window lowers window_end, so the next CTS follows that window's last packet.
    session.offset = dpo.offset;
    session.window_end = dpo.offset + dpo.packets;
    session.state = EtpState::ReceivingData;
    set_deadline(session, Millis(shared_.options->t2_ms), out);
}

void EtpHandler::handle_dt(const J1939Message& frame, EngineOutbox& out) {
    const auto dt = parse_dt(bytes_of(frame));
    if (!dt) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "Received ETP.DT message with invalid data");
        return;
    }
    const SessionKey key{frame.source_address, frame.destination_address};
    const auto found = rx_sessions_.find(key);
    // A DT frame with no reception under its key is dropped silently.
    if (found == rx_sessions_.end()) return;
    EtpSession& session = found->second;
    // A sender that leaves out the DPO numbers its packets from the packet the CTS asked for.
    if (session.state == EtpState::WaitingForDpo) session.state = EtpState::ReceivingData;
    // The frame's sequence counts from the window offset. For example, offset 255 and sequence 3
    // give packet 258.
    const std::uint32_t packet = session.offset + dt->sequence;

    // Any other out-of-order packet is ignored without renewing the deadline, so a gap ends in a
    // timeout unless the window's last packet arrives.
    if (packet != session.next_packet) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "Received out-of-order ETP.DT packet, ",
                                session.next_packet, " != ", packet);
        // The window's last packet came instead of the one expected: ask again from there.
        if (!session.respond || packet != session.window_end) return;
        if (++session.retries > kMaxRetries) {
            NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget,
                                    "Maximum retransmissions reached, aborting ETP session ", key);
            send_abort(key, session, SessionRole::Receiver, kAbortRetransmissions, out);
            finish_rx(key, Outcome::Failed, frame.timestamp, out);
            return;
        }
        // send_cts restarts the window at next_packet, which is the first packet missing.
        send_cts(key, session, out);
        return;
    }
    const std::uint32_t size = size_of(session);
    const std::size_t start = static_cast<std::size_t>(packet - 1) * kBytesPerPacket;
    // The last packet may need fewer than seven bytes. A longer payload is accepted, and only the
    // wanted bytes are copied.
    const std::size_t wanted = std::min<std::size_t>(kBytesPerPacket, size - start);
    if (dt->payload.size() < wanted) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget,
                                "Ignoring ETP.DT packet with invalid data length, ", dt->payload.size(),
                                " != ", wanted);
        return;
    }
    std::copy_n(dt->payload.begin(), wanted, session.message.data->begin() + start);

    // The message's last packet ends the reception whatever the window. A responding session sends
    // the EOMA with the full size before the message is handed on.
    if (packet == session.total) {
        if (session.respond) {
            const EtpEomaFrame eoma{size, tp_pgn(session.message.pgn)};
            send_frame(cm(key.dest_addr, key.src_addr, encode(eoma)), receiver_frame(key, session), out);
        }
        finish_rx(key, Outcome::Complete, frame.timestamp, out);
        return;
    }
    session.next_packet = packet + 1;
    // At the window's end the next CTS goes out at once. Inside a window, each packet renews the
    // T2 deadline.
    if (packet == session.window_end) {
        send_cts(key, session, out);
    } else {
        set_deadline(session, Millis(shared_.options->t2_ms), out);
    }
}

void EtpHandler::handle_abort(const J1939Message& frame, std::span<const std::uint8_t> bytes,
                              EngineOutbox& out) {
    const auto abort = parse_abort(bytes);
    if (!abort) return;
    // Role 0 comes from an originator (our reception), 1 from a responder (our transmission); stacks that
    // leave the byte unset mean whichever of the two sessions exists.
    const SessionKey rx_key{frame.source_address, frame.destination_address};
    if (abort->role != kRoleResponder && rx_sessions_.contains(rx_key)) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP RX session aborted by remote ", rx_key,
                                ", reason ", unsigned{abort->reason});
        finish_rx(rx_key, Outcome::Failed, frame.timestamp, out);
    }
    // The transmission key has this node, the Abort's destination, as its source.
    const SessionKey tx_key{frame.destination_address, frame.source_address};
    if (abort->role != kRoleOriginator && tx_sessions_.contains(tx_key)) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP TX session aborted by remote ", tx_key,
                                ", reason ", unsigned{abort->reason});
        finish_tx(tx_key, Outcome::Failed, frame.timestamp, out);
    }
}

// ---- Transmission ----

EngineResult<> EtpHandler::send(J1939Message message, std::optional<std::uint32_t> tx_tag,
                                EngineOutbox& out) {
    // A message without a data buffer counts as size zero and is refused.
    const std::size_t size = message.data ? message.data->size() : 0;
    if (size < kMinEtpMessageSize || size > shared_.options->max_message_size) {
        NEMBRA_LOG_ERROR(kTarget, "Message of ", size, " bytes exceeds the largest message size ",
                         shared_.options->max_message_size);
        return engine_error("Invalid message size", kErrInvalid);
    }
    if (message.destination_address == kGlobalAddress) {
        NEMBRA_LOG_ERROR(kTarget, "Messages of more than ", kMaxMessageSize,
                         " bytes go to one destination, not to the global address");
        return engine_error("Invalid destination for a message of more than 1785 bytes", kErrInvalid);
    }
    // A node sends only from an address it holds; the transfer's frames would not be written anyway.
    if (!holds(message.source_address)) {
        return engine_error(str_cat("Source address ", unsigned{message.source_address}, " not claimed"),
                            kErrNotOpen);
    }
    // When the gate refuses this source for a connection-mode transfer, nothing is queued.
    if (!shared_.gate->acquire(message.source_address, TransferKind::ConnectionMode)) {
        return engine_error("Another client has an ongoing session with the same source address", kErrBusy);
    }
    // Queued first, then started by start_waiting. The message stays queued while a transmission
    // with the same source and destination runs.
    waiting_.push_back(Waiting{std::move(message), tx_tag});
    start_waiting(out);
    return {};
}

void EtpHandler::start_waiting(EngineOutbox& out) {
    // Each item present at entry is visited once by rotating the queue. A blocked item goes to the
    // back, which keeps the order among blocked items, and the entry count stops the loop from
    // revisiting it.
    for (std::size_t n = waiting_.size(); n > 0; --n) {
        Waiting item = std::move(waiting_.front());
        waiting_.pop_front();
        const SessionKey key{item.message.source_address, item.message.destination_address};
        // An item whose address was lost waits for end_sessions_of_lost_addresses, which ends it.
        if (tx_sessions_.contains(key) || !holds(key.src_addr)) {
            waiting_.push_back(std::move(item));
            continue;
        }
        EtpSession session;
        session.message = std::move(item.message);
        session.tx_tag = item.tx_tag;
        session.total = etp_packet_count(size_of(session));
        session.id = shared_.next_session_id();
        EtpSession& stored = tx_sessions_.insert_or_assign(key, std::move(session)).first->second;
        const EtpRtsFrame rts{size_of(stored), tp_pgn(stored.message.pgn)};
        // The RTS goes out first, then the session waits for a CTS under the T3 deadline.
        send_frame(cm(key.src_addr, key.dest_addr, encode(rts)), sender_frame(key, stored), out);
        stored.state = EtpState::WaitingForCts;
        set_deadline(stored, Millis(shared_.options->t3_ms), out);
    }
}

void EtpHandler::handle_cts(const J1939Message& frame, const EtpCtsFrame& cts, EngineOutbox& out) {
    // The CTS comes from the responder, so the transmission key swaps the frame's source and
    // destination.
    const SessionKey key{frame.destination_address, frame.source_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    EtpSession& session = found->second;
    const auto abort_with = [&](std::uint8_t reason) {
        send_abort(key, session, SessionRole::Sender, reason, out);
        finish_tx(key, Outcome::Failed, frame.timestamp, out);
    };
    // A CTS arriving in WaitingForCts or WaitingForEoma starts a new window. One arriving while a
    // window is being sent aborts the transfer.
    if (session.state == EtpState::SendingData) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget,
                                "Received ETP CTS during data transfer, aborting ", key);
        abort_with(kAbortCtsDuringData);
        return;
    }
    // A hold only pushes the deadline to T4; the state and window stay as they are.
    if (cts.packets == 0) {  // a hold
        set_deadline(session, Millis(shared_.options->t4_ms), out);
        return;
    }
    if (cts.next_packet < 1 || cts.next_packet > session.total) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "Received ETP CTS asking for packet ",
                                cts.next_packet, " of ", session.total, ", aborting ", key);
        abort_with(kAbortOther);
        return;
    }
    // Asking again for packets sent already is a retransmission request.
    if (cts.next_packet < session.next_packet && ++session.retries > kMaxRetries) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget,
                                "Maximum retransmissions reached, aborting ETP session ", key);
        abort_with(kAbortRetransmissions);
        return;
    }
    session.offset = cts.next_packet - 1;
    // The window is clipped to the message. For example, offset 290, 255 packets asked and total
    // 300 give window_end 300, so the DPO announces 10 packets.
    session.window_end = std::min(session.offset + cts.packets, session.total);
    session.next_packet = cts.next_packet;
    // acknowledged restarts at the offset, so send_packets can release up to kPacketsInFlight
    // packets past it.
    session.acknowledged = session.offset;
    session.state = EtpState::SendingData;
    const EtpDpoFrame dpo{static_cast<std::uint8_t>(session.window_end - session.offset), session.offset,
                          tp_pgn(session.message.pgn)};
    send_frame(cm(key.src_addr, key.dest_addr, encode(dpo)), sender_frame(key, session), out);
    send_packets(key, session, out);
}

void EtpHandler::send_packets(const SessionKey& key, EtpSession& session, EngineOutbox& out) {
    // Releases packets while the window has some left and no more than kPacketsInFlight await
    // acknowledgement. For example, with acknowledged 255, only packet 256 goes out until
    // handle_tx_ack moves acknowledged to 256.
    while (session.next_packet <= session.window_end &&
           session.next_packet - session.acknowledged <= kPacketsInFlight) {
        auto packet = create_etp_dt_message(key.src_addr, key.dest_addr, session.next_packet, session.offset,
                                            bytes_of(session.message));
        // The bounds set by handle_cts keep each packet inside the message and its sequence within
        // 1 to 255.
        if (!packet) return;
        send_frame(std::move(*packet), sender_frame(key, session), out);
        ++session.next_packet;
    }
    // Packets left in the window wait for acknowledgements under a T2 deadline.
    if (session.next_packet <= session.window_end) {
        set_deadline(session, Millis(shared_.options->t2_ms), out);
        return;
    }
    // The window's last packet is handed out: the receiver answers with a CTS for the next window, or with
    // the EOMA after the message's last packet. Acknowledgements of the packets still on their way release
    // nothing more.
    session.state = session.window_end == session.total ? EtpState::WaitingForEoma : EtpState::WaitingForCts;
    set_deadline(session, Millis(shared_.options->t3_ms), out);
}

void EtpHandler::handle_tx_ack(const J1939Message& frame, EngineOutbox& out) {
    // Only written ETP.DT frames of a transmission in SendingData move its window.
    if (frame.pgn != kPgnEtpDt) return;
    const SessionKey key{frame.source_address, frame.destination_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    EtpSession& session = found->second;
    if (session.state != EtpState::SendingData) return;
    // Only the acknowledgement of the oldest packet in flight counts; a late one of an earlier window does
    // not.
    const auto acked = bytes_of(frame);
    const std::uint32_t expected = session.acknowledged + 1;
    // Byte 0 of the written frame is its sequence, compared modulo 256 with expected - offset. For
    // example, offset 255 and acknowledged 255 expect sequence 1. When expected has reached
    // next_packet, no packet is in flight.
    if (expected >= session.next_packet || acked.empty() || acked[0] != ((expected - session.offset) & 0xFF))
        return;
    session.acknowledged = expected;
    send_packets(key, session, out);
}

void EtpHandler::handle_tx_failed(const J1939Message& frame, EngineOutbox& out) {
    const auto bytes = bytes_of(frame);
    // One of our transmissions: its RTS, a DPO or a packet. The responder may know of the transfer (a write
    // reported failed can still have gone out): the Abort tells it, so that it neither waits nor ends a later
    // transfer with the same key.
    const SessionKey tx_key{frame.source_address, frame.destination_address};
    // Frames are told apart by parsing their bytes. A failed frame that is neither RTS, DPO nor DT
    // leaves the transmission under this key running.
    const bool sent_as_originator = frame.pgn == kPgnEtpDt || parse_etp_rts(bytes) || parse_etp_dpo(bytes);
    if (const auto found = tx_sessions_.find(tx_key); found != tx_sessions_.end() && sent_as_originator) {
        NEMBRA_LOG_WARN(kTarget, "ETP frame of session ", tx_key,
                        " could not be sent, ending the transmission");
        send_abort(tx_key, found->second, SessionRole::Sender, kAbortResourcesNeeded, out);
        finish_tx(tx_key, Outcome::Failed, frame.timestamp, out);
        return;
    }
    // One of our receptions: a CTS we answered with. (An EOMA or Abort comes after its session ended.)
    if (frame.pgn != kPgnEtpCm || !parse_etp_cts(bytes)) return;
    const SessionKey rx_key{frame.destination_address, frame.source_address};
    const auto found = rx_sessions_.find(rx_key);
    // A listening session sends no CTS, so a failed CTS cannot belong to it.
    if (found == rx_sessions_.end() || !found->second.respond) return;
    NEMBRA_LOG_WARN(kTarget, "ETP frame of RX session ", rx_key, " could not be sent, ending the reception");
    send_abort(rx_key, found->second, SessionRole::Receiver, kAbortResourcesNeeded, out);
    finish_rx(rx_key, Outcome::Failed, frame.timestamp, out);
}

void EtpHandler::handle_eoma(const J1939Message& frame, const EtpEomaFrame& eoma, EngineOutbox& out) {
    const SessionKey key{frame.destination_address, frame.source_address};
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    const EtpSession& session = found->second;
    // Only once the last packet went out can the responder have the whole message.
    if (session.state != EtpState::WaitingForEoma) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "Received ETP EOMA in state ", session.state,
                                " before the last packet was sent, ignoring ", key);
        return;
    }
    // Both PGNs go through tp_pgn before comparing. A mismatch still ends the transmission, but as
    // failed.
    const bool matches = eoma.size == size_of(session) && tp_pgn(eoma.pgn) == tp_pgn(session.message.pgn);
    if (!matches) {
        NEMBRA_LOG_REPEATS_WARN(*shared_.frame_log, kTarget, "ETP EOMA of ", eoma.size, " bytes for PGN ",
                                eoma.pgn, " does not match session ", key);
    }
    finish_tx(key, matches ? Outcome::Complete : Outcome::Failed, frame.timestamp, out);
}

// ---- Timeouts and ends ----

std::optional<Instant> EtpHandler::handle_timeout(EngineOutbox& out) {
    const Instant now = shared_.clock->now();
    // Keys are collected first because finish_tx and finish_rx erase entries from the maps being
    // walked.
    std::vector<SessionKey> keys;
    for (const auto& [key, session] : tx_sessions_) {
        if (session.deadline && *session.deadline <= now) keys.push_back(key);
    }
    for (const SessionKey& key : keys) {
        const EtpSession& session = tx_sessions_.at(key);
        NEMBRA_LOG_WARN(kTarget, "ETP session ", key, " timed out in state ", session.state);
        send_abort(key, session, SessionRole::Sender, kAbortTimeout, out);
        finish_tx(key, Outcome::Failed, std::nullopt, out);
    }
    keys.clear();
    for (const auto& [key, session] : rx_sessions_) {
        if (session.deadline && *session.deadline <= now) keys.push_back(key);
    }
    for (const SessionKey& key : keys) {
        const EtpSession& session = rx_sessions_.at(key);
        NEMBRA_LOG_WARN(kTarget, "ETP RX session ", key, " timed out in state ", session.state);
        if (session.respond) send_abort(key, session, SessionRole::Receiver, kAbortTimeout, out);
        finish_rx(key, Outcome::Failed, std::nullopt, out);
    }
    // The earliest deadline left, including those of sessions started by finish_tx during this
    // call, is returned and recorded in announced_. After that, set_deadline asks for a wake only
    // when a deadline comes sooner.
    std::optional<Instant> earliest;
    for (const auto* sessions : {&tx_sessions_, &rx_sessions_}) {
        for (const auto& [key, session] : *sessions) {
            if (session.deadline && (!earliest || *session.deadline < *earliest)) earliest = session.deadline;
        }
    }
    announced_ = earliest;
    return earliest;
}

void EtpHandler::end_sessions_of_lost_addresses(EngineOutbox& out) {
    // Waiting messages first, so that the ends below start none of them.
    for (auto item = waiting_.begin(); item != waiting_.end();) {
        const std::uint8_t source = item->message.source_address;
        if (holds(source)) {
            ++item;
            continue;
        }
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{source}, " lost: waiting ETP message to ",
                        unsigned{item->message.destination_address}, " not sent");
        fail_waiting(*item, out);
        item = waiting_.erase(item);
        // A source with no other waiting item or session is released at once.
        if (!sends_from(source)) released_.push_back(source);
    }
    // Transmissions from a lost address end without an Abort; send_abort would send nothing from
    // it anyway.
    std::vector<SessionKey> keys;
    for (const auto& [key, session] : tx_sessions_) {
        if (!holds(key.src_addr)) keys.push_back(key);
    }
    for (const SessionKey& key : keys) {
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{key.src_addr}, " lost: ending ETP session ", key);
        finish_tx(key, Outcome::Failed, std::nullopt, out);
    }
    keys.clear();
    for (const auto& [key, session] : rx_sessions_) {
        // Receptions are keyed originator first, so the local address is dest_addr.
        if (!holds(key.dest_addr)) keys.push_back(key);
    }
    for (const SessionKey& key : keys) {
        NEMBRA_LOG_WARN(kTarget, "Address ", unsigned{key.dest_addr}, " lost: ending ETP RX session ", key);
        finish_rx(key, Outcome::Failed, std::nullopt, out);
    }
}

void EtpHandler::fail_waiting(Waiting& item, EngineOutbox& out) {
    // A message sent without a tag gets no report.
    if (!item.tx_tag) return;
    J1939Message report = std::move(item.message);
    // The report keeps the message's addressing but drops its data and timestamp.
    report.data.reset();
    report.timestamp.reset();
    out.events.push_back(TxError{*item.tx_tag, std::move(report)});
}

void EtpHandler::finish_tx(const SessionKey& key, Outcome outcome, std::optional<std::uint64_t> timestamp,
                           EngineOutbox& out) {
    const auto found = tx_sessions_.find(key);
    if (found == tx_sessions_.end()) return;
    // The session is moved out and erased before events and start_waiting run, so a waiting
    // message with the same key can start at once.
    EtpSession session = std::move(found->second);
    tx_sessions_.erase(found);
    if (session.tx_tag) {
        J1939Message report = std::move(session.message);
        report.data.reset();
        report.timestamp = timestamp;
        if (outcome == Outcome::Complete) {
            out.events.push_back(TxAck{*session.tx_tag, std::move(report)});
        } else {
            out.events.push_back(TxError{*session.tx_tag, std::move(report)});
        }
    }
    start_waiting(out);
    // start_waiting runs first, so a message from this source that starts now keeps the source
    // from being released.
    if (!sends_from(key.src_addr)) released_.push_back(key.src_addr);
}

void EtpHandler::finish_rx(const SessionKey& key, Outcome outcome, std::optional<std::uint64_t> timestamp,
                           EngineOutbox& out) {
    const auto found = rx_sessions_.find(key);
    if (found == rx_sessions_.end()) return;
    J1939Message message = std::move(found->second.message);
    rx_sessions_.erase(found);
    // The timestamp is that of the frame that ended the reception, or none after a timeout or a
    // lost address.
    message.timestamp = timestamp;
    if (outcome == Outcome::Complete) {
        out.events.push_back(RxMessage{std::move(message)});
    } else {
        message.data.reset();
        out.events.push_back(RxError{std::move(message)});
    }
}

void EtpHandler::send_abort(const SessionKey& key, const EtpSession& session, SessionRole role,
                            std::uint8_t reason, EngineOutbox& out) {
    const bool sender = role == SessionRole::Sender;
    // The originator's Abort goes from source to destination and the responder's the other way.
    // The role byte tells the peer which of its sessions ends.
    const std::uint8_t from = sender ? key.src_addr : key.dest_addr;
    const std::uint8_t to = sender ? key.dest_addr : key.src_addr;
    // No word from an address that is no longer ours.
    if (!holds(from)) return;
    const AbortFrame abort{reason, sender ? kRoleOriginator : kRoleResponder, tp_pgn(session.message.pgn)};
    send_frame(cm(from, to, encode(abort)), TransportFrame{role, key, 0}, out);
}

void EtpHandler::set_deadline(EtpSession& session, Millis after, EngineOutbox& out) {
    const Instant deadline = shared_.clock->now() + after;
    session.deadline = deadline;
    // A later deadline than the one the transmit thread already wakes for is found by that call.
    if (announced_ && *announced_ <= deadline) return;
    // announced_ remembers the earliest wake requested, so later deadlines add no request.
    out.wake_by(deadline);
    announced_ = deadline;
}

void EtpHandler::send_frame(J1939Message message, const TransportFrame& owner, EngineOutbox& out) {
    out.frames.push_back(J1939TxItem{std::move(message), owner, shared_.clock->now()});
}

}  // namespace nembra
