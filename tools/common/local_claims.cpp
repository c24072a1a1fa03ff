/*
 * Reads a copied address-claim table into LocalClaim records through one platform's field offsets,
 * names the claim states, and picks the table's name from the environment. The platform readers
 * copy the table and call parse_claim_table on the bytes after its 64-byte header.
 */
#include "local_claims.h"

#include <cstdlib>
#include <cstring>

namespace nembra::tools {

const char* claim_state_text(unsigned state) {
    switch (state) {
        case 1:
            return "claim sent";
        case 2:
            return "claimed";
        case 3:
            return "cannot claim";
        default:
            return "free";
    }
}

std::vector<LocalClaim> parse_claim_table(const ClaimTableLayout& layout, const std::uint8_t* data) {
    std::vector<LocalClaim> claims;
    for (std::size_t index = 0; index < kClaimTableRecords; ++index) {
        // Records follow each other every record_size bytes from records_offset. The data must
        // therefore hold records_offset + 16 * record_size bytes: 4 + 576 = 580 for Linux and 8 +
        // 640 = 648 for Windows, each equal to its data_size.
        const std::uint8_t* record = data + layout.records_offset + index * layout.record_size;
        LocalClaim claim;
        claim.state = record[layout.state];
        if (claim.state < 1 || claim.state > 3) continue;  // free, or a state no process writes
        // The table is little-endian on every platform it exists on, as these machines are.
        std::memcpy(&claim.name, record + layout.name, sizeof claim.name);
        std::memcpy(&claim.channel_key, record + layout.channel_key, sizeof claim.channel_key);
        std::memcpy(&claim.client, record + layout.client_key, sizeof claim.client);
        claim.address = record[layout.address];
        claim.acting = record[layout.respond] != 0;
        claims.push_back(std::move(claim));
    }
    return claims;
}

std::string local_table_name() {
    const char* name = std::getenv("NEMBRA_SHARED_TABLE");
    // An unset variable and an empty one both give the default name.
    return name && *name ? name : "NEMBRA_SHARED_AC_TABLE";
}

}  // namespace nembra::tools
