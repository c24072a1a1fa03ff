#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "address_claim/ac_handler.h"
#include "common/clock.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "j1939_channel/channel.h"
#include "sync/guarded.h"
#include "tp/tp_handler.h"

namespace nembra {

// The engine of one J1939 channel: owns its CAN channel, its address-claim and transport-protocol
// engines and, while open, its receive and transmit threads and their queues.
class J1939Channel {
public:
    using SharedChannel = sync::Shared<std::unique_ptr<Channel>>;

    // A new, closed engine on the given CAN channel with local address-claim storage.
    explicit J1939Channel(SharedChannel can, std::shared_ptr<const Clock> clock = steady_clock());
    ~J1939Channel();

    J1939Channel(const J1939Channel&) = delete;
    J1939Channel& operator=(const J1939Channel&) = delete;

    // Bus on, queues, threads; yields the receiving end of the application's event queue.
    EngineResult<AppEventReceiver> open();
    // Withdraws claims, bus off, stops and joins the threads. Always leaves the channel closed.
    EngineResult<> close();
    bool is_open() const;

    // Up to 8 bytes: written at once as one extended frame; longer: handed to the transport protocol.
    EngineResult<> write(J1939Message message, std::optional<std::uint32_t> tx_tag);

    EngineResult<std::uint32_t> get_channel_option(std::uint32_t id);
    EngineResult<> set_channel_option(std::uint32_t id, std::uint32_t value);

    EngineResult<> claim_address(std::uint8_t address, std::uint64_t name);
    EngineResult<> remove_address_claim(std::uint8_t address);

private:
    // Filled in by the engine's implementation.
};

}  // namespace nembra
