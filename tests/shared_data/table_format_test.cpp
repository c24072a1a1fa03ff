// The byte layout of the shared address-claim table on both systems, and the keys that identify a CAN
// channel in it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/platform/shared_memory.h"
#include "shared_data/shared_record.h"
#include "shared_data/table_layout.h"

namespace nembra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 12.5 seconds after the clock's origin, and a claim that sets every field to a distinct value.
const Instant kDeadline{std::chrono::seconds(12) + std::chrono::milliseconds(500)};

// Every field gets a value of its own, and the multi-byte fields use distinct bytes. A field
// written at the wrong offset or in the wrong byte order therefore changes the encoding; for
// example, the channel key 0x11223344 is expected as 44 33 22 11, lowest byte first.
AddressClaim full_claim() {
    AddressClaim claim;
    claim.claim_deadline = kDeadline;
    claim.channel_key = 0x11223344;
    claim.client_key = 0x55667788;
    claim.name = 0x0102030405060708;
    claim.state = AcState::Claimed;
    claim.address = 0x80;
    claim.respond = 1;
    claim.bam_active = false;
    claim.rts_active = true;
    return claim;
}

// The record is first filled with 0xEE, which appears in neither expected table, so any byte that
// write_record leaves untouched, padding included, makes the comparison fail. The bytes are then
// copied to uint8_t so they compare against the tables below and print as numbers.
Bytes encode(const TableLayout& layout, const AddressClaim& claim) {
    std::vector<std::byte> record(layout.record_size, std::byte{0xEE});
    write_record(layout, record.data(), claim);
    Bytes bytes;
    for (std::byte b : record) bytes.push_back(std::to_integer<std::uint8_t>(b));
    return bytes;
}

// One system's layout together with the exact bytes it must produce; `system` also names the test
// instance.
struct LayoutCase {
    const char* system;
    const TableLayout* layout;
    Bytes full;   // full_claim()
    Bytes empty;  // empty_record()
};

class RecordBytes : public testing::TestWithParam<LayoutCase> {};

TEST_P(RecordBytes, AreLaidOutAsTheSystemsShareThem) {
    const LayoutCase& c = GetParam();
    // Both a record with every field set and the empty record are checked, the latter including
    // how it encodes an absent deadline.
    EXPECT_EQ(encode(*c.layout, full_claim()), c.full);
    EXPECT_EQ(encode(*c.layout, empty_record()), c.empty);
}

TEST_P(RecordBytes, ReadBackWhatWasWritten) {
    const TableLayout& layout = *GetParam().layout;
    // Besides the full claim, the round trip covers a claim with no deadline and different state
    // and flag values, one whose deadline lies 1.5 seconds before the clock's origin, and the
    // empty record.
    AddressClaim settled = full_claim();
    settled.claim_deadline.reset();
    settled.state = AcState::CannotClaim;
    settled.bam_active = true;
    AddressClaim before_origin = full_claim();
    before_origin.claim_deadline = Instant(-std::chrono::milliseconds(1500));
    for (const AddressClaim& claim : {full_claim(), settled, before_origin, empty_record()}) {
        // This buffer is zero-filled, unlike the one in encode, so the check only shows that
        // read_record returns what write_record stored.
        std::vector<std::byte> record(layout.record_size);
        write_record(layout, record.data(), claim);
        EXPECT_EQ(read_record(layout, record.data()), claim);
    }
}

TEST_P(RecordBytes, UnknownStateReadsAsAFreeEntry) {
    const TableLayout& layout = *GetParam().layout;
    std::vector<std::byte> record(layout.record_size);
    write_record(layout, record.data(), full_claim());
    // layout.state is the state byte's offset within a record. The value 9 written there names no
    // state, while every other field stays as written.
    record[layout.state] = std::byte{9};
    EXPECT_EQ(read_record(layout, record.data()).state, AcState::Unclaimed);
}

// Both cases are listed unconditionally, so every build checks the Linux and the Windows layout
// alike.
INSTANTIATE_TEST_SUITE_P(
    Systems, RecordBytes,
    testing::Values(LayoutCase{"Linux",
                               &kLinuxTableLayout,
                               {0x00, 0x65, 0xCD, 0x1D,                          // nanoseconds 500 000 000
                                0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seconds 12
                                0x44, 0x33, 0x22, 0x11,                          // channel key
                                0x88, 0x77, 0x66, 0x55,                          // client key
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // NAME
                                0x02, 0x80, 0x01, 0x00, 0x01,  // state, address, respond, bam, rts
                                0x00, 0x00, 0x00},
                               {0x00, 0xCA, 0x9A, 0x3B,  // nanoseconds 1 000 000 000: no deadline
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,
                                0,    0,    0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                    LayoutCase{"Windows",
                               &kWindowsTableLayout,
                               {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // seconds 12
                                0x00, 0x65, 0xCD, 0x1D,                          // nanoseconds 500 000 000
                                0x44, 0x33, 0x22, 0x11,                          // channel key
                                0x88, 0x77, 0x66, 0x55,                          // client key
                                0x00, 0x00, 0x00, 0x00,                          // padding
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // NAME
                                0x02, 0x80, 0x01, 0x00, 0x01,  // state, address, respond, bam, rts
                                0x00, 0x00, 0x00},
                               {0, 0, 0, 0, 0, 0, 0,    0,    0x00, 0xCA, 0x9A, 0x3B,  // no deadline
                                0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,
                                0, 0, 0, 0, 0, 0, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const testing::TestParamInfo<LayoutCase>& param_info) {
        // The system name becomes the instance suffix, e.g.
        // Systems/RecordBytes.AreLaidOutAsTheSystemsShareThem/Linux.
        return std::string(param_info.param.system);
    });

TEST(ChannelKey, IsTheFnv1aHashOfTheChannelData) {
    // Article number, serial number and channel number little-endian, one after the other.
    EXPECT_EQ(channel_key(0x0007330130012345, 0x1E240, 1), 0x90229615u);
    // Changing only the channel number, only the lowest bit of the serial number, or only the top
    // byte of the article number must each change the key, so every part of the input enters it.
    EXPECT_NE(channel_key(0x0007330130012345, 0x1E240, 2), channel_key(0x0007330130012345, 0x1E240, 1));
    EXPECT_NE(channel_key(0x0007330130012345, 0x1E241, 1), channel_key(0x0007330130012345, 0x1E240, 1));
    EXPECT_NE(channel_key(0x0107330130012345, 0x1E240, 1), channel_key(0x0007330130012345, 0x1E240, 1));
}

TEST(SharedInstants, TheSteadyClockCountsFromTheRawMonotonicOrigin) {
    // Deadlines are stored as steady-clock instants and compared by other processes with their own steady
    // clock: both must read the system's raw monotonic clock.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    // The raw clock is read between two steady-clock readings. If both clocks count from the same
    // origin, its value must fall between them, allowing a millisecond either way.
    const platform::MonotonicTime raw = platform::monotonic_now();
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    const auto raw_time = std::chrono::seconds(raw.seconds) + std::chrono::nanoseconds(raw.nanoseconds);
    // The nanosecond part must stay below one whole second.
    EXPECT_LT(raw.nanoseconds, 1000000000u);
    EXPECT_GE(raw_time, before - std::chrono::milliseconds(1));
    EXPECT_LE(raw_time, after + std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace nembra
