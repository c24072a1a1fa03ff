// The candump log format: one frame a line, "(seconds.micros) IFACE ID#DATA", the identifier as 3 hex
// digits for an 11-bit frame and 8 for a 29-bit one, the data as hex digit pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nembra::tools {

struct LogFrame {
    std::int64_t time_us = 0;  // microseconds since the epoch (or any origin the log uses)
    std::string interface;
    std::uint32_t id = 0;
    bool extended = true;
    std::vector<std::uint8_t> data;
};

// The line for a frame, without a line end.
std::string format_log_line(const LogFrame& frame);

// A parsed line, or why it is no frame this program can send.
struct ParsedLine {
    std::optional<LogFrame> frame;
    std::string problem;
};
ParsedLine parse_log_line(std::string_view line);

}  // namespace nembra::tools
