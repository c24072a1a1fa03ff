// How the tools write J1939 things for people: acronyms of common parameter groups, NAMEs with their
// fields, and hex data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nembra::tools {

// The acronym of a common parameter group ("EEC1", "TP.CM", ...), or "" for others.
const char* pgn_acronym(std::uint32_t pgn);

// Bytes as upper-case hex pairs separated by spaces.
std::string hex_bytes(std::span<const std::uint8_t> data);

// The fields of a 64-bit J1939 NAME.
struct NameFields {
    bool arbitrary_address_capable = false;
    unsigned industry_group = 0;           // 3 bits
    unsigned vehicle_system_instance = 0;  // 4 bits
    unsigned vehicle_system = 0;           // 7 bits
    unsigned function = 0;                 // 8 bits
    unsigned function_instance = 0;        // 5 bits
    unsigned ecu_instance = 0;             // 3 bits
    unsigned manufacturer_code = 0;        // 11 bits
    std::uint32_t identity_number = 0;     // 21 bits
};
NameFields decode_name(std::uint64_t name);

}  // namespace nembra::tools
