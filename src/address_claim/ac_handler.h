#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "address_claim/ac_storage.h"
#include "base/clock.h"
#include "base/log_repeats.h"
#include "internal_types/engine_error.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_message.h"

namespace nembra {

// The address-claim engine of one J1939 channel: claims, defends and releases the source addresses of the
// channel's clients. It never writes to the bus: frames go to the transmit thread, state changes are
// announced as ClaimStateChanged channel events. Every call runs under the owner's mutex.
class AcHandler {
  public:
    // Records go to `storage`; the keys stamp every record it creates.
    AcHandler(std::unique_ptr<AcStorage> storage, std::uint32_t channel_key, std::uint32_t client_key,
              std::shared_ptr<const Clock> clock = steady_clock());
    // Local storage: the records live in this object.
    AcHandler(std::uint32_t channel_key, std::uint32_t client_key,
              std::shared_ptr<const Clock> clock = steady_clock());
    // Reports records of this channel still present ("Found leftover address claim ...").
    ~AcHandler();

    AcHandler(const AcHandler&) = delete;
    AcHandler& operator=(const AcHandler&) = delete;

    // Installs (replacing) / drops the sender of channel events to the transmit thread.
    void subscribe(ChannelEventSender sender);
    void unsubscribe();

    // Addresses of this channel's records: held, being claimed, or lost and not yet released.
    std::vector<std::uint8_t> get_channel_addresses() const;

    // Begins a claim; the Address Claimed frame goes to the transmit thread.
    EngineResult<> start_address_claim(std::uint8_t address, std::uint64_t name);
    // An Address Claimed frame from the bus; a returned item goes to the transmit thread.
    std::optional<J1939TxItem> handle_address_claim(const J1939Message& message, bool is_local_echo);
    // A Request (no local echo); answers to send when it asks for Address Claimed.
    std::vector<J1939TxItem> handle_request_for_ac(const J1939Message& message);
    // The transmit thread took one of this engine's Address Claimed frames, to write it at once or to drop
    // it: an answer on its way no longer answers requests that arrive from now on.
    void frame_taken(const J1939TxItem& item);
    // The CAN channel took one of this engine's Address Claimed frames: a pending claim's window counts from
    // the latest writing of its frame.
    void frame_written(const J1939TxItem& item);
    // Timer step: completes claims whose 250 ms window has passed; the next instant to run, if any.
    std::optional<Instant> update();
    // Releases an address of this channel; yields the frames to send for it (none with local storage).
    EngineResult<std::vector<J1939TxItem>> remove_address_claim(std::uint8_t address);

    // FNV-1a over the NAME's 8 bytes (little-endian) and the address, modulo 154: 0 to 153 ms.
    static std::uint32_t response_delay(std::uint64_t name, std::uint8_t address);

  private:
    // Stores a record's state, logs the change and announces it to the transmit thread; `notify` asks for
    // an application event as well.
    void set_claim_state(AcState state, AddressClaim& record, bool notify = true);
    // Hands an event to the transmit thread; a send that finds the queue gone is ignored.
    void post(J1939ChannelEvent event);
    // The answer `message` to send at `send_at`, unless an identical answer already waiting for the transmit
    // thread goes out no later: that one answers for it.
    std::optional<J1939TxItem> schedule_answer(J1939Message message, Instant send_at);
    // The Address Claimed frame of `address` and `name` went out just now: when that is a pending claim, its
    // 250 ms window counts from now (it only ever grows).
    void restart_window(std::uint8_t address, std::uint64_t name);
    // The same for one record.
    void extend_window(AddressClaim& record);
    // One pass over this channel's records with their groups; a respond flag that another client changed is
    // announced first.
    void visit_records(const std::function<void(AddressClaim&, const AcGroup&)>& visit);
    // Sends the Address Claimed frames owed for clients that ended.
    void post_takeovers();

    std::optional<ChannelEventSender> channel_events_;
    // Answers handed to the transmit thread and not yet written or dropped, by the source address and NAME
    // they carry: their instants. At most one delayed answer and one immediate one per record, however
    // many requests and claims arrive meanwhile.
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<Instant>> pending_answers_;
    std::unique_ptr<AcStorage> storage_;
    std::uint32_t channel_key_;
    std::uint32_t client_key_;
    std::shared_ptr<const Clock> clock_;
    // The lines that frames of peers cause, each repeat within a second only counted.
    log::RepeatFilter frame_log_;
    // The respond flag last announced for each of this channel's addresses.
    std::map<std::uint8_t, std::uint8_t> announced_respond_;
};

}  // namespace nembra
