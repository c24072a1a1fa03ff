/*
 * Converts address-claim records between their in-memory form and the bytes of the shared table,
 * field by field at the offsets a TableLayout gives, and derives the table key of a physical
 * channel. Every field is copied with memcpy, so no offset has to be aligned for its type. The
 * little-endian assert makes the native byte order the stored one.
 */
#include "shared_data/shared_record.h"

#include <bit>
#include <chrono>
#include <cstring>

namespace nembra {
namespace {

static_assert(std::endian::native == std::endian::little, "the shared table is stored little-endian");

// A nanoseconds value no real deadline gets, since write_record keeps real ones in 0 .. 999 999
// 999.
constexpr std::uint32_t kNoDeadline = 1'000'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

template <class T>
T load(const std::byte* record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

template <class T>
void store(std::byte* record, std::size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace

AddressClaim read_record(const TableLayout& layout, const std::byte* record) {
    AddressClaim claim;
    const auto nanoseconds = load<std::uint32_t>(record, layout.nanoseconds);
    // A value at or above kNoDeadline reads as no deadline, and the seconds field is then not
    // read.
    if (nanoseconds < kNoDeadline) {
        const auto seconds = load<std::int64_t>(record, layout.seconds);
        claim.claim_deadline = Instant(std::chrono::duration_cast<Instant::duration>(
            std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    }
    claim.channel_key = load<std::uint32_t>(record, layout.channel_key);
    claim.client_key = load<std::uint32_t>(record, layout.client_key);
    claim.name = load<std::uint64_t>(record, layout.name);
    // A state byte no process writes is read as a free entry.
    const auto state = load<std::uint8_t>(record, layout.state);
    // Values 0 up to CannotClaim are taken as AcState values as they stand.
    claim.state = state <= static_cast<std::uint8_t>(AcState::CannotClaim) ? static_cast<AcState>(state)
                                                                           : AcState::Unclaimed;
    claim.address = load<std::uint8_t>(record, layout.address);
    claim.respond = load<std::uint8_t>(record, layout.respond);
    claim.bam_active = load<std::uint8_t>(record, layout.bam_active) != 0;
    claim.rts_active = load<std::uint8_t>(record, layout.rts_active) != 0;
    claim.claim_owed = load<std::uint8_t>(record, layout.claim_owed) != 0;
    return claim;
}

void write_record(const TableLayout& layout, std::byte* record, const AddressClaim& claim) {
    // Zeroing first clears the bytes no field covers, so the same claim always gives the same
    // record bytes.
    std::memset(record, 0, layout.record_size);
    if (claim.claim_deadline) {
        const std::int64_t total =
            std::chrono::duration_cast<std::chrono::nanoseconds>(claim.claim_deadline->time_since_epoch())
                .count();
        // Floor division, so that the nanoseconds stay in 0 .. 999 999 999 before the clock's origin too.
        std::int64_t seconds = total / kNanosPerSecond;
        // Example: total -1 500 000 000 gives -1 and -500 000 000, corrected to seconds -2 and
        // nanoseconds 500 000 000.
        std::int64_t nanoseconds = total % kNanosPerSecond;
        if (nanoseconds < 0) {
            nanoseconds += kNanosPerSecond;
            seconds -= 1;
        }
        store<std::int64_t>(record, layout.seconds, seconds);
        store<std::uint32_t>(record, layout.nanoseconds, static_cast<std::uint32_t>(nanoseconds));
    } else {
        // The seconds field stays zero from the memset.
        store<std::uint32_t>(record, layout.nanoseconds, kNoDeadline);
    }
    store<std::uint32_t>(record, layout.channel_key, claim.channel_key);
    store<std::uint32_t>(record, layout.client_key, claim.client_key);
    store<std::uint64_t>(record, layout.name, claim.name);
    store<std::uint8_t>(record, layout.state, static_cast<std::uint8_t>(claim.state));
    store<std::uint8_t>(record, layout.address, claim.address);
    store<std::uint8_t>(record, layout.respond, claim.respond);
    store<std::uint8_t>(record, layout.bam_active, claim.bam_active ? 1 : 0);
    store<std::uint8_t>(record, layout.rts_active, claim.rts_active ? 1 : 0);
    store<std::uint8_t>(record, layout.claim_owed, claim.claim_owed ? 1 : 0);
}

AddressClaim empty_record() {
    AddressClaim claim;
    claim.claim_deadline.reset();
    claim.state = AcState::Unclaimed;
    claim.address = 254;
    claim.respond = 0;
    return claim;
}

std::uint32_t channel_key(std::uint64_t article_number, std::uint64_t serial_number,
                          std::uint32_t channel_on_card) {
    // Bytes are taken lowest first by shifting, so the key does not depend on the host's byte
    // order.
    std::uint32_t hash = 2166136261u;
    const auto mix = [&hash](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= static_cast<std::uint8_t>(value >> (8 * i));
            hash *= 16777619u;
        }
    };
    mix(article_number, 8);
    mix(serial_number, 8);
    mix(channel_on_card, 4);
    return hash;
}

}  // namespace nembra
