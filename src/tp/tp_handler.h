#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"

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

    // Addresses claimed by this channel's clients, each with its respond flag; kept by the transmit
    // thread as claim states change.
    std::map<std::uint8_t, std::uint8_t> local_addresses;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nembra
