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
#include "internal_types/engine_outbox.h"
#include "internal_types/j1939_channel_event.h"
#include "internal_types/j1939_message.h"
#include "internal_types/local_addresses.h"

namespace nembra {

// The address-claim engine of one J1939 channel: claims, defends and releases the source addresses of the
// channel's clients. Every call runs under the owner's mutex. It never writes to the bus and sends nothing
// itself: the receive and transmit threads hand it an outbox, to which it appends the frames to send and the
// changes of claim state the application is told of; the addresses it holds it keeps in `LocalAddresses`,
// which the transport protocol reads.
//
// The application's threads call it too (claim, release), but only the two loops write to the application's
// queue: what those calls produce waits in the engine, and the next call of either loop takes it first, so
// that the application sees every change in the order the engine made it. The channel asks the transmit
// thread for an AcUpdate after such a call, so that the wait is short.
class AcHandler {
  public:
    // Records go to `storage`; the keys stamp every record it creates. `addresses` receives the addresses the
    // channel holds; none: a set of the engine's own.
    AcHandler(std::unique_ptr<AcStorage> storage, std::uint32_t channel_key, std::uint32_t client_key,
              std::shared_ptr<const Clock> clock = steady_clock(),
              std::shared_ptr<LocalAddresses> addresses = nullptr);
    // Local storage: the records live in this object.
    AcHandler(std::uint32_t channel_key, std::uint32_t client_key,
              std::shared_ptr<const Clock> clock = steady_clock(),
              std::shared_ptr<LocalAddresses> addresses = nullptr);
    // Reports records of this channel still present ("Found leftover address claim ...").
    ~AcHandler();

    AcHandler(const AcHandler&) = delete;
    AcHandler& operator=(const AcHandler&) = delete;

    // The channel opened: claims may start.
    void initialize();
    // The channel closes: what waits for the loops and the answers the transmit thread held are dropped.
    void stop();

    // Addresses of this channel's records: held, being claimed, or lost and not yet released.
    std::vector<std::uint8_t> get_channel_addresses() const;
    // The address this channel's claim for `name` holds, else the one it is claiming; none when the NAME has
    // no claim here that holds or may still hold an address (never claimed, released, or Cannot Claim).
    struct NameAddress {
        std::uint8_t address = 0;
        bool held = false;
    };
    std::optional<NameAddress> address_of(std::uint64_t name) const;

    // From the application's threads. Begins a claim; its Address Claimed frame and its ClaimSent event wait
    // for the loops.
    EngineResult<> start_address_claim(std::uint8_t address, std::uint64_t name);
    // Releases an address of this channel; yields the frames to send for it (none with local storage).
    // Frames owed to other clients wait for the loops.
    EngineResult<std::vector<J1939TxItem>> remove_address_claim(std::uint8_t address);
    // Takes what the calls above left: the channel does so when it closes, the loops with every call below.
    void take_held(EngineOutbox& out);

    // From the receive work: an Address Claimed frame from the bus, and a Request (no local echo), which is
    // answered when it asks for Address Claimed.
    void handle_address_claim(const J1939Message& message, bool is_local_echo, EngineOutbox& out);
    void handle_request_for_ac(const J1939Message& message, EngineOutbox& out);
    // The transmit thread took one of this engine's Address Claimed frames, to write it at once or to drop
    // it: an answer on its way no longer answers requests that arrive from now on.
    void frame_taken(const J1939TxItem& item);
    // The CAN channel took one of this engine's Address Claimed frames: a pending claim's window counts from
    // the latest writing of its frame.
    void frame_written(const J1939TxItem& item);
    // From the transmit thread: the timer step, which completes claims whose 250 ms window has passed; the
    // next instant to run, if any.
    std::optional<Instant> update(EngineOutbox& out);

    // Whether a Commanded Address for one of this channel's NAMEs moves its claim (off by default).
    void set_accepts_commanded_address(bool on) { accepts_commanded_address_ = on; }
    bool accepts_commanded_address() const { return accepts_commanded_address_; }
    // Whether an arbitrary-address-capable NAME that loses its address claims a free one in 128 to 247
    // (off by default).
    void set_self_configures(bool on) { self_configures_ = on; }
    bool self_configures() const { return self_configures_; }
    // From the receive work: a received Commanded Address message (PGN 0xFED8, the NAME in bytes 0-7,
    // the new address in byte 8). When accepted and the NAME is one of this channel's, its claim moves: the
    // old address goes (Unclaimed), the new one is claimed as any claim is.
    void handle_commanded_address(const J1939Message& message, EngineOutbox& out);

    // The first address a self-configuring NAME tries: 128 to 247, spread by the NAME.
    static std::uint8_t self_configured_start(std::uint64_t name);

    // FNV-1a over the NAME's 8 bytes (little-endian) and the address, modulo 154: 0 to 153 ms.
    static std::uint32_t response_delay(std::uint64_t name, std::uint8_t address);

  private:
    // Adds a claim of `address` for `name` and appends its ClaimSent event and Address Claimed frame.
    EngineResult<> begin_claim(std::uint8_t address, std::uint64_t name, EngineOutbox& out);
    // Moves the claim of `name` from `from` to `to`: `from` is dropped (its event `from_state`), `to`
    // claimed.
    void move_claim(std::uint8_t from, AcState from_state, std::uint8_t to, std::uint64_t name,
                    EngineOutbox& out);
    // A free address for a self-configuring NAME that lost `lost`: none of the claims seen on the bus and
    // none of ours; none when all of 128 to 247 are taken.
    std::optional<std::uint8_t> free_address(std::uint64_t name, std::uint8_t lost) const;

    // Stores a record's state, logs the change and keeps the held addresses in step; `notify` tells the
    // application as well.
    void set_claim_state(AcState state, AddressClaim& record, EngineOutbox& out, bool notify = true);
    // Whether the channel holds the record's address, and with which respond flag.
    void publish_address(const AddressClaim& record);
    // The answer `message` to send at `send_at`, unless an identical answer already waiting for the transmit
    // thread goes out no later: that one answers for it.
    std::optional<J1939TxItem> schedule_answer(J1939Message message, Instant send_at);
    // The Address Claimed frame of `address` and `name` went out just now: when that is a pending claim, its
    // 250 ms window counts from now (it only ever grows).
    void restart_window(std::uint8_t address, std::uint64_t name);
    // The same for one record.
    void extend_window(AddressClaim& record);
    // One pass over this channel's records with their groups; a respond flag that another client changed is
    // taken over first.
    void visit_records(const std::function<void(AddressClaim&, const AcGroup&)>& visit, EngineOutbox& out);
    // Sends the Address Claimed frames owed for clients that ended.
    void send_takeovers(EngineOutbox& out);
    // NAMEs that were ours (this channel's or, in a shared table, the group's) at an address lately: a local
    // echo of their claim is a claim made before their client let the address go, no contender.
    void remember_name(std::uint8_t address, std::uint64_t name, Instant now);
    bool was_recently_ours(std::uint8_t address, std::uint64_t name, Instant now) const;
    void forget_old_names(Instant now);

    // The state and respond flag of a record that the application and the transport protocol last learnt.
    struct Announced {
        AcState state;
        std::uint8_t respond;
    };

    bool running_ = false;  // between initialize() and stop()
    // What calls from the application's threads produced, for the next call of a loop to pass on.
    EngineOutbox held_;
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
    // What was last announced for each of this channel's addresses.
    std::map<std::uint8_t, Announced> announced_;
    // NAMEs that were ours at an address, with the last instant they were.
    std::map<std::pair<std::uint8_t, std::uint64_t>, Instant> recent_names_;
    std::shared_ptr<LocalAddresses> addresses_;
    bool accepts_commanded_address_ = false;
    bool self_configures_ = false;
    // The NAME last seen claiming each address on the bus (Cannot Claim excluded), for self-configuration.
    std::map<std::uint8_t, std::uint64_t> seen_claims_;
};

}  // namespace nembra
