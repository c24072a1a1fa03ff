#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace nembra {

// Byte layout of the shared address-claim table: a handle counter (u32 at data offset 0) and a fixed number
// of address-claim records. Every field has an explicit offset, so that processes built for different
// word sizes read one table alike. All numbers are little-endian.
struct TableLayout {
    std::size_t records_offset;  // of the first record in the data region
    std::size_t record_size;
    // Record fields: the claim deadline as seconds (i64) and nanoseconds (u32; 1 000 000 000 marks "none")
    // of the raw monotonic clock, the two keys (u32), the NAME (u64) and six single bytes. `claim_owed` lies
    // in what older builds left as padding (zero) and wrote as zero.
    std::size_t seconds;
    std::size_t nanoseconds;
    std::size_t channel_key;
    std::size_t client_key;
    std::size_t name;
    std::size_t state;
    std::size_t address;
    std::size_t respond;
    std::size_t bam_active;
    std::size_t rts_active;
    std::size_t claim_owed;

    static constexpr std::size_t kCounterOffset = 0;
    static constexpr std::size_t kRecordCount = 16;

    constexpr std::size_t data_size() const { return records_offset + kRecordCount * record_size; }
};

// Linux, 32- and 64-bit processes alike: 36-byte records from data offset 4.
inline constexpr TableLayout kLinuxTableLayout{.records_offset = 4,
                                               .record_size = 36,
                                               .seconds = 4,
                                               .nanoseconds = 0,
                                               .channel_key = 12,
                                               .client_key = 16,
                                               .name = 20,
                                               .state = 28,
                                               .address = 29,
                                               .respond = 30,
                                               .bam_active = 31,
                                               .rts_active = 32,
                                               .claim_owed = 33};

// Windows: 40-byte records from data offset 8.
inline constexpr TableLayout kWindowsTableLayout{.records_offset = 8,
                                                 .record_size = 40,
                                                 .seconds = 0,
                                                 .nanoseconds = 8,
                                                 .channel_key = 12,
                                                 .client_key = 16,
                                                 .name = 24,
                                                 .state = 32,
                                                 .address = 33,
                                                 .respond = 34,
                                                 .bam_active = 35,
                                                 .rts_active = 36,
                                                 .claim_owed = 37};

namespace table_layout_check {

// True when every field lies inside the record, no two fields overlap and the multi-byte fields are
// aligned to their size within the record (4 for the i64 seconds on Linux, as the 32-bit record has it).
constexpr bool fields_fit(const TableLayout& layout, std::size_t seconds_alignment) {
    const std::array<std::pair<std::size_t, std::size_t>, 11> fields{{{layout.seconds, 8},
                                                                      {layout.nanoseconds, 4},
                                                                      {layout.channel_key, 4},
                                                                      {layout.client_key, 4},
                                                                      {layout.name, 8},
                                                                      {layout.state, 1},
                                                                      {layout.address, 1},
                                                                      {layout.respond, 1},
                                                                      {layout.bam_active, 1},
                                                                      {layout.rts_active, 1},
                                                                      {layout.claim_owed, 1}}};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto [offset, size] = fields[i];
        if (offset + size > layout.record_size) return false;
        const std::size_t alignment = i == 0 ? seconds_alignment : (size == 8 ? 4 : size);
        if (offset % alignment != 0) return false;
        for (std::size_t j = i + 1; j < fields.size(); ++j) {
            const auto [other, other_size] = fields[j];
            if (offset < other + other_size && other < offset + size) return false;
        }
    }
    return layout.records_offset % 4 == 0 && layout.record_size % 4 == 0;
}

}  // namespace table_layout_check

static_assert(table_layout_check::fields_fit(kLinuxTableLayout, 4));
static_assert(table_layout_check::fields_fit(kWindowsTableLayout, 8));
static_assert(kLinuxTableLayout.data_size() == 580);
static_assert(kWindowsTableLayout.data_size() == 648);
// The offsets each platform's record has.
static_assert(kLinuxTableLayout.nanoseconds == 0 && kLinuxTableLayout.seconds == 4 &&
              kLinuxTableLayout.channel_key == 12 && kLinuxTableLayout.client_key == 16 &&
              kLinuxTableLayout.name == 20 && kLinuxTableLayout.state == 28 &&
              kLinuxTableLayout.address == 29 && kLinuxTableLayout.respond == 30 &&
              kLinuxTableLayout.bam_active == 31 && kLinuxTableLayout.rts_active == 32);
static_assert(kWindowsTableLayout.seconds == 0 && kWindowsTableLayout.nanoseconds == 8 &&
              kWindowsTableLayout.channel_key == 12 && kWindowsTableLayout.client_key == 16 &&
              kWindowsTableLayout.name == 24 && kWindowsTableLayout.state == 32 &&
              kWindowsTableLayout.address == 33 && kWindowsTableLayout.respond == 34 &&
              kWindowsTableLayout.bam_active == 35 && kWindowsTableLayout.rts_active == 36);

}  // namespace nembra
