/*
 * Turns J1939 message data into named values and one-line texts. decode_message picks a decoder by
 * PGN: a request, an acknowledgement, a NAME, DM1 or DM2 diagnostics, one of three ASCII groups,
 * or else every kSpns entry of that PGN through read_number. It returns nothing for a PGN it has
 * no decoder for, or for data it cannot read. describe turns a Decoded into lines: the summary,
 * one line per parameter, then the lamps and one line per DTC.
 */
#include "j1939_decode.h"

#include <cmath>
#include <cstdio>

#include "j1939_text.h"

namespace nembra::tools {
namespace {

// A numeric parameter of the built-in table: where it lies in the data and how its raw value scales.
struct SpnDefinition {
    std::uint32_t pgn;
    std::uint32_t spn;
    const char* name;
    unsigned byte;    // first byte, counted from 1
    unsigned bit;     // first bit within that byte, counted from 1 (the least significant)
    unsigned length;  // in bits; a multiple of 8 starts at bit 1 and is sent least significant byte first
    // The value is raw * resolution + offset.
    double resolution;
    double offset;
    const char* unit;
};

// Entries are output in table order for their PGN. For example, EEC1 bytes 4 and 5 of 40 1F give
// raw 0x1F40 = 8000, and 8000 * 0.125 = 1000 rpm.
constexpr SpnDefinition kSpns[] = {
    // EEC1, electronic engine controller 1
    {0xF004, 512, "driver's demand engine torque", 2, 1, 8, 1, -125, "%"},
    {0xF004, 513, "actual engine torque", 3, 1, 8, 1, -125, "%"},
    {0xF004, 190, "engine speed", 4, 1, 16, 0.125, 0, "rpm"},
    // CCVS, cruise control/vehicle speed
    {0xFEF1, 84, "wheel-based vehicle speed", 2, 1, 16, 1.0 / 256, 0, "km/h"},
    // ET1, engine temperature 1
    {0xFEEE, 110, "engine coolant temperature", 1, 1, 8, 1, -40, "deg C"},
    {0xFEEE, 174, "fuel temperature", 2, 1, 8, 1, -40, "deg C"},
    {0xFEEE, 175, "engine oil temperature", 3, 1, 16, 0.03125, -273, "deg C"},
    // LFE, fuel economy (liquid)
    {0xFEF2, 183, "engine fuel rate", 1, 1, 16, 0.05, 0, "L/h"},
    {0xFEF2, 184, "instantaneous fuel economy", 3, 1, 16, 1.0 / 512, 0, "km/L"},
    {0xFEF2, 51, "throttle position", 7, 1, 8, 0.4, 0, "%"},
    // TD, time/date
    {0xFEE6, 959, "seconds", 1, 1, 8, 0.25, 0, "s"},
    {0xFEE6, 960, "minutes", 2, 1, 8, 1, 0, "min"},
    {0xFEE6, 961, "hours", 3, 1, 8, 1, 0, "h"},
    {0xFEE6, 963, "month", 4, 1, 8, 1, 0, ""},
    {0xFEE6, 962, "day", 5, 1, 8, 0.25, 0, ""},
    {0xFEE6, 964, "year", 6, 1, 8, 1, 1985, ""},
    {0xFEE6, 1601, "local minute offset", 7, 1, 8, 1, -125, "min"},
    {0xFEE6, 1602, "local hour offset", 8, 1, 8, 1, -125, "h"},
};

// ASCII parameters, fields ended by '*'.
struct TextDefinition {
    std::uint32_t pgn;
    const char* group;                                          // summary
    bool counted;                                               // the first byte gives the number of fields
    std::vector<std::pair<std::uint32_t, const char*>> fields;  // SPN and name of each field in order
};

const TextDefinition& vin_definition() {
    // Built once, on the first call.
    static const TextDefinition definition{
        0xFEEC, "vehicle identification", false, {{237, "vehicle identification number"}}};
    return definition;
}
const TextDefinition& software_definition() {
    static const TextDefinition definition{
        0xFEDA, "software identification", true, {{234, "software identification"}}};
    return definition;
}
const TextDefinition& component_definition() {
    static const TextDefinition definition{
        0xFEEB,
        "component identification",
        false,
        {{586, "make"}, {587, "model"}, {588, "serial number"}, {233, "unit number"}}};
    return definition;
}

// A number with as many decimals as the resolution needs (at most four), trailing zeros dropped.
std::string format_number(double value, double resolution) {
    int decimals = 0;
    // Counts how many times the resolution must be scaled by ten to become whole: 0.125 needs 3,
    // 0.05 needs 2, and 1/256 is capped at 4. A value of 1000 at 0.125 prints "1000.000" and is
    // trimmed to "1000".
    for (double step = resolution; decimals < 4 && std::fabs(step - std::round(step)) > 1e-9; step *= 10) {
        ++decimals;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string result = text;
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0') result.pop_back();
        if (result.back() == '.') result.pop_back();
    }
    // A small negative value that rounds to zero prints "-0", which is shown as "0".
    if (result == "-0") result = "0";
    return result;
}

ParameterValue read_number(const SpnDefinition& definition, std::span<const std::uint8_t> data) {
    ParameterValue parameter;
    parameter.name = definition.name;
    parameter.spn = definition.spn;
    parameter.unit = definition.unit;
    const unsigned bytes = (definition.length + 7) / 8;
    // Data too short to hold every byte of the field counts as not sent. Oil temperature, for
    // example, needs bytes 3 and 4, so 3 bytes of data leave it not available.
    if (data.size() < definition.byte - 1 + bytes) {
        parameter.state = ParameterValue::State::NotAvailable;  // not sent
    } else {
        std::uint64_t raw = 0;
        if (definition.length % 8 == 0) {
            // Bytes are read from the last to the first, so 40 1F gives 0x1F40.
            for (unsigned i = bytes; i-- > 0;) raw = raw << 8 | data[definition.byte - 1 + i];
            // The top byte tells the states outside the valid range: 0xFF not available, 0xFE error,
            // 0xFB to 0xFD reserved.
            const auto top = static_cast<std::uint8_t>(raw >> (definition.length - 8));
            if (top == 0xFF) parameter.state = ParameterValue::State::NotAvailable;
            if (top == 0xFE) parameter.state = ParameterValue::State::Error;
            if (top >= 0xFB && top <= 0xFD) parameter.state = ParameterValue::State::Reserved;
        } else {
            // A field shorter than a byte lies within one byte. All ones means not available, and
            // one less means error: for 2 bits, these are 3 and 2.
            const unsigned mask = (1u << definition.length) - 1;
            raw = (data[definition.byte - 1] >> (definition.bit - 1)) & mask;
            if (raw == mask) parameter.state = ParameterValue::State::NotAvailable;
            if (raw == mask - 1) parameter.state = ParameterValue::State::Error;
        }
        // Computed for every state; anything not Valid has it reset to 0 below.
        parameter.value = static_cast<double>(raw) * definition.resolution + definition.offset;
    }
    if (parameter.state == ParameterValue::State::Valid) {
        parameter.text = format_number(parameter.value, definition.resolution);
        if (!parameter.unit.empty()) parameter.text += " " + parameter.unit;
    } else {
        parameter.value = 0;
        parameter.text = parameter_state_text(parameter.state);
    }
    return parameter;
}

std::string printable(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Bytes outside printable ASCII are shown as '.'.
    for (const auto byte : bytes) text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    return text;
}

void read_text(const TextDefinition& definition, std::span<const std::uint8_t> data, Decoded& decoded) {
    decoded.summary = definition.group;
    std::size_t at = 0;
    std::size_t count = definition.fields.size();
    // In a counted group the first byte gives the field count. Data that is empty yields the
    // summary alone.
    if (definition.counted) {
        if (data.empty()) return;
        count = data[0];
        at = 1;
    }
    for (std::size_t field = 0; field < count && at < data.size(); ++field) {
        std::size_t end = at;
        while (end < data.size() && data[end] != '*') ++end;
        // Fields beyond the named ones reuse the last name. Counted data 02 'A' '1' '*' 'B' '2'
        // '*' gives two fields, both named "software identification".
        const auto& [spn, name] = definition.fields[std::min(field, definition.fields.size() - 1)];
        ParameterValue parameter;
        parameter.name = name;
        parameter.spn = spn;
        parameter.is_text = true;
        parameter.text = printable(data.subspan(at, end - at));
        decoded.parameters.push_back(std::move(parameter));
        // Skips the '*'. A last field with no '*' ends at the data's end, and the loop stops there
        // even if the count asks for more fields.
        at = end + 1;
    }
}

// 61444 becomes "PGN 61444 (0xF004)", with the acronym added inside the brackets when pgn_acronym
// gives a non-empty one.
std::string pgn_with_name(std::uint32_t pgn) {
    char text[32];
    std::snprintf(text, sizeof text, "PGN %u (0x%05X", static_cast<unsigned>(pgn),
                  static_cast<unsigned>(pgn));
    std::string result = text;
    const char* acronym = pgn_acronym(pgn);
    if (*acronym) result += std::string(" ") + acronym;
    if (pgn == kPgnDm3) result += ", clear previously active DTCs";
    if (pgn == kPgnDm11) result += ", clear active DTCs";
    return result + ")";
}

}  // namespace

const char* lamp_status_text(unsigned status) {
    static constexpr const char* kTexts[] = {"off", "on", "reserved", "not available"};
    // Only the low two bits are used, so any input indexes the table.
    return kTexts[status & 3];
}

const char* lamp_flash_text(unsigned flash) {
    static constexpr const char* kTexts[] = {"slow flash", "fast flash", "reserved", "not flashing"};
    return kTexts[flash & 3];
}

// The SPN has 19 bits. With method 0, bytes 0 and 1 are its low 16 bits and the top three bits of
// byte 2 its highest bits; with method 1, byte 0 comes first. For example, BE 00 03 01 gives SPN
// 190, FMI 3, OC 1, CM 0.
Dtc decode_dtc(std::span<const std::uint8_t, 4> bytes) {
    Dtc dtc;
    dtc.fmi = bytes[2] & 0x1Fu;
    dtc.occurrences = bytes[3] & 0x7Fu;
    dtc.conversion_method = bytes[3] >> 7;
    const std::uint32_t top3 = bytes[2] >> 5;
    if (dtc.conversion_method == 0) {
        dtc.spn = bytes[0] | static_cast<std::uint32_t>(bytes[1]) << 8 | top3 << 16;
    } else {
        dtc.spn =
            static_cast<std::uint32_t>(bytes[0]) << 11 | static_cast<std::uint32_t>(bytes[1]) << 3 | top3;
    }
    return dtc;
}

const char* fmi_text(unsigned fmi) {
    static constexpr const char* kTexts[] = {
        "above normal, most severe",
        "below normal, most severe",
        "erratic, intermittent or incorrect",
        "voltage above normal or shorted high",
        "voltage below normal or shorted low",
        "current below normal or open circuit",
        "current above normal or grounded circuit",
        "mechanical system not responding",
        "abnormal frequency, pulse width or period",
        "abnormal update rate",
        "abnormal rate of change",
        "root cause not known",
        "bad intelligent device or component",
        "out of calibration",
        "special instructions",
        "above normal, least severe",
        "above normal, moderately severe",
        "below normal, least severe",
        "below normal, moderately severe",
        "received network data in error",
        "data drifted high",
        "data drifted low",
    };
    if (fmi < std::size(kTexts)) return kTexts[fmi];
    // FMIs 22 to 30 fall to "reserved".
    return fmi == 31 ? "condition exists" : "reserved";
}

std::optional<DiagnosticMessage> decode_diagnostic(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return std::nullopt;
    // Each lamp takes the same two bits of byte 0 and of byte 1, at shifts 6, 4, 2 and 0 in turn.
    const auto lamp = [&](unsigned shift) { return Lamp{(data[0] >> shift) & 3u, (data[1] >> shift) & 3u}; };
    DiagnosticMessage message{lamp(6), lamp(4), lamp(2), lamp(0), {}};
    // Codes come in 4-byte groups from byte 2, and a trailing partial group is ignored. Groups of
    // all zeros or all ones are skipped, so such a DM1 reports no codes.
    for (std::size_t at = 2; at + 4 <= data.size(); at += 4) {
        const std::span<const std::uint8_t, 4> bytes(data.data() + at, 4);
        const bool zeros = bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
        const bool ones = bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
        if (!zeros && !ones) message.dtcs.push_back(decode_dtc(bytes));
    }
    return message;
}

std::optional<std::uint32_t> requested_pgn(std::span<const std::uint8_t> data) {
    if (data.size() < 3) return std::nullopt;
    // 18 bits, least significant byte first; only the low two bits of the third byte are kept.
    return data[0] | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2] & 0x03) << 16;
}

std::optional<Acknowledgement> decode_acknowledgement(std::span<const std::uint8_t> data) {
    // Needs all 8 bytes; bytes 2 and 3 are not read.
    if (data.size() < 8) return std::nullopt;
    Acknowledgement ack;
    ack.control = data[0];
    ack.group_function = data[1];
    ack.address = data[4];
    ack.pgn =
        data[5] | static_cast<std::uint32_t>(data[6]) << 8 | static_cast<std::uint32_t>(data[7] & 0x03) << 16;
    return ack;
}

const char* acknowledgement_text(unsigned control) {
    switch (control) {
        case 0:
            return "ACK";
        case 1:
            return "NACK";
        case 2:
            return "access denied";
        case 3:
            return "cannot respond";
        default:
            return "unknown control byte";
    }
}

const char* parameter_state_text(ParameterValue::State state) {
    switch (state) {
        case ParameterValue::State::Valid:
            return "valid";
        case ParameterValue::State::NotAvailable:
            return "not available";
        case ParameterValue::State::Error:
            return "error";
        case ParameterValue::State::Reserved:
            return "reserved";
    }
    return "reserved";
}

std::optional<Decoded> decode_message(std::uint32_t pgn, std::span<const std::uint8_t> data) {
    Decoded decoded;
    // The branch for a request: its text names the requested PGN, and it returns nothing when
    // fewer than 3 bytes arrive.
    if (pgn == 0xEA00) {
        const auto asked = requested_pgn(data);
        if (!asked) return std::nullopt;
        decoded.summary = "request for " + pgn_with_name(*asked);
        return decoded;
    }
    if (pgn == kPgnAcknowledgement) {
        const auto ack = decode_acknowledgement(data);
        if (!ack) return std::nullopt;
        char text[48];
        std::snprintf(text, sizeof text, " to 0x%02X for ", ack->address);
        decoded.summary = acknowledgement_text(ack->control) + std::string(text) + pgn_with_name(ack->pgn);
        return decoded;
    }
    if (pgn == 0xEE00) {
        if (data.size() != 8) return std::nullopt;
        std::uint64_t name = 0;
        // Eight bytes, least significant first, printed as 16 hex digits.
        for (std::size_t i = 8; i-- > 0;) name = name << 8 | data[i];
        char text[40];
        std::snprintf(text, sizeof text, "NAME %016llX", static_cast<unsigned long long>(name));
        decoded.summary = text;
        return decoded;
    }
    if (pgn == kPgnDm1 || pgn == kPgnDm2) {
        decoded.diagnostics = decode_diagnostic(data);
        // Fewer than 2 bytes cannot be decoded, so the message is left undecoded.
        if (!decoded.diagnostics) return std::nullopt;
        decoded.summary = std::to_string(decoded.diagnostics->dtcs.size()) +
                          (pgn == kPgnDm1 ? " active DTC(s)" : " previously active DTC(s)");
        return decoded;
    }
    for (const TextDefinition* text : {&vin_definition(), &software_definition(), &component_definition()}) {
        if (text->pgn == pgn) {
            read_text(*text, data, decoded);
            // Returns even when no field was read, so the group's summary alone still shows.
            return decoded;
        }
    }
    for (const SpnDefinition& definition : kSpns) {
        if (definition.pgn == pgn) decoded.parameters.push_back(read_number(definition, data));
    }
    // Reached for a PGN with no entry in kSpns, which covers every PGN not handled above.
    if (decoded.parameters.empty()) return std::nullopt;
    return decoded;
}

std::string dtc_text(const Dtc& dtc) {
    std::string text = "SPN " + std::to_string(dtc.spn) + " FMI " + std::to_string(dtc.fmi) + " OC " +
                       (dtc.occurrences == 127 ? std::string("n/a") : std::to_string(dtc.occurrences));
    if (dtc.conversion_method) text += " CM 1";
    return text;
}

std::string lamps_text(const DiagnosticMessage& message) {
    std::string text = "lamps:";
    const auto add = [&text](const char* name, const Lamp& lamp, bool last) {
        text += std::string(" ") + name + " " + lamp_status_text(lamp.status);
        // The flash text is added only for a lamp that is on and whose flash value is slow or
        // fast.
        if (lamp.status == 1 && (lamp.flash == 0 || lamp.flash == 1)) {
            text += std::string(" (") + lamp_flash_text(lamp.flash) + ")";
        }
        if (!last) text += ",";
    };
    add("MIL", message.malfunction, false);
    add("red stop", message.red_stop, false);
    add("amber warning", message.amber_warning, false);
    add("protect", message.protect, true);
    return text;
}

std::vector<std::string> describe(const Decoded& decoded) {
    std::vector<std::string> lines;
    if (!decoded.summary.empty()) lines.push_back(decoded.summary);
    for (const ParameterValue& parameter : decoded.parameters) {
        lines.push_back(parameter.name + " (SPN " + std::to_string(parameter.spn) + "): " + parameter.text);
    }
    if (decoded.diagnostics) {
        lines.push_back(lamps_text(*decoded.diagnostics));
        for (const Dtc& dtc : decoded.diagnostics->dtcs) {
            std::string line = "DTC " + dtc_text(dtc) + ": " + fmi_text(dtc.fmi);
            if (dtc.conversion_method) line += " (SPN read in the older, most significant first order)";
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace nembra::tools
