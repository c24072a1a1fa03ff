/*
 * Formats a seen message in two ways: a fixed-width text line ending in hex data, and a JSON line
 * that can carry the decoded content. decoded_json turns a Decoded into a JSON object: the
 * summary, the parameters and, for diagnostic messages, the lamps and trouble codes. Each nested
 * part is built as its own JsonObject or JsonArray and inserted with add_raw.
 */
#include "message_format.h"

#include <cinttypes>
#include <cstdio>

#include "j1939_text.h"
#include "json_line.h"

namespace nembra::tools {

std::string message_text(const SeenMessage& message) {
    char head[96];
    // The columns are seconds with six decimals, CAN channel, priority, PGN as five hex digits,
    // acronym padded to six, source and destination in hex, and the byte count in brackets. The
    // transport label follows after a space only when it is non-empty. For 12.5 s on channel 0,
    // priority 3 and PGN 0xF004 from 0x00 to 0xFF with 8 bytes, the head is "  12.500000  can0  3
    // 0F004 EEC1   00 -> FF  [8]  ".
    std::snprintf(head, sizeof head, "%11.6f  can%-2d %u  %05" PRIX32 " %-6s %02X -> %02X  [%zu]%s%s  ",
                  message.seconds, static_cast<int>(message.can_channel), message.priority, message.pgn,
                  pgn_acronym(message.pgn), message.source, message.destination, message.data.size(),
                  *message.transport ? " " : "", message.transport);
    return head + hex_bytes(message.data);
}

std::string message_json(const SeenMessage& message, const std::optional<Decoded>& decoded) {
    JsonObject object;
    char seconds[32];
    // The time is formatted here and inserted raw so that it keeps six decimals. add(double) would
    // use %.10g and turn 1234567.123456 into 1234567.123.
    std::snprintf(seconds, sizeof seconds, "%.6f", message.seconds);
    object.add_raw("time", seconds)
        .add("channel", static_cast<int>(message.can_channel))
        .add("priority", message.priority)
        .add("pgn", static_cast<unsigned>(message.pgn))
        .add("acronym", pgn_acronym(message.pgn))
        .add("source", static_cast<unsigned>(message.source))
        .add("destination", static_cast<unsigned>(message.destination))
        .add("length", static_cast<std::uint64_t>(message.data.size()));
    // An empty transport label becomes null rather than "".
    if (*message.transport) {
        object.add("transport", message.transport);
    } else {
        object.add_null("transport");
    }
    object.add("data", hex_bytes(message.data));
    // The "decoded" key appears only when decoding succeeded, which it does only for known groups.
    if (decoded) object.add_raw("decoded", decoded_json(*decoded));
    return object.text();
}

std::string decoded_json(const Decoded& decoded) {
    JsonObject object;
    object.add("summary", decoded.summary);
    JsonArray parameters;
    for (const ParameterValue& parameter : decoded.parameters) {
        JsonObject item;
        item.add("spn", static_cast<unsigned>(parameter.spn))
            .add("name", parameter.name)
            .add("state", parameter_state_text(parameter.state));
        // Text parameters carry only "text". Numeric ones carry "value" (null unless the state is
        // Valid), "unit" and "text", so a reader can tell the two kinds apart by their keys.
        if (parameter.is_text) {
            item.add("text", parameter.text);
        } else {
            if (parameter.state == ParameterValue::State::Valid) {
                item.add("value", parameter.value);
            } else {
                item.add_null("value");
            }
            item.add("unit", parameter.unit).add("text", parameter.text);
        }
        parameters.add_raw(item.text());
    }
    object.add_raw("parameters", parameters.text());
    // The "lamps" and "dtcs" keys appear only for diagnostic messages.
    if (decoded.diagnostics) {
        const DiagnosticMessage& message = *decoded.diagnostics;
        JsonObject lamps;
        // Each lamp becomes a nested object holding its status and flash as text, stored under its
        // own name.
        const auto lamp = [&lamps](const char* name, const Lamp& value) {
            lamps.add_raw(name, JsonObject()
                                    .add("status", lamp_status_text(value.status))
                                    .add("flash", lamp_flash_text(value.flash))
                                    .text());
        };
        lamp("malfunction", message.malfunction);
        lamp("red_stop", message.red_stop);
        lamp("amber_warning", message.amber_warning);
        lamp("protect", message.protect);
        object.add_raw("lamps", lamps.text());
        JsonArray dtcs;
        // Each trouble code keeps its raw numbers, including the conversion method, and adds the
        // FMI's meaning as text.
        for (const Dtc& dtc : message.dtcs) {
            dtcs.add_raw(JsonObject()
                             .add("spn", static_cast<unsigned>(dtc.spn))
                             .add("fmi", dtc.fmi)
                             .add("occurrences", dtc.occurrences)
                             .add("conversion_method", dtc.conversion_method)
                             .add("fmi_text", fmi_text(dtc.fmi))
                             .text());
        }
        object.add_raw("dtcs", dtcs.text());
    }
    return object.text();
}

}  // namespace nembra::tools
