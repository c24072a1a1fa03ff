// A J1939 message as the tools print it: one line of text for people, or one JSON object for scripts, with
// the same fields, and the decoded parameters and trouble codes of either form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "j1939_decode.h"

namespace nembra::tools {

struct SeenMessage {
    double seconds = 0;  // since the tool started watching
    std::int32_t can_channel = 0;
    unsigned priority = 0;
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 255;
    std::span<const std::uint8_t> data;
    const char* transport = "";  // "", "BAM" or "RTS/CTS"
};

// "   1.234567  can0  3  0F004 EEC1   00 -> FF  [8]  FF FF ..." (no line end).
std::string message_text(const SeenMessage& message);
// {"time":1.234567,"channel":0,"priority":3,"pgn":61444,"acronym":"EEC1","source":0,"destination":255,
//  "length":8,"transport":null,"data":"FF FF ...","decoded":{...}} ("decoded" only when given).
std::string message_json(const SeenMessage& message, const std::optional<Decoded>& decoded);
// {"summary":...,"parameters":[{"spn":190,"name":...,"state":"valid","value":900,"unit":"rpm",
//  "text":"900 rpm"}],"lamps":{...},"dtcs":[{"spn":110,"fmi":0,"occurrences":3,"conversion_method":0}]}
std::string decoded_json(const Decoded& decoded);

}  // namespace nembra::tools
