// The address claims that the processes of this machine keep in their shared address table, read without
// changing anything: the segment is mapped read-only and copied under the table's lock (shared, on Linux),
// then each entry's liveness mark tells whether its process still runs and, on Linux, which one it is.
//
// The table's byte layout, the names of its segment, lock and liveness marks are those the library
// documents for the table (the public header names the segment and its locks; the layout is checked
// against the library's own by the tools' tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nembra::tools {

// Where the fields of a record lie, for one platform's table.
struct ClaimTableLayout {
    std::size_t data_size;
    std::size_t records_offset;
    std::size_t record_size;
    std::size_t channel_key;
    std::size_t client_key;
    std::size_t name;
    std::size_t state;
    std::size_t address;
    std::size_t respond;
};
inline constexpr std::size_t kClaimTableRecords = 16;
inline constexpr std::size_t kClaimTableHeader = 64;
inline constexpr ClaimTableLayout kLinuxClaimTable{580, 4, 36, 12, 16, 20, 28, 29, 30};
inline constexpr ClaimTableLayout kWindowsClaimTable{648, 8, 40, 12, 16, 24, 32, 33, 34};

struct LocalClaim {
    std::uint8_t address = 254;
    std::uint64_t name = 0;
    std::uint32_t channel_key = 0;  // the CAN channel, as the table tells them apart
    std::uint32_t client = 0;       // the J1939 channel handle that holds the entry
    unsigned state = 0;             // 1 claim sent, 2 claimed, 3 cannot claim
    bool acting = false;            // this entry claims, defends and answers for the address on the bus
    std::optional<bool> alive;      // whether its process runs; unknown when the mark cannot be read
    std::optional<long> pid;        // Linux: the process that holds the entry
    std::string process;            // Linux: that process's name
};
const char* claim_state_text(unsigned state);

// The in-use entries of a table copy, in table order.
std::vector<LocalClaim> parse_claim_table(const ClaimTableLayout& layout, const std::uint8_t* data);

// The table's name: NEMBRA_SHARED_TABLE or the default.
std::string local_table_name();

struct LocalTable {
    bool found = false;   // false: no process uses a table of this name
    std::string problem;  // why it could not be read (found, but another size, no access, ...)
    std::vector<LocalClaim> claims;
};
// Reads the table `name` of this machine.
LocalTable read_local_table(const std::string& name);

}  // namespace nembra::tools
