#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/log_repeats.h"
#include "internal_types/engine_error.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/frame_owner.h"
#include "internal_types/j1939_message.h"
#include "internal_types/local_addresses.h"
#include "internal_types/session_key.h"
#include "internal_types/transfer_gate.h"
#include "tp/etp_frames.h"
#include "tp/etp_session.h"
#include "tp/tp_options.h"

namespace nembra {

// The extended transport protocol of one J1939 channel: messages of more than 1785 bytes to one destination,
// by RTS, CTS with 24-bit packet numbers, a data-packet offset before each window, and EOMA. It belongs to
// the transport-protocol engine, which calls it under its own mutex and lends it its clock, options,
// transfer gate, session numbers and log; like that engine it sends nothing itself but appends frames,
// timer requests and events to the outbox it is given. Memory: a reception holds one buffer of the
// announced size, which the largest-message option bounds; a transmission holds the message it sends.
class EtpHandler {
  public:
    struct Shared {
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<const LocalAddresses> addresses;
        TransferGate* gate;
        const TpOptions* options;
        log::RepeatFilter* frame_log;
        std::function<std::uint32_t()> next_session_id;
    };

    explicit EtpHandler(Shared shared);

    // Drops every session and waiting message (no events); the source addresses whose transmissions
    // stopped, for the transfer gate.
    std::vector<std::uint8_t> stop();

    // A received ETP.CM or ETP.DT frame of a peer; false when it is malformed.
    bool handle_incoming_message(const J1939Message& frame, EngineOutbox& out);
    // The transmit acknowledgement, or the failed write, of one of our ETP frames.
    void handle_tx_ack(const J1939Message& frame, EngineOutbox& out);
    void handle_tx_failed(const J1939Message& frame, EngineOutbox& out);
    // A message of more than 1785 bytes to one destination, from a claimed address of this channel. Waits
    // behind a running transmission with the same source and destination.
    EngineResult<> send(J1939Message message, std::optional<std::uint32_t> tx_tag, EngineOutbox& out);
    // Ends the sessions whose deadline has passed; the earliest deadline left.
    std::optional<Instant> handle_timeout(EngineOutbox& out);

    // Whether a transmission from `source` runs or waits.
    bool sends_from(std::uint8_t source) const;
    // Sources whose last transmission ended since the last call, for the transfer gate.
    std::vector<std::uint8_t> take_released();
    // Whether one of the engine's frames may still be written (its source address is checked by the caller):
    // an Abort or EOMA, which ends its session, and a refusal, which belongs to none, always; any other only
    // while the session it belongs to stands.
    bool may_send(const J1939TxItem& item) const;
    // Ends every transfer of an address the channel no longer holds: waiting messages, running sessions in
    // both roles, each with an error event and without a frame.
    void end_sessions_of_lost_addresses(EngineOutbox& out);

  private:
    struct Waiting {
        J1939Message message;
        std::optional<std::uint32_t> tx_tag;
    };
    enum class Outcome { Complete, Failed };

    void handle_rts(const J1939Message& frame, const EtpRtsFrame& rts, EngineOutbox& out);
    void handle_cts(const J1939Message& frame, const EtpCtsFrame& cts, EngineOutbox& out);
    void handle_dpo(const J1939Message& frame, const EtpDpoFrame& dpo, EngineOutbox& out);
    void handle_eoma(const J1939Message& frame, const EtpEomaFrame& eoma, EngineOutbox& out);
    void handle_abort(const J1939Message& frame, std::span<const std::uint8_t> bytes, EngineOutbox& out);
    void handle_dt(const J1939Message& frame, EngineOutbox& out);

    void start_waiting(EngineOutbox& out);
    // Sends the window's packets that may be in flight now.
    void send_packets(const SessionKey& key, EtpSession& session, EngineOutbox& out);
    // Asks the originator for the packets from session.next_packet on.
    void send_cts(const SessionKey& key, EtpSession& session, EngineOutbox& out);
    bool holds(std::uint8_t address) const { return shared_.addresses->respond_of(address).has_value(); }
    // A message that waited and will not be sent: its error event, if tagged.
    static void fail_waiting(Waiting& item, EngineOutbox& out);

    void finish_tx(const SessionKey& key, Outcome outcome, std::optional<std::uint64_t> timestamp,
                   EngineOutbox& out);
    void finish_rx(const SessionKey& key, Outcome outcome, std::optional<std::uint64_t> timestamp,
                   EngineOutbox& out);
    void send_abort(const SessionKey& key, const EtpSession& session, SessionRole role, std::uint8_t reason,
                    EngineOutbox& out);
    void set_deadline(EtpSession& session, Millis after, EngineOutbox& out);
    void send_frame(J1939Message message, const TransportFrame& owner, EngineOutbox& out);

    Shared shared_;
    std::deque<Waiting> waiting_;
    std::unordered_map<SessionKey, EtpSession> tx_sessions_;
    std::unordered_map<SessionKey, EtpSession> rx_sessions_;
    std::vector<std::uint8_t> released_;
    std::optional<Instant> announced_;
};

}  // namespace nembra
