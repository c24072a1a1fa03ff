/*
 * Turns raw J1939 values into text for the tools: a fixed table from parameter group number to
 * acronym, upper-case hex for data bytes, and the bit fields of a 64-bit NAME. Each function
 * stands alone and keeps no state.
 */
#include "j1939_text.h"

namespace nembra::tools {

const char* pgn_acronym(std::uint32_t pgn) {
    struct Known {
        std::uint32_t pgn;
        const char* acronym;
    };
    // The loop below searches this list in order, and a group not listed gets "".
    static constexpr Known kKnown[] = {
        {0xE800, "ACKM"}, {0xEA00, "RQST"}, {0xEB00, "TP.DT"}, {0xEC00, "TP.CM"},  {0xEE00, "AC"},
        {0xF000, "ERC1"}, {0xF001, "EBC1"}, {0xF002, "ETC1"},  {0xF003, "EEC2"},   {0xF004, "EEC1"},
        {0xF005, "ETC2"}, {0xFECA, "DM1"},  {0xFECB, "DM2"},   {0xFECC, "DM3"},    {0xFED3, "DM11"},
        {0xFED8, "CA"},   {0xFEDA, "SOFT"}, {0xFEE5, "HOURS"}, {0xFEE6, "TD"},     {0xFEE9, "LFC"},
        {0xFEEB, "CI"},   {0xFEEC, "VI"},   {0xFEEE, "ET1"},   {0xFEEF, "EFL/P1"}, {0xFEF1, "CCVS"},
        {0xFEF2, "LFE"},  {0xFEF5, "AMB"},  {0xFEF6, "IC1"},   {0xFEF7, "VEP1"},   {0xFEFC, "DD"},
    };
    for (const Known& known : kKnown) {
        if (known.pgn == pgn) return known.acronym;
    }
    return "";
}

std::string hex_bytes(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters per byte (two digits and a space) is enough, so the string never grows past
    // this; the last byte needs only two.
    text.reserve(data.size() * 3);
    for (const auto byte : data) {
        // The space goes before every byte but the first, so there is no trailing space, and empty
        // data gives "".
        if (!text.empty()) text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

NameFields decode_name(std::uint64_t name) {
    // Takes `count` bits starting at bit `first`; for example bits(21, 11) shifts out the 21 low
    // bits and masks with 0x7FF. Count stays below 64 here, so the shift is defined.
    const auto bits = [name](unsigned first, unsigned count) {
        return static_cast<unsigned>((name >> first) & ((std::uint64_t{1} << count) - 1));
    };
    NameFields fields;
    fields.identity_number = bits(0, 21);
    fields.manufacturer_code = bits(21, 11);
    fields.ecu_instance = bits(32, 3);
    fields.function_instance = bits(35, 5);
    fields.function = bits(40, 8);
    // Vehicle system starts at bit 49, so bit 48 goes into no field.
    fields.vehicle_system = bits(49, 7);
    fields.vehicle_system_instance = bits(56, 4);
    fields.industry_group = bits(60, 3);
    fields.arbitrary_address_capable = bits(63, 1) != 0;
    return fields;
}

}  // namespace nembra::tools
