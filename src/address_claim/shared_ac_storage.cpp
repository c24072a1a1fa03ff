/*
 * Keeps this client's address claims as entries of a claim table that every client of a CAN
 * channel shares, possibly across processes. Each public call first takes the table's lock; all of
 * them except remove_all also move the table's owed claims for this client into takeovers_, which
 * take_takeovers hands out. An entry is this client's own when it is in use and matches both the
 * channel key and the client key. After any change to the entries at one address,
 * choose_acting_entry picks again which entry of that group acts. A failed lock is logged and the
 * call changes nothing.
 */
#include "address_claim/shared_ac_storage.h"

#include <utility>

#include "base/log.h"
#include "base/log_targets.h"
#include "shared_data/shared_record.h"

namespace nembra {
namespace {

void log_lock_failure(const EngineError& error) {
    NEMBRA_LOG_ERROR(kAddressClaimLogTarget, error.message);
}

}  // namespace

// Scans the whole table once. An own entry at the same address refuses the claim, and the first
// entry not in use is remembered as the slot. After writing, the acting entry is chosen again, and
// respond is copied back from the table, because another client may already act for the address.
EngineResult<> SharedAcStorage::add(AddressClaim& claim) {
    auto locked = table_->lock();
    if (!locked) {
        log_lock_failure(locked.error());
        return fail(std::move(locked).error());
    }
    SharedDataGuard& table = locked.value();
    for (AddressClaim& owed : table_->take_owed_claims(table)) takeovers_.push_back(owed);
    std::optional<std::size_t> free_entry;
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (is_own(entry) && entry.address == claim.address) {
            NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Address already claimed");
            return engine_error("Address already claimed", kErrInvalid);
        }
        if (!in_use(entry) && !free_entry) free_entry = index;
    }
    if (!free_entry) {
        NEMBRA_LOG_ERROR(kAddressClaimLogTarget, "Maximum number of address claims reached");
        return engine_error("Address list is full", kErrFailed);
    }
    table.write(*free_entry, claim);
    choose_acting_entry(table, claim.channel_key, claim.address);
    claim.respond = table.read(*free_entry).respond;
    return {};
}

// Works on a snapshot of all entries and writes back only the records that visit changed.
void SharedAcStorage::for_each_in_group(const std::function<void(AddressClaim&, const AcGroup&)>& visit) {
    auto locked = table_->lock();
    if (!locked) {
        log_lock_failure(locked.error());
        return;
    }
    SharedDataGuard& table = locked.value();
    for (AddressClaim& owed : table_->take_owed_claims(table)) takeovers_.push_back(owed);
    std::vector<AddressClaim> entries;
    entries.reserve(table.size());
    for (std::size_t index = 0; index < table.size(); ++index) entries.push_back(table.read(index));

    // Our own clients: every client of this channel, and every client of the CAN channel at the address.
    std::vector<std::uint64_t> own_names;
    for (const AddressClaim& entry : entries) {
        if (is_own(entry)) own_names.push_back(entry.name);
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        AddressClaim record = entries[index];
        if (!is_own(record)) continue;
        AcGroup group;
        group.own_names = own_names;
        group.acting_name = record.name;
        bool acting_found = false;
        // Every in-use entry at the record's channel and address joins own_names, whichever client
        // holds it, so that its claims are not treated as contenders. The first of them with
        // respond 1 becomes acting_name; when there is none, the record's own NAME stays.
        for (const AddressClaim& entry : entries) {
            if (!in_use(entry) || entry.channel_key != record.channel_key || entry.address != record.address)
                continue;
            group.own_names.push_back(entry.name);
            if (entry.respond == 1 && !acting_found) {
                group.acting_name = entry.name;
                acting_found = true;
            }
        }
        const AddressClaim before = record;
        visit(record, group);
        if (record == before) continue;
        table.write(index, record);
        // A change that keeps the state only refreshes the snapshot and does not choose the acting
        // entry again.
        if (record.state == before.state) {
            entries[index] = record;
            continue;
        }
        // The entry that acted lost the address to another node: so did every NAME of the group, which are
        // all of lower priority. Their clients learn it from the table at their next look.
        if (record.state == AcState::CannotClaim && before.respond == 1) {
            // Members are read fresh from the table rather than from the snapshot. Ones already at
            // CannotClaim are skipped; the others also lose their pending deadline and owed claim.
            for (std::size_t other = 0; other < entries.size(); ++other) {
                AddressClaim member = table.read(other);
                if (other == index || !in_use(member) || member.channel_key != record.channel_key ||
                    member.address != record.address || member.state == AcState::CannotClaim)
                    continue;
                member.state = AcState::CannotClaim;
                member.claim_deadline.reset();
                member.claim_owed = false;
                table.write(other, member);
            }
        }
        // A state change may change which entry acts, and choosing again can rewrite other
        // entries' respond flags, so the whole snapshot is reloaded from the table.
        choose_acting_entry(table, record.channel_key, record.address);
        for (std::size_t other = 0; other < entries.size(); ++other) entries[other] = table.read(other);
    }
}

// Releases only the first own entry at the address. The slot is emptied before choosing again, so
// the released entry cannot be picked, and others_hold is true when any entry of the group
// remains. A successor is reported only when the released entry was acting and the new acting
// entry has not lost the address.
std::optional<AcRelease> SharedAcStorage::remove(std::uint8_t address) {
    auto locked = table_->lock();
    if (!locked) {
        log_lock_failure(locked.error());
        return std::nullopt;
    }
    SharedDataGuard& table = locked.value();
    for (AddressClaim& owed : table_->take_owed_claims(table)) takeovers_.push_back(owed);
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (!is_own(entry) || entry.address != address) continue;
        AcRelease release;
        release.record = entry;
        table.write(index, empty_record());
        const std::optional<std::size_t> acting = choose_acting_entry(table, entry.channel_key, address);
        release.others_hold = acting.has_value();
        if (acting && entry.respond == 1) {
            const AddressClaim successor = table.read(*acting);
            if (successor.state != AcState::CannotClaim) release.successor = successor;
        }
        return release;
    }
    return std::nullopt;
}

// Owed claims are not moved into takeovers_ here. Each own entry is emptied in turn and its
// group's acting entry is chosen again.
std::vector<AddressClaim> SharedAcStorage::remove_all() {
    std::vector<AddressClaim> removed;
    auto locked = table_->lock();
    if (!locked) {
        log_lock_failure(locked.error());
        return removed;
    }
    SharedDataGuard& table = locked.value();
    for (std::size_t index = 0; index < table.size(); ++index) {
        const AddressClaim entry = table.read(index);
        if (!is_own(entry)) continue;
        removed.push_back(entry);
        table.write(index, empty_record());
        const std::optional<std::size_t> acting =
            choose_acting_entry(table, entry.channel_key, entry.address);
        if (!acting || entry.respond == 0) continue;
        // This channel goes and sends nothing more: the entry that acts now owes the bus its claim.
        AddressClaim successor = table.read(*acting);
        // Only a successor at ClaimSent or Claimed is marked. The flag is written to the table
        // entry, which belongs to another client.
        if (successor.state != AcState::ClaimSent && successor.state != AcState::Claimed) continue;
        successor.claim_owed = true;
        table.write(*acting, successor);
    }
    return removed;
}

// Hands out the claims collected so far and leaves the list empty, so each one is yielded once.
std::vector<AddressClaim> SharedAcStorage::take_takeovers() {
    return std::exchange(takeovers_, {});
}

}  // namespace nembra
