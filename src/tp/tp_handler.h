#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/log_repeats.h"
#include "internal_types/engine_error.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/frame_owner.h"
#include "internal_types/j1939_message.h"
#include "internal_types/local_addresses.h"
#include "internal_types/transfer_gate.h"
#include "tp/etp_handler.h"
#include "tp/tp_frames.h"
#include "tp/tp_options.h"
#include "tp/tp_session.h"

namespace nembra {

// The transport-protocol engine of one J1939 channel: segments messages of 9 to 1785 bytes into BAM or
// RTS/CTS transfers and reassembles them from the bus. It has no thread: the receive work, the transmit
// thread and the application's calls drive it, always under the owner's mutex. It never writes to the bus
// and sends nothing itself: each call appends its frames, its timer request and its outcomes for the
// application to the outbox it is given.
class TpHandler {
  public:
    // `gate` decides whether a transmission may start from an address that other clients of the CAN channel
    // may use too; none: the channel has its CAN channel to itself (LocalTransferGate). `addresses` are the
    // channel's claimed addresses, which the address-claim engine keeps; none: a set of the engine's own.
    explicit TpHandler(std::shared_ptr<const Clock> clock = steady_clock(),
                       std::unique_ptr<TransferGate> gate = nullptr,
                       std::shared_ptr<LocalAddresses> addresses = nullptr);
    // The extended transport protocol keeps pointers into the engine.
    TpHandler(const TpHandler&) = delete;
    TpHandler& operator=(const TpHandler&) = delete;

    // The channel opened: frames are taken and messages accepted from now on.
    void initialize();
    // Drops the queue and every session (no events); options survive. Frames that arrive afterwards are
    // dropped.
    void stop();

    // Options 2 to 8; other ids fail with "Invalid option".
    EngineResult<std::uint32_t> get_tp_option(std::uint32_t id) const;
    EngineResult<> set_tp_option(std::uint32_t id, std::uint32_t value);
    // The largest message sent and received (1785 to 117440505; above 1785 bytes by the extended transport
    // protocol); a value outside fails with "Invalid value for largest message size".
    std::uint32_t max_message_size() const { return options_.max_message_size; }
    EngineResult<> set_max_message_size(std::uint32_t value);

    // The addresses this channel sends from and answers for, with their respond flags (0: receptions
    // addressed to it are reassembled silently).
    const LocalAddresses& local_addresses() const { return *addresses_; }

    // A received TP.CM / TP.DT or ETP.CM / ETP.DT frame (never a local echo). True when the engine took it;
    // false when it is no such frame or a malformed connection-management frame.
    bool handle_incoming_message(const J1939Message& frame, EngineOutbox& out);
    // A frame of either protocol that came back as a local echo. One sent from an address this channel holds
    // is the channel's own and is dropped; any other was written by another client of the CAN channel
    // (another process on the same bus) and is handled as a received frame.
    bool handle_local_echo(const J1939Message& frame, EngineOutbox& out);
    // The transmit acknowledgement of one of the engine's own TP frames.
    void handle_tx_ack(const J1939Message& frame, EngineOutbox& out);
    // One of the engine's own TP frames could not be written: its transmission ends at once.
    void handle_tx_failed(const J1939Message& frame, EngineOutbox& out);
    // A message of 9 to 1785 bytes to send: broadcast (BAM) to destination 255, else by RTS/CTS; a longer
    // one, up to the largest message size, to one destination by the extended transport protocol. Yields
    // frames and a timer request, never an event.
    EngineResult<> send_tp_message(J1939Message message, std::optional<std::uint32_t> tx_tag,
                                   EngineOutbox& out);
    // Ends sessions whose deadline has passed; the next instant to be called at, if any.
    std::optional<Instant> handle_timeout(EngineOutbox& out);
    // Ends every transfer of an address the channel no longer holds (lost to another NAME, released): its
    // running sessions in both roles and the messages waiting to be sent from it, each with an error event
    // for the application. Nothing goes on the bus for them, no Abort either: the address is not ours. Then
    // the addresses' drops are settled: frames to them concern the channel no more.
    void end_sessions_of_lost_addresses(EngineOutbox& out);
    // Whether a frame the engine handed out may still be written: the engine runs, the frame's source
    // address is still ours, and the session it belongs to still stands. An Abort or EOMA, which ends its
    // session, and a refusal, which belongs to none, need only the address. The transmit thread asks this
    // under the engine's lock and writes the frame before it lets the lock go, so that nothing of a session
    // that ended (abort, timeout, completion, lost address, close) goes on the bus.
    bool may_send(const J1939TxItem& item) const;

  private:
    enum class TxOutcome { Complete, Failed };
    enum class RxOutcome { Complete, Failed };

    // Reception.
    void handle_rts(const J1939Message& frame, const RtsFrame& rts, EngineOutbox& out);
    void handle_bam(const J1939Message& frame, const BamFrame& bam, EngineOutbox& out);
    void handle_dt(const J1939Message& frame, EngineOutbox& out);
    void handle_abort(const J1939Message& frame, const AbortFrame& abort, EngineOutbox& out);
    // Transmission.
    void handle_cts(const J1939Message& frame, const CtsFrame& cts, EngineOutbox& out);
    void handle_eomack(const J1939Message& frame, const EomAckFrame& eomack, EngineOutbox& out);
    void process_tx_queue(EngineOutbox& out);
    void start_transmission(TxQueueItem item, EngineOutbox& out);
    // Sends the next TP.DT of a transmission and remembers that its acknowledgement releases the next one.
    void send_packet(TpSession& session, const SessionKey& key, int sequence, std::uint32_t delay_ms,
                     EngineOutbox& out);
    // Whether a transmission with this key may start now: the gate allows it, and where the gate refuses a
    // busy key, none with this key runs.
    bool may_start(const SessionKey& key);
    // A transmission of `kind` from `source` ended or was dropped: once no other of that kind from `source`
    // runs or waits, the gate hears of it.
    void release_if_last(std::uint8_t source, TransferKind kind);
    // Tells the gate of the sources whose last extended transmission ended.
    void release_etp_sources();
    // A new session's number; never 0.
    std::uint32_t next_session_id();
    bool holds(std::uint8_t address) const { return addresses_->respond_of(address).has_value(); }
    // A message that waited and will not be sent: its error event, if tagged.
    static void fail_waiting(TxQueueItem& item, EngineOutbox& out);

    // The one end of every session: it leaves its map, a transmission releases its gate and lets waiting
    // messages start, and the outcome goes to the application.
    void finish_tx(SessionKey key, TxOutcome outcome, std::optional<std::uint64_t> timestamp,
                   EngineOutbox& out);
    void finish_rx(SessionKey key, RxOutcome outcome, std::optional<std::uint64_t> timestamp,
                   EngineOutbox& out);

    // Sets a session's deadline and makes sure the transmit thread wakes for it.
    void set_deadline(TpSession& session, Instant deadline, EngineOutbox& out);
    // The only way a TP frame leaves the engine: to be written no earlier than `delay_ms` from now.
    void send_with_delay(const J1939Message& message, std::uint32_t delay_ms, const TransportFrame& owner,
                         EngineOutbox& out);

    std::shared_ptr<const Clock> clock_;
    // The lines that peers' frames cause, each repeat within a second only counted.
    log::RepeatFilter frame_log_;
    std::unique_ptr<TransferGate> gate_;
    std::shared_ptr<LocalAddresses> addresses_;

    bool running_ = false;  // between initialize() and stop()
    std::deque<TxQueueItem> tx_queue_;
    std::unordered_map<SessionKey, TpSession> tx_sessions_;
    std::unordered_map<SessionKey, TpSession> rx_sessions_;
    TpOptions options_ = default_tp_options();
    std::uint32_t last_session_id_ = 0;
    // The earliest instant the transmit thread was asked to call handle_timeout at and has not yet reached;
    // a later deadline needs no request, since that call finds it.
    std::optional<Instant> announced_;
    // Transfers of more than 1785 bytes; after the members it borrows.
    EtpHandler etp_;
};

}  // namespace nembra
