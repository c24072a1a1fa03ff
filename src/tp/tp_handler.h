#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/log_repeats.h"
#include "internal_types/ac_state.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "internal_types/transfer_gate.h"
#include "tp/tp_frames.h"
#include "tp/tp_options.h"
#include "tp/tp_session.h"

namespace nembra {

// The transport-protocol engine of one J1939 channel: segments messages of 9 to 1785 bytes into BAM or
// RTS/CTS transfers and reassembles them from the bus. It has no thread: the receive thread, the transmit
// thread and the application's calls drive it, always under the owner's mutex. It never writes to the bus:
// its frames and timer requests go to the transmit thread, its outcomes to the application's queue.
class TpHandler {
  public:
    // `gate` decides whether a transmission may start from an address that other clients of the CAN channel
    // may use too; none: the channel has its CAN channel to itself (LocalTransferGate).
    explicit TpHandler(std::shared_ptr<const Clock> clock = steady_clock(),
                       std::unique_ptr<TransferGate> gate = nullptr);

    // Installs both senders (dropping earlier ones); called when the channel opens.
    void initialize(ChannelEventSender channel_events, AppEventSender app_events);
    // Drops both senders, the queue and every session (no events); options and local addresses survive.
    // Frames that arrive afterwards are dropped.
    void stop();

    // Options 2 to 8; other ids fail with "Invalid option".
    EngineResult<std::uint32_t> get_tp_option(std::uint32_t id) const;
    EngineResult<> set_tp_option(std::uint32_t id, std::uint32_t value);

    // An address of this channel's clients changed claim state: a claimed address is ours, with its respond
    // flag (0: receptions addressed to it are reassembled silently); any other state makes it not ours.
    void on_claim_state(std::uint8_t address, AcState state, std::uint8_t respond);
    // Claimed addresses with their respond flags.
    const std::map<std::uint8_t, std::uint8_t>& local_addresses() const { return local_addresses_; }

    // A received TP.CM / TP.DT frame (never a local echo). True when the engine took it; false when it is no
    // TP frame or a malformed TP.CM frame.
    bool handle_incoming_message(const J1939Message& frame);
    // The transmit acknowledgement of one of the engine's own TP frames.
    void handle_tx_ack(const J1939Message& frame);
    // One of the engine's own TP frames could not be written: its transmission ends at once.
    void handle_tx_failed(const J1939Message& frame);
    // A message of 9 to 1785 bytes to send: broadcast (BAM) to destination 255, else by RTS/CTS.
    EngineResult<> send_tp_message(J1939Message message, std::optional<std::uint32_t> tx_tag);
    // Ends sessions whose deadline has passed; the next instant to be called at, if any.
    std::optional<Instant> handle_timeout();

    // The only way a TP frame leaves the engine: hands it to the transmit thread, to be written no earlier
    // than `delay_ms` from now with transmit tag 0, so that its acknowledgement comes back to this engine.
    void send_with_delay(const J1939Message& message, std::uint32_t delay_ms);

  private:
    enum class TxOutcome { Complete, Failed };
    enum class RxOutcome { Complete, Failed, Silent };

    // Reception.
    void handle_rts(const J1939Message& frame, const RtsFrame& rts);
    void handle_bam(const J1939Message& frame, const BamFrame& bam);
    void handle_dt(const J1939Message& frame);
    void handle_abort(const J1939Message& frame, const AbortFrame& abort);
    // Transmission.
    void handle_cts(const J1939Message& frame, const CtsFrame& cts);
    void handle_eomack(const J1939Message& frame, const EomAckFrame& eomack);
    void process_tx_queue();
    void start_transmission(TxQueueItem item);
    // Sends the next TP.DT of a transmission and remembers that its acknowledgement releases the next one.
    void send_packet(TpSession& session, int sequence, std::uint32_t delay_ms);
    // Whether a transmission with this key may start now: the gate allows it, and where the gate refuses a
    // busy key, none with this key runs.
    bool may_start(const SessionKey& key);
    // A transmission of `kind` from `source` ended or was dropped: once no other of that kind from `source`
    // runs or waits, the gate hears of it.
    void release_if_last(std::uint8_t source, TransferKind kind);

    // The one end of every session: it leaves its map, a transmission releases its shared flag and lets
    // waiting messages start, and the outcome goes to the application.
    void finish_tx(SessionKey key, TxOutcome outcome, std::optional<std::uint64_t> timestamp);
    void finish_rx(SessionKey key, RxOutcome outcome, std::optional<std::uint64_t> timestamp);

    // Sets a session's deadline and makes sure the transmit thread wakes for it.
    void set_deadline(TpSession& session, Instant deadline);
    void announce(Instant deadline);
    void send_app(J1939Event event);

    std::shared_ptr<const Clock> clock_;
    // The lines that peers' frames cause, each repeat within a second only counted.
    log::RepeatFilter frame_log_;
    std::unique_ptr<TransferGate> gate_;

    std::optional<ChannelEventSender> channel_events_;
    std::optional<AppEventSender> app_events_;
    std::deque<TxQueueItem> tx_queue_;
    std::map<std::uint8_t, std::uint8_t> local_addresses_;
    std::unordered_map<SessionKey, TpSession> tx_sessions_;
    std::unordered_map<SessionKey, TpSession> rx_sessions_;
    TpOptions options_ = default_tp_options();
    // The earliest instant the transmit thread was asked to call handle_timeout at and has not yet reached;
    // a later deadline needs no announcement, since that call finds it.
    std::optional<Instant> announced_;
};

}  // namespace nembra
