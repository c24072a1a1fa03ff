#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/clock.h"
#include "internal_types/ac_state.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "tp/tp_session.h"

namespace nembra {

// The transport-protocol engine of one J1939 channel. It has no thread: the receive thread, the transmit
// thread and the application's calls drive it, always under the owner's mutex.
class TpHandler {
  public:
    explicit TpHandler(std::shared_ptr<const Clock> clock = steady_clock());

    // Installs both senders (dropping earlier ones); called when the channel opens.
    void initialize(ChannelEventSender channel_events, AppEventSender app_events);
    // Drops both senders, the queue and every session (no events); options and local_addresses survive.
    void stop();

    // Options 2 to 8; other ids fail with "Invalid option".
    EngineResult<std::uint32_t> get_tp_option(std::uint32_t id) const;
    EngineResult<> set_tp_option(std::uint32_t id, std::uint32_t value);

    // A received TP.CM / TP.DT frame (never a local echo). True when the engine took it.
    bool handle_incoming_message(const J1939Message& frame);
    // The transmit acknowledgement of one of the engine's own TP frames.
    void handle_tx_ack(const J1939Message& frame);
    // A message of 9 to 1785 bytes to send.
    EngineResult<> send_tp_message(J1939Message message, std::optional<std::uint32_t> tx_tag);
    // Ends sessions whose deadline has passed; the next instant to be called at, if any.
    std::optional<Instant> handle_timeout();

    // The only way a TP frame leaves the engine: hands it to the transmit thread, to be written no earlier
    // than `delay_ms` from now with transmit tag 0, so that its acknowledgement comes back to this engine.
    void send_with_delay(const J1939Message& message, std::uint32_t delay_ms);

    // Frame builders: 8 data bytes, priority 7, no timestamp. TP.CM frames carry the PGN of the message
    // they concern in bytes 5 to 7, low byte first.
    static J1939Message create_rts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                           std::uint16_t size, std::uint8_t total_packets,
                                           std::uint8_t max_packets);
    static J1939Message create_cts_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                           std::uint8_t packets, std::uint8_t next_packet);
    static J1939Message create_eomack_message(std::uint8_t source, std::uint8_t destination,
                                              std::uint32_t pgn, std::uint16_t size,
                                              std::uint8_t total_packets);
    // Goes to the global address.
    static J1939Message create_bam_message(std::uint8_t source, std::uint32_t pgn, std::uint16_t size,
                                           std::uint8_t total_packets);
    // `originator`: whether the side sending the Abort is the one that started the transfer.
    static J1939Message create_abort_message(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn,
                                             std::uint8_t reason, bool originator);
    // The TP.DT packet `session.next_packet` of the session's message; nothing (with a warning) when that
    // number lies outside the message.
    static std::optional<J1939Message> create_dt_message(const TpSession& session);

    // A claim state change of one of this channel's addresses: a Claimed address is kept with its respond
    // flag, any other state forgets the address.
    void on_claim_state(std::uint8_t address, AcState state, std::uint8_t respond);

    // Addresses claimed by this channel's clients, each with its respond flag; kept by on_claim_state.
    std::map<std::uint8_t, std::uint8_t> local_addresses;

  private:
    // Clears the cross-process flag of a transmission from `source`.
    void stop_shared_tx_session(std::uint8_t source, bool is_bam);

    std::shared_ptr<const Clock> clock;

    std::optional<ChannelEventSender> channel_events;
    std::optional<AppEventSender> app_events;
    std::deque<TxQueueItem> tx_queue;
    std::unordered_map<SessionKey, TpSession> tx_sessions;
    std::unordered_map<SessionKey, TpSession> rx_sessions;
    std::uint32_t interpacket_ms = 50;
    std::uint32_t t1_ms = 750;
    std::uint32_t t2_ms = 1250;
    std::uint32_t t3_ms = 1250;
    std::uint32_t t4_ms = 1050;
    std::uint8_t max_packets_rts = 255;
    std::uint8_t max_packets_cts = 255;
};

}  // namespace nembra
