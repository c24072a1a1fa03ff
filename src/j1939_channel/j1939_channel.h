#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "address_claim/ac_handler.h"
#include "address_claim/ac_storage.h"
#include "base/clock.h"
#include "base/log_repeats.h"
#include "base/sync/guarded.h"
#include "internal_types/engine_error.h"
#include "internal_types/engine_outbox.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_event.h"
#include "internal_types/j1939_message.h"
#include "internal_types/local_addresses.h"
#include "internal_types/transfer_gate.h"
#include "j1939_channel/channel.h"
#include "j1939_channel/read_loop.h"
#include "j1939_channel/trelix_can_channel.h"
#include "tp/tp_handler.h"

namespace nembra {

// What a channel's engines keep where other clients of its CAN channel may see it: the address-claim
// records and the marks of running transfers, and the keys that stamp the records as this channel's.
struct EngineBacking {
    std::unique_ptr<AcStorage> ac_storage;
    std::unique_ptr<TransferGate> transfer_gate;
    std::uint32_t channel_key = 0;
    std::uint32_t client_key = 0;
};

// The engine of one J1939 channel: owns its CAN channel, its address-claim and transport-protocol
// engines and, while open, its receive work (which runs on the CAN channel's read thread), its transmit
// thread and their queues.
//
// Every public operation may be called from any thread; they are serialised by the engine's own lock,
// which the receive work and the transmit thread never take. A write of one frame takes no lock of the
// engine: it needs only the CAN channel, which orders it against the bus off of a concurrent close.
class J1939Channel {
  public:
    using SharedChannel = nembra::SharedChannel;

    // A new, closed engine on the given CAN channel, its engines on `backing`. The clock drives the transmit
    // thread's deadlines and the engines' timers.
    J1939Channel(SharedChannel can, EngineBacking backing,
                 std::shared_ptr<const Clock> clock = steady_clock());
    // A new, closed engine that has its CAN channel to itself: address claims go to `ac_storage`, stamped
    // with the CAN channel's id and `client_key`, and every transfer may start.
    J1939Channel(SharedChannel can, std::unique_ptr<AcStorage> ac_storage, std::uint32_t client_key,
                 std::shared_ptr<const Clock> clock = steady_clock());
    // Engines on an opened driver channel (channel id 0).
    static std::unique_ptr<J1939Channel> with_can_channel(
        SharedCanChannel can_channel, EngineBacking backing,
        std::shared_ptr<const Clock> clock = steady_clock());
    static std::unique_ptr<J1939Channel> with_can_channel(
        SharedCanChannel can_channel, std::unique_ptr<AcStorage> ac_storage, std::uint32_t client_key,
        std::shared_ptr<const Clock> clock = steady_clock());
    // Closes the channel if it is open.
    ~J1939Channel();

    J1939Channel(const J1939Channel&) = delete;
    J1939Channel& operator=(const J1939Channel&) = delete;

    // Bus on, queues, threads; yields the receiving end of the application's event queue. The queue holds
    // at most 100,000 events: when the application does not keep up, the oldest are dropped (logged).
    // A failure leaves the channel closed, with nothing of the attempt left behind.
    EngineResult<AppEventReceiver> open();
    // Withdraws claims, bus off, ends the receive work, stops and joins the transmit thread. Always leaves
    // the channel closed; a bus-off failure is logged and returned.
    EngineResult<> close();
    bool is_open() const;

    // Up to 8 bytes: written at once as one extended frame; longer: handed to the transport protocol. A write
    // that races a close either goes out or is refused as on a closed channel.
    EngineResult<> write(J1939Message message, std::optional<std::uint32_t> tx_tag);
    // Writes one extended frame with the 29-bit identifier `id` and at most 8 bytes, as `write` does for a
    // message of up to 8 bytes, for a caller that has checked the message already and built its identifier:
    // nothing but the CAN channel's write and, after a tagged one, the flow control's wait.
    EngineResult<> write_frame(std::uint32_t id, std::span<const std::uint8_t> data,
                               std::optional<std::uint32_t> tx_tag);

    // Option 0: TX echo (write only); 1: TP passthrough (written only while closed); 2-8: transport
    // protocol. Work on open and closed channels; other ids are refused as "Invalid option".
    EngineResult<std::uint32_t> get_channel_option(std::uint32_t id);
    EngineResult<> set_channel_option(std::uint32_t id, std::uint32_t value);

    // Starts a claim (open channel only); its outcome arrives as an AddressClaimState event.
    EngineResult<> claim_address(std::uint8_t address, std::uint64_t name);
    // Releases an address; frames of the release go out through the transmit thread.
    EngineResult<> remove_address_claim(std::uint8_t address);
    // Where this channel's claim for `name` stands (open channel only): kErrInvalid when it has none.
    EngineResult<AcHandler::NameAddress> claimed_address(std::uint64_t name);

  private:
    // Close steps; the engine lock is held.
    void withdraw_claims();
    void stop_engines_and_queues();
    // Joins and forgets a thread, if any.
    static void join(std::optional<std::thread>& thread);
    // Passes what an engine call on this thread produced to the transmit thread; false when it is gone.
    bool hand_to_transmit_thread(EngineOutbox& out);

    // Serialises the public operations, apart from writes of one frame.
    mutable std::mutex lifecycle_;
    // Set at the end of open, cleared at the start of close.
    std::atomic<bool> open_{false};

    SharedChannel can_;
    std::shared_ptr<const Clock> clock_;
    // Frames refused while the transmit thread's queue is full, each repeat within a second only counted.
    log::RepeatFilter transmit_refusals_;
    // Present exactly while the channel is open.
    std::optional<AppEventSender> app_queue_;
    std::optional<ChannelEventSender> transmit_queue_;
    // The addresses the channel's clients hold: kept by the address-claim engine, read by the transport
    // protocol.
    std::shared_ptr<LocalAddresses> addresses_;
    sync::Shared<AcHandler> ac_handler_;
    sync::Shared<TpHandler> tp_handler_;
    // Option 0, read by the receive work for every frame.
    std::shared_ptr<std::atomic<bool>> tx_echo_;
    // Present exactly while the channel is open; the CAN channel holds it too while on bus.
    std::shared_ptr<ReceiveSink<AcHandler, TpHandler>> receive_;
    std::optional<std::thread> transmit_thread_;
    bool tp_passthrough_ = false;  // option 1
};

}  // namespace nembra
