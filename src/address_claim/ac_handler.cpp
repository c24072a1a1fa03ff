/*
 * Runs the address-claim state machine for one channel's records in AcStorage. A claim starts as
 * ClaimSent with a 250 ms deadline, and update() makes it Claimed once that deadline passes. A
 * received Address Claimed frame either extends the window (our own echo), triggers a defence, or
 * moves the record to CannotClaim or, for a self-configuring NAME, to a free address. Every change
 * of state goes through set_claim_state, which keeps announced_, LocalAddresses and the
 * application's events in step. Calls from application threads write to held_, which each loop
 * call drains first through take_held.
 */
#include "address_claim/ac_handler.h"

#include <algorithm>
#include <utility>

#include "address_claim/ac_frames.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/str_cat.h"

namespace nembra {

namespace {

// The contention window of a claim.
constexpr Millis kClaimWindow{250};
// How long a NAME that was ours at an address stays ours for echoes: an echo of a claim that a client of
// this CAN channel made before it let the address go may still be on its way.
constexpr Millis kEchoMemory{2000};
// The addresses a self-configuring NAME picks from: 128 to 247.
constexpr unsigned kSelfConfiguredFirst = 128;
// 128 + 120 - 1 = 247; the modulo in self_configured_start and free_address keeps every result in
// 128 to 247.
constexpr unsigned kSelfConfiguredCount = 120;
// The arbitrary-address-capable bit of a NAME.
constexpr std::uint64_t kArbitraryAddressCapable = 1ull << 63;

}  // namespace

// frame_log_ is built from the member clock_, not from the moved-from parameter; this works
// because clock_ is declared before frame_log_. A null `addresses` gets a private set, so
// addresses_ is never null afterwards.
AcHandler::AcHandler(std::unique_ptr<AcStorage> storage, std::uint32_t channel_key, std::uint32_t client_key,
                     std::shared_ptr<const Clock> clock, std::shared_ptr<LocalAddresses> addresses)
    : storage_(std::move(storage)),
      channel_key_(channel_key),
      client_key_(client_key),
      clock_(std::move(clock)),
      frame_log_(clock_),
      addresses_(addresses ? std::move(addresses) : std::make_shared<LocalAddresses>()) {}

AcHandler::AcHandler(std::uint32_t channel_key, std::uint32_t client_key, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<LocalAddresses> addresses)
    : AcHandler(std::make_unique<LocalAcStorage>(), channel_key, client_key, std::move(clock),
                std::move(addresses)) {}

// remove_all takes every record out of the storage, and each one found is logged as an error.
AcHandler::~AcHandler() {
    // Freed as well, so that a shared table does not keep them for a client that is gone.
    for (const AddressClaim& record : storage_->remove_all()) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Found leftover address claim for address ", record.address,
                         ", channel ", record.channel_key, ", client ", record.client_key);
    }
}

// Clearing the pending answers and the echo memory keeps entries from an earlier run of the
// channel from suppressing or excusing frames in the new one.
void AcHandler::initialize() {
    running_ = true;
    pending_answers_.clear();
    recent_names_.clear();
}

void AcHandler::stop() {
    running_ = false;
    held_.clear();
    // The transmit thread drops what it still holds.
    pending_answers_.clear();
    frame_log_.flush();
}

void AcHandler::take_held(EngineOutbox& out) {
    out.take(held_);
}

std::vector<std::uint8_t> AcHandler::get_channel_addresses() const {
    std::vector<std::uint8_t> addresses;
    storage_->for_each([&](const AddressClaim& record) { addresses.push_back(record.address); });
    return addresses;
}

// A Claimed record wins over a ClaimSent one. Among several Claimed records the first one met is
// kept, and a ClaimSent record is taken only while nothing has been found yet. Example: ClaimSent
// at 0x80, then Claimed at 0x81, gives {0x81, held}.
std::optional<AcHandler::NameAddress> AcHandler::address_of(std::uint64_t name) const {
    std::optional<NameAddress> found;
    storage_->for_each([&](const AddressClaim& record) {
        if (record.name != name) return;
        if (record.state == AcState::Claimed && !(found && found->held)) {
            found = NameAddress{record.address, true};
        } else if (record.state == AcState::ClaimSent && !found) {
            found = NameAddress{record.address, false};
        }
    });
    return found;
}

EngineResult<> AcHandler::start_address_claim(std::uint8_t address, std::uint64_t name) {
    // This check comes before the running check, so an invalid address reports kErrInvalid even on
    // a closed channel.
    if (address == kNullAddress || address == kGlobalAddress) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Invalid source address");
        return engine_error("Invalid source address", kErrInvalid);
    }
    NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Starting address claim for SA ", address);
    if (!running_) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "No subscriber registered before claiming address");
        return engine_error("No subscriber registered before claiming address", kErrNotOpen);
    }

    // The frame and the event go to held_ rather than to a loop's outbox, since only the loops
    // pass things on to the application.
    return begin_claim(address, name, held_);
}

EngineResult<> AcHandler::begin_claim(std::uint8_t address, std::uint64_t name, EngineOutbox& out) {
    const Instant now = clock_->now();
    AddressClaim record;
    record.claim_deadline = now + kClaimWindow;
    record.channel_key = channel_key_;
    record.client_key = client_key_;
    record.name = name;
    record.state = AcState::ClaimSent;
    record.address = address;
    // If the storage refuses the record, its error is returned as is; no event, frame or echo
    // memory is produced for that claim.
    if (auto added = storage_->add(record); !added) return added;
    // Remembered from the start, so an echo of this claim within 2 s is never taken for a
    // contender, even after the record is gone.
    remember_name(address, name, now);
    send_takeovers(out);
    // The record is stored in its new state already; this logs and announces it.
    set_claim_state(AcState::ClaimSent, record, out);
    // Only the client that acts for the address claims it on the bus; the others hold it silently, their
    // window counting from now.
    if (record.respond == 1)
        out.frames.push_back(J1939TxItem{encode_address_claimed(address, name), AddressClaimFrame{}, now});
    return {};
}

void AcHandler::move_claim(std::uint8_t from, AcState from_state, std::uint8_t to, std::uint64_t name,
                           EngineOutbox& out) {
    // The old record is removed and announced before the new claim begins, so the application sees
    // the old address leave before it sees the new one's ClaimSent. A successor that another
    // client holds announces itself on the bus at once.
    if (std::optional<AcRelease> released = storage_->remove(from)) {
        send_takeovers(out);
        remember_name(from, released->record.name, clock_->now());
        set_claim_state(from_state, released->record, out);
        if (released->successor) {
            out.frames.push_back(J1939TxItem{encode_address_claimed(from, released->successor->name),
                                             AddressClaimFrame{}, clock_->now()});
        }
    }
    // If the new claim fails, the NAME is left with no claim; only a log line records this.
    if (auto started = begin_claim(to, name, out); !started) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Cannot claim address ", to, ": ", started.error().message);
    }
}

void AcHandler::handle_commanded_address(const J1939Message& message, EngineOutbox& out) {
    take_held(out);
    if (!accepts_commanded_address_ || !running_) return;
    // The NAME fills bytes 0-7 and the new address byte 8, so fewer than 9 bytes cannot be read.
    if (!message.data || message.data->size() < 9) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kAddressClaimLogTarget, "Ignoring Commanded Address from SA ",
                                message.source_address, " with ", message.data ? message.data->size() : 0,
                                " data bytes");
        return;
    }
    std::uint64_t name = 0;
    // Reads from byte 7 down, so byte 0 ends up lowest, the same order read_little_endian uses for
    // Address Claimed.
    for (int i = 7; i >= 0; --i) name = (name << 8) | (*message.data)[static_cast<std::size_t>(i)];
    const std::uint8_t address = (*message.data)[8];
    std::optional<std::uint8_t> current;
    storage_->for_each([&](const AddressClaim& record) {
        // Unclaimed records do not count. When several records carry the NAME, the last one
        // visited wins.
        if (record.name == name && record.state != AcState::Unclaimed) current = record.address;
    });
    if (!current) return;  // another node's NAME
    if (address == kNullAddress || address == kGlobalAddress) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kAddressClaimLogTarget, "Ignoring Commanded Address ", address,
                                " from SA ", message.source_address);
        return;
    }
    // Commanding the address already held changes nothing and sends no frame.
    if (address == *current) return;
    NEMBRA_LOG_INFO(kAddressClaimLogTarget, "SA ", message.source_address, " commands address ", address,
                    " in place of ", *current);
    move_claim(*current, AcState::Unclaimed, address, name, out);
}

std::uint8_t AcHandler::self_configured_start(std::uint64_t name) {
    // Example: a NAME whose response_delay(name, 0) is 130 starts at 128 + 130 % 120 = 138.
    return static_cast<std::uint8_t>(kSelfConfiguredFirst + response_delay(name, 0) % kSelfConfiguredCount);
}

// An address counts as taken if any NAME was seen claiming it, if any of this channel's records
// use it, or if it is the one just lost. The search then walks the 120 addresses as a ring
// starting at the NAME's start. Example: a start of 245 with 245 to 247 taken wraps round to 128.
std::optional<std::uint8_t> AcHandler::free_address(std::uint64_t name, std::uint8_t lost) const {
    std::vector<bool> taken(256, false);
    for (const auto& [address, owner] : seen_claims_) taken[address] = true;
    storage_->for_each([&](const AddressClaim& record) { taken[record.address] = true; });
    taken[lost] = true;
    const unsigned start = self_configured_start(name) - kSelfConfiguredFirst;
    for (unsigned step = 0; step < kSelfConfiguredCount; ++step) {
        const unsigned address = kSelfConfiguredFirst + (start + step) % kSelfConfiguredCount;
        if (!taken[address]) return static_cast<std::uint8_t>(address);
    }
    return std::nullopt;
}

void AcHandler::handle_address_claim(const J1939Message& message, bool is_local_echo, EngineOutbox& out) {
    take_held(out);
    // A claim with another NAME is another client's, on this CAN channel or elsewhere, echo or not. The
    // echo of our own claim comes once the frame is on the bus: the claim's window counts from then.
    const std::optional<AddressClaimedFrame> claimed = decode_address_claimed(message);
    if (!claimed) {
        NEMBRA_LOG_REPEATS_WARN(frame_log_, kAddressClaimLogTarget, "Ignoring Address Claimed frame from SA ",
                                message.source_address, " with ", message.data ? message.data->size() : 0,
                                " data bytes");
        return;
    }
    const std::uint64_t other_name = claimed->name;
    const std::uint8_t address = claimed->source;
    // Cannot Claim frames come from the null address and are not recorded, so they never mark an
    // address taken.
    if (address != kNullAddress) seen_claims_[address] = other_name;
    // Self-configuring NAMEs that lost their address, with the address they lost.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> movers;

    visit_records(
        [&](AddressClaim& record, const AcGroup& group) {
            if (record.address != address) return;
            // A NAME of our own clients is our echo, another client of this CAN channel, or a misconfigured
            // twin; answering it would flood the bus. An echo of a NAME that was ours at the address a moment
            // ago is a claim made before its client let the address go, no contender.
            if (group.is_own(other_name) ||
                (is_local_echo && was_recently_ours(address, other_name, clock_->now()))) {
                // Only the echo of the record's own NAME extends its window; an echo of a
                // sibling's NAME is ignored and leaves the deadline alone.
                if (is_local_echo && record.name == other_name) extend_window(record);
                return;
            }
            // Unclaimed and CannotClaim records neither defend nor give up.
            if (record.state != AcState::ClaimSent && record.state != AcState::Claimed) return;
            const Instant now = clock_->now();
            // The contender is measured against the NAME that acts for the address; only that client answers.
            if (group.acting_name < other_name) {
                if (record.respond == 0) return;
                NEMBRA_LOG_REPEATS_INFO(frame_log_, kAddressClaimLogTarget,
                                        "We have higher priority, defending address ", address);
                // schedule_answer yields nothing when the same frame already waits to go out no
                // later, so a burst of contending claims produces one defence.
                if (auto defence = schedule_answer(encode_address_claimed(address, record.name), now))
                    out.frames.push_back(std::move(*defence));
                return;
            }
            NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Other node has higher priority, giving up address ",
                            address);
            // Only noted here: the move, which removes and adds records, is made after the pass,
            // outside the iteration over storage.
            if (self_configures_ && (record.name & kArbitraryAddressCapable) != 0) {
                movers.emplace_back(address, record.name);
                return;
            }
            const bool was_claimed = record.state == AcState::Claimed;
            // With no deadline, update() never turns the lost claim into Claimed.
            record.claim_deadline.reset();
            set_claim_state(AcState::CannotClaim, record, out);
            // A claim is never moved to another address: lost, whether it had completed or not, the client
            // can claim none and says so (the client that acted for the group does).
            if (record.respond == 1) {
                if (was_claimed) {
                    NEMBRA_LOG_INFO(kAddressClaimLogTarget, "We were protector for address ", address,
                                    ", sending Cannot Claim");
                } else {
                    NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Claim of address ", address,
                                    " lost before it completed, sending Cannot Claim");
                }
                // The Cannot Claim is delayed by 0 to 153 ms, depending on the NAME and the
                // address.
                if (auto cannot_claim = schedule_answer(encode_cannot_claim(record.name),
                                                        now + Millis(response_delay(record.name, address))))
                    out.frames.push_back(std::move(*cannot_claim));
            }
        },
        out);

    for (const auto& mover : movers) {
        // Plain copies: the lambdas below capture them (not every compiler lets a lambda capture a binding).
        const std::uint8_t lost = mover.first;
        const std::uint64_t name = mover.second;
        const std::optional<std::uint8_t> next = free_address(name, lost);
        if (!next) {
            NEMBRA_LOG_INFO(kAddressClaimLogTarget, "No free address left for NAME ", name);
            // With no free address the record becomes CannotClaim where it is. This Cannot Claim
            // frame goes straight into `out`, not through schedule_answer.
            storage_->for_each([&](AddressClaim& record) {
                if (record.address != lost || record.name != name) return;
                record.claim_deadline.reset();
                set_claim_state(AcState::CannotClaim, record, out);
                if (record.respond == 1)
                    out.frames.push_back(J1939TxItem{encode_cannot_claim(name), AddressClaimFrame{},
                                                     clock_->now() + Millis(response_delay(name, lost))});
            });
            continue;
        }
        NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Lost address ", lost, ", trying address ", *next);
        // The lost address is reported as CannotClaim, then the next address is claimed from
        // scratch with a fresh 250 ms window.
        move_claim(lost, AcState::CannotClaim, *next, name, out);
    }
}

void AcHandler::handle_request_for_ac(const J1939Message& message, EngineOutbox& out) {
    take_held(out);
    const std::optional<AddressClaimRequest> request = decode_address_claim_request(message);
    if (!request) return;
    const Instant now = clock_->now();
    visit_records(
        [&](const AddressClaim& record, const AcGroup&) {
            // A claim still in its window and a released record stay silent. Claimed answers with
            // Address Claimed, CannotClaim with Cannot Claim.
            if (record.state == AcState::ClaimSent || record.state == AcState::Unclaimed) return;
            if (record.respond == 0) return;
            // A Request to one address is answered only by the record at that address; a global
            // Request by every record that acts.
            if (request->destination != kGlobalAddress && request->destination != record.address) return;
            J1939Message reply = record.state == AcState::CannotClaim
                                     ? encode_cannot_claim(record.name)
                                     : encode_address_claimed(record.address, record.name);
            // An answer still waiting to go out answers this request too.
            std::optional<J1939TxItem> answer =
                schedule_answer(std::move(reply), now + Millis(response_delay(record.name, record.address)));
            // No answer when an identical frame already waits to go out at or before this instant.
            if (!answer) return;
            NEMBRA_LOG_REPEATS_INFO(frame_log_, kAddressClaimLogTarget, "Responding to AC request from SA ",
                                    request->source, " with our address ", record.address, " (channel ",
                                    record.channel_key, ")");
            out.frames.push_back(std::move(*answer));
        },
        out);
}

// Exactly one instant matching the item's send_at is removed, so a second waiting answer for the
// same key, such as an immediate defence beside a delayed reply, keeps suppressing duplicates.
// Frames never scheduled find no entry.
void AcHandler::frame_taken(const J1939TxItem& item) {
    const std::optional<AddressClaimedFrame> frame = decode_address_claimed(item.message);
    if (!frame) return;
    const auto pending = pending_answers_.find({frame->source, frame->name});
    if (pending == pending_answers_.end()) return;
    std::vector<Instant>& instants = pending->second;
    if (auto found = std::find(instants.begin(), instants.end(), item.send_at); found != instants.end()) {
        instants.erase(found);
        if (instants.empty()) pending_answers_.erase(pending);
    }
}

// Any written Address Claimed frame, including takeovers, may push back the window of a ClaimSent
// record with that address and NAME.
void AcHandler::frame_written(const J1939TxItem& item) {
    if (const std::optional<AddressClaimedFrame> frame = decode_address_claimed(item.message)) {
        restart_window(frame->source, frame->name);
    }
}

// Example: an answer waits for t+100 ms. A new one wanting t+60 is still sent, because the waiting
// one is later; one wanting t+120 is dropped. A message that is not Address Claimed gets neither
// an entry nor an item.
std::optional<J1939TxItem> AcHandler::schedule_answer(J1939Message message, Instant send_at) {
    const std::optional<AddressClaimedFrame> frame = decode_address_claimed(message);
    if (!frame) return std::nullopt;
    std::vector<Instant>& instants = pending_answers_[{frame->source, frame->name}];
    for (const Instant pending : instants) {
        if (pending <= send_at) return std::nullopt;
    }
    instants.push_back(send_at);
    return J1939TxItem{std::move(message), AddressClaimFrame{}, send_at};
}

void AcHandler::restart_window(std::uint8_t address, std::uint64_t name) {
    storage_->for_each([&](AddressClaim& record) {
        if (record.address == address && record.name == name) extend_window(record);
    });
}

void AcHandler::extend_window(AddressClaim& record) {
    // Only a ClaimSent record with a deadline changes.
    if (record.state != AcState::ClaimSent || !record.claim_deadline) return;
    const Instant window_end = clock_->now() + kClaimWindow;
    // The deadline only moves later: one due at t+300 stays at t+300 when extended at t+10, which
    // gives t+260.
    if (*record.claim_deadline < window_end) record.claim_deadline = window_end;
}

std::optional<Instant> AcHandler::update(EngineOutbox& out) {
    take_held(out);
    const Instant now = clock_->now();
    std::optional<Instant> next;
    bool any_record = false;
    visit_records(
        [&](AddressClaim& record, const AcGroup&) {
            any_record = true;
            // CannotClaim records and those without a deadline (Claimed, or lost) neither complete
            // nor set the next wake-up.
            if (record.state == AcState::CannotClaim || !record.claim_deadline) return;
            // A deadline reached exactly counts as passed.
            if (*record.claim_deadline <= now) {
                set_claim_state(AcState::Claimed, record, out);
                NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Successfully claimed address ", record.address,
                                " for channel ", record.channel_key, ", client ", record.client_key);
                record.claim_deadline.reset();
            } else if (!next || *record.claim_deadline < *next) {
                next = record.claim_deadline;
            }
        },
        out);
    // Records that others change too are looked at again soon, also when nothing of ours is pending.
    if (const std::optional<Millis> interval = storage_->look_interval(); interval && any_record) {
        // Example: a deadline at now+200 ms and an interval of 50 ms give now+50 ms.
        const Instant look = now + *interval;
        if (!next || look < *next) next = look;
    }
    return next;
}

EngineResult<std::vector<J1939TxItem>> AcHandler::remove_address_claim(std::uint8_t address) {
    std::optional<AcRelease> released = storage_->remove(address);
    if (!released) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "No address claim for address ", address, " on channel ",
                         channel_key_);
        return engine_error("Address not claimed", kErrInvalid);
    }
    // This runs on the application's thread, so takeovers and the Unclaimed state go to held_,
    // while the successor's frame is returned to the caller.
    send_takeovers(held_);
    remember_name(address, released->record.name, clock_->now());
    // The transport protocol forgets the address; the application asked for the release itself.
    set_claim_state(AcState::Unclaimed, released->record, held_, /*notify=*/false);
    if (released->others_hold) {
        NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Address ", address, " on channel ", channel_key_,
                        " now claimed by another client");
    } else {
        NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Address ", address, " on channel ", channel_key_,
                        " released");
    }
    // The bus learns who holds the address now. A released address is otherwise simply no longer used.
    std::vector<J1939TxItem> frames;
    if (released->successor) {
        frames.push_back(J1939TxItem{encode_address_claimed(address, released->successor->name),
                                     AddressClaimFrame{}, clock_->now()});
    }
    return frames;
}

std::uint32_t AcHandler::response_delay(std::uint64_t name, std::uint8_t address) {
    std::uint32_t hash = 0x811C9DC5u;
    const auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x01000193u;
    };
    // The NAME is mixed low byte first and then the address, so the same NAME and address always
    // give the same delay, and one NAME answering at several addresses spreads its frames.
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(name >> (8 * i)));
    mix(address);
    return hash % 154;
}

void AcHandler::set_claim_state(AcState state, AddressClaim& record, EngineOutbox& out, bool notify) {
    NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Address ", hex2(record.address), " on channel ",
                    record.channel_key, " changing state to ", ac_state_name(state));
    record.state = state;
    // Unclaimed removes the address from announced_, so a later record at that address starts
    // unannounced. Every other state is stored with its respond flag, which visit_records compares
    // against later.
    if (state == AcState::Unclaimed) {
        announced_.erase(record.address);
    } else {
        announced_[record.address] = Announced{state, record.respond};
    }
    publish_address(record);
    if (notify) out.events.push_back(AddressClaimState{record.address, state});
}

void AcHandler::publish_address(const AddressClaim& record) {
    // Only Claimed addresses are held; ClaimSent and CannotClaim drop the address, so the
    // transport protocol sees completed claims alone.
    if (record.state == AcState::Claimed) {
        addresses_->hold(record.address, record.respond);
    } else {
        addresses_->drop(record.address);
    }
}

void AcHandler::visit_records(const std::function<void(AddressClaim&, const AcGroup&)>& visit,
                              EngineOutbox& out) {
    const Instant now = clock_->now();
    storage_->for_each_in_group([&](AddressClaim& record, const AcGroup& group) {
        // Records whose address was never announced here are visited without this syncing step.
        if (const auto known = announced_.find(record.address); known != announced_.end()) {
            if (known->second.state != record.state) {
                // Another client's loss of the address was the group's: the application learns it now.
                set_claim_state(record.state, record, out);
            } else if (known->second.respond != record.respond) {
                // Another client chose who acts for the address since we last looked: the transport
                // protocol follows our respond flag.
                known->second.respond = record.respond;
                publish_address(record);
            }
        }
        // Every own NAME of the group is refreshed on each pass, so an echo of any of them within
        // 2 s of its leaving is still not taken for a contender.
        for (const std::uint64_t name : group.own_names) remember_name(record.address, name, now);
        visit(record, group);
    });
    // Old names are forgotten only after the pass, and takeovers are sent after the visit's own
    // frames.
    forget_old_names(now);
    send_takeovers(out);
}

void AcHandler::send_takeovers(EngineOutbox& out) {
    for (const AddressClaim& successor : storage_->take_takeovers()) {
        NEMBRA_LOG_INFO(kAddressClaimLogTarget, "Address ", successor.address, " on channel ",
                        successor.channel_key, " taken over by client ", successor.client_key,
                        " from a client that ended");
        // Each successor gets an immediate Address Claimed frame for its address.
        out.frames.push_back(J1939TxItem{encode_address_claimed(successor.address, successor.name),
                                         AddressClaimFrame{}, clock_->now()});
    }
}

void AcHandler::remember_name(std::uint8_t address, std::uint64_t name, Instant now) {
    recent_names_[{address, name}] = now;
}

bool AcHandler::was_recently_ours(std::uint8_t address, std::uint64_t name, Instant now) const {
    const auto found = recent_names_.find({address, name});
    // An entry exactly 2000 ms old still counts, and forget_old_names drops only older ones, so
    // the two agree at the boundary.
    return found != recent_names_.end() && now - found->second <= kEchoMemory;
}

void AcHandler::forget_old_names(Instant now) {
    std::erase_if(recent_names_, [&](const auto& entry) { return now - entry.second > kEchoMemory; });
}

}  // namespace nembra
