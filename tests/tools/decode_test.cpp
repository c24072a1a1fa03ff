// Decoding of diagnostic messages and of the built-in parameters, against values worked out by hand from
// each parameter's byte and bit position, resolution and offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "j1939_decode.h"
#include "tp/tp_frames.h"
#include "tp_monitor.h"

namespace nembra::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text of the parameter with SPN `spn` in the decoded message, or "(missing)".
std::string parameter(const Decoded& decoded, std::uint32_t spn) {
    for (const ParameterValue& value : decoded.parameters) {
        if (value.spn == spn) return value.text;
    }
    return "(missing)";
}

TEST(Decode, ParametersScaledFromTheirPositions) {
    struct Case {
        std::uint32_t pgn;
        Bytes data;
        std::uint32_t spn;
        const char* text;
        const char* how;
    };
    const Case cases[] = {
        // EEC1: engine speed bytes 4-5, 0.125 rpm/bit: 0x1C20 = 7200 -> 900 rpm.
        {0xF004, {0xFF, 0x96, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF}, 190, "900 rpm", "engine speed"},
        // Driver's demand torque byte 2, 1 %/bit, offset -125: 0x96 = 150 -> 25 %.
        {0xF004, {0xFF, 0x96, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF}, 512, "25 %", "demand torque"},
        {0xF004, {0xFF, 0x96, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF}, 513, "not available", "actual torque"},
        // Engine speed 0xFExx: error; 0xFFxx: not available; 0xFBxx: outside the valid range.
        {0xF004, {0xFF, 0xFF, 0xFF, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}, 190, "error", "speed error"},
        {0xF004, {0xFF, 0xFF, 0xFF, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, 190, "not available", "speed n/a"},
        {0xF004, {0xFF, 0xFF, 0xFF, 0x00, 0xFB, 0xFF, 0xFF, 0xFF}, 190, "reserved", "speed reserved"},
        // Highest valid engine speed: 0xFAFF = 64255 * 0.125 = 8031.875 rpm.
        {0xF004, {0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 0xFF, 0xFF, 0xFF}, 190, "8031.875 rpm", "top speed"},
        // CCVS: wheel-based speed bytes 2-3, 1/256 km/h per bit: 0x1900 = 6400 -> 25 km/h.
        {0xFEF1, {0xFF, 0x00, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 84, "25 km/h", "vehicle speed"},
        // 0x1980 = 6528 -> 25.5 km/h.
        {0xFEF1, {0xFF, 0x80, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 84, "25.5 km/h", "vehicle speed 25.5"},
        // ET1: coolant byte 1, 1 deg C/bit, offset -40: 0x7D = 125 -> 85; 0x00 -> -40.
        {0xFEEE, {0x7D, 0xFE, 0x60, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}, 110, "85 deg C", "coolant"},
        {0xFEEE, {0x00, 0xFE, 0x60, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}, 110, "-40 deg C", "coolant at -40"},
        {0xFEEE, {0x7D, 0xFE, 0x60, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}, 174, "error", "fuel temperature error"},
        // Oil temperature bytes 3-4, 0.03125 deg C/bit, offset -273: 0x2360 = 9056 -> 283 - 273 = 10.
        {0xFEEE, {0x7D, 0xFE, 0x60, 0x23, 0xFF, 0xFF, 0xFF, 0xFF}, 175, "10 deg C", "oil temperature"},
        // LFE: fuel rate bytes 1-2, 0.05 L/h per bit: 0x01F4 = 500 -> 25 L/h.
        {0xFEF2, {0xF4, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFA, 0xFF}, 183, "25 L/h", "fuel rate"},
        // Instantaneous economy bytes 3-4, 1/512 km/L per bit: 0x0200 = 512 -> 1 km/L.
        {0xFEF2, {0xF4, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFA, 0xFF}, 184, "1 km/L", "fuel economy"},
        // Throttle byte 7, 0.4 %/bit: 250 -> 100 %.
        {0xFEF2, {0xF4, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFA, 0xFF}, 51, "100 %", "throttle"},
        // TD: 0x58 = 88 * 0.25 s = 22 s; 0x22 = 34 min; 14 h; month 3; day 0x3C = 60 * 0.25 = 15;
        // year 0x27 = 39 + 1985 = 2024; local offsets 0x7D - 125 = 0 min and 0x7E - 125 = 1 h.
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 959, "22 s", "seconds"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 960, "34 min", "minutes"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 961, "14 h", "hours"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 963, "3", "month"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 962, "15", "day"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 964, "2024", "year"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 1601, "0 min", "local minutes"},
        {0xFEE6, {0x58, 0x22, 0x0E, 0x03, 0x3C, 0x27, 0x7D, 0x7E}, 1602, "1 h", "local hours"},
        // A message cut short: its missing parameters are not available.
        {0xF004, {0xFF, 0x96}, 190, "not available", "short EEC1"},
        // Text parameters, fields ended by '*'.
        {0xFEEC,
         {'1', 'F', 'U', 'J', 'G', 'L', 'D', 'R', '0', 'C', 'L', 'B', 'P', '8', '8', '3', '4', '*'},
         237,
         "1FUJGLDR0CLBP8834",
         "VIN"},
        {0xFEEB,
         {'A', 'C', 'M', 'E', '*', 'X', '9', '*', 'S', 'N', '1', '*', 'U', '7', '*'},
         588,
         "SN1",
         "component serial number"},
        {0xFEEB,
         {'A', 'C', 'M', 'E', '*', 'X', '9', '*', 'S', 'N', '1', '*', 'U', '7', '*'},
         233,
         "U7",
         "component unit number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const auto decoded = decode_message(c.pgn, c.data);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(parameter(*decoded, c.spn), c.text);
    }
    // Valid numbers keep their value for JSON; others have none.
    const auto speed = decode_message(0xF004, Bytes{0xFF, 0xFF, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF});
    EXPECT_DOUBLE_EQ(speed->parameters[2].value, 900.0);
    EXPECT_EQ(speed->parameters[0].state, ParameterValue::State::NotAvailable);
    // Software identification: the first byte counts the fields.
    const auto soft = decode_message(0xFEDA, Bytes{2, 'V', '1', '.', '2', '*', 'B', '3', '*'});
    ASSERT_TRUE(soft);
    ASSERT_EQ(soft->parameters.size(), 2u);
    EXPECT_EQ(soft->parameters[0].text, "V1.2");
    EXPECT_EQ(soft->parameters[1].text, "B3");
    EXPECT_FALSE(decode_message(0xFF00, Bytes{1, 2, 3}));
}

TEST(Decode, DiagnosticLampsAndTroubleCodes) {
    // Lamps 0x44 = 01 00 01 00: MIL on, red stop off, amber warning on, protect off; flash 0x3F: MIL slow.
    // Code 1: 6E 00 00 03 = SPN 110 FMI 0 OC 3. Code 2: 05 E0 E4 01 = SPN 0x7E005 (top bits 111 in the third
    // byte) FMI 4 OC 1. Code 3, conversion method 1, read most significant first: 00 17 C2 85 = SPN bits
    // 18-11 0x00, 10-3 0x17, 2-0 110 = 190, FMI 2, OC 5 (read the newer way it would be SPN 399104).
    // Then a code of four zeros (none) and padding.
    const Bytes dm1{0x44, 0x3F, 0x6E, 0x00, 0x00, 0x03, 0x05, 0xE0, 0xE4, 0x01,
                    0x00, 0x17, 0xC2, 0x85, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    const auto decoded = decode_message(kPgnDm1, dm1);
    ASSERT_TRUE(decoded && decoded->diagnostics);
    const DiagnosticMessage& message = *decoded->diagnostics;
    EXPECT_EQ(message.malfunction.status, 1u);
    EXPECT_EQ(message.malfunction.flash, 0u);
    EXPECT_EQ(message.red_stop.status, 0u);
    EXPECT_EQ(message.amber_warning.status, 1u);
    EXPECT_EQ(message.amber_warning.flash, 3u);
    EXPECT_EQ(message.protect.status, 0u);
    ASSERT_EQ(message.dtcs.size(), 3u);
    EXPECT_EQ(message.dtcs[0], (Dtc{110, 0, 3, 0}));
    EXPECT_EQ(message.dtcs[1], (Dtc{0x7E005, 4, 1, 0}));
    EXPECT_EQ(message.dtcs[2], (Dtc{190, 2, 5, 1}));
    EXPECT_EQ(decoded->summary, "3 active DTC(s)");
    const std::vector<std::string> lines = describe(*decoded);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "lamps: MIL on (slow flash), red stop off, amber warning on, protect off");
    EXPECT_EQ(lines[2], "DTC SPN 110 FMI 0 OC 3: above normal, most severe");
    EXPECT_EQ(lines[4].rfind("DTC SPN 190 FMI 2 OC 5 CM 1: erratic", 0), 0u) << lines[4];

    // DM2 has the same layout; "no codes" is a code of zeros.
    const auto none = decode_message(kPgnDm2, Bytes{0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF});
    ASSERT_TRUE(none && none->diagnostics);
    EXPECT_TRUE(none->diagnostics->dtcs.empty());
    EXPECT_EQ(none->summary, "0 previously active DTC(s)");
    EXPECT_FALSE(decode_message(kPgnDm1, Bytes{0x00}));
}

TEST(Decode, MultiPacketDm1ReassembledFromItsBroadcast) {
    // Six codes in 26 bytes, as a BAM of 4 packets.
    const struct {
        std::uint32_t spn;
        unsigned fmi, occurrences;
    } codes[] = {{110, 0, 3}, {100, 1, 1}, {94, 18, 4}, {190, 2, 7}, {639, 9, 2}, {3251, 16, 5}};
    Bytes data{0x04, 0xFF};
    for (const auto& code : codes) {
        data.push_back(static_cast<std::uint8_t>(code.spn));
        data.push_back(static_cast<std::uint8_t>(code.spn >> 8));
        data.push_back(static_cast<std::uint8_t>((code.spn >> 16) << 5 | code.fmi));
        data.push_back(static_cast<std::uint8_t>(code.occurrences));
    }
    TpMonitor monitor;
    const auto feed = [&monitor](const J1939Message& frame) {
        return monitor.handle({frame.pgn, frame.priority, frame.source_address, frame.destination_address,
                               std::span<const std::uint8_t>(frame.data->data(), frame.data->size())});
    };
    feed(create_bam_message(0x00, kPgnDm1, 26, 4));
    std::vector<TpTransfer> ended;
    for (int n = 1; n <= 4; ++n) ended = feed(*create_dt_message(0x00, 255, n, data));
    ASSERT_EQ(ended.size(), 1u);
    const auto decoded = decode_message(ended[0].pgn, ended[0].data);
    ASSERT_TRUE(decoded && decoded->diagnostics);
    EXPECT_EQ(decoded->diagnostics->amber_warning.status, 1u);
    ASSERT_EQ(decoded->diagnostics->dtcs.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(decoded->diagnostics->dtcs[i], (Dtc{codes[i].spn, codes[i].fmi, codes[i].occurrences, 0}))
            << i;
    }
}

TEST(Decode, RequestsAndAcknowledgementsNamed) {
    struct Case {
        std::uint32_t pgn;
        Bytes data;
        const char* summary;
    };
    const Case cases[] = {
        {0xEA00, {0xCC, 0xFE, 0x00}, "request for PGN 65228 (0x0FECC DM3, clear previously active DTCs)"},
        {0xEA00, {0xD3, 0xFE, 0x00}, "request for PGN 65235 (0x0FED3 DM11, clear active DTCs)"},
        {0xEA00, {0x00, 0xEE, 0x00}, "request for PGN 60928 (0x0EE00 AC)"},
        {0xE800, {0x00, 0xFF, 0xFF, 0xFF, 0xF9, 0xEC, 0xFE, 0x00}, "ACK to 0xF9 for PGN 65260 (0x0FEEC VI)"},
        {0xE800,
         {0x01, 0xFF, 0xFF, 0xFF, 0xF9, 0xCA, 0xFE, 0x00},
         "NACK to 0xF9 for PGN 65226 (0x0FECA DM1)"},
        {0xE800,
         {0x02, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0xEF, 0x00},
         "access denied to 0x10 for PGN 61184 (0x0EF00)"},
        {0xE800,
         {0x03, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0xEF, 0x00},
         "cannot respond to 0x10 for PGN 61184 (0x0EF00)"},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_message(c.pgn, c.data);
        ASSERT_TRUE(decoded) << c.summary;
        EXPECT_EQ(decoded->summary, c.summary);
    }
    EXPECT_FALSE(decode_message(0xEA00, Bytes{0xCC, 0xFE}));
    EXPECT_FALSE(decode_message(0xE800, Bytes{0x01, 0xFF}));
}

}  // namespace
}  // namespace nembra::tools
