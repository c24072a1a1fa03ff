// How nembra-top lays out a snapshot of the bus as lines of text for a terminal of a given width: a title
// line, the sections (bus load, nodes, transfers, trouble codes, parameter groups) and a key line. The
// terminal shows the sections scrolled; a non-terminal output gets them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus_model.h"

namespace nembra::tools {

// How the parameter groups are ordered; `s` steps through them.
enum class PgnOrder { Pgn, Rate, Source, Recent };
const char* pgn_order_text(PgnOrder order);
PgnOrder next_order(PgnOrder order);

struct ViewSettings {
    bool paused = false;
    // Rows of this PGN, or (up to 255) of this source or destination address; none: every row.
    std::optional<std::uint32_t> filter;
    PgnOrder order = PgnOrder::Pgn;
};

// The title line: channels, load, settings.
std::string title_line(const BusSnapshot& snapshot, const ViewSettings& settings, std::size_t width);
// The sections, each line cut to `width` columns.
std::vector<std::string> section_lines(const BusSnapshot& snapshot, const ViewSettings& settings,
                                       std::size_t width);
// The line of keys at the bottom of the terminal.
std::string key_line(std::size_t width);

// Parses what was typed after `/`: a PGN or address in hex (with or without 0x); empty clears the filter.
// Nothing when the text is no such number.
std::optional<std::optional<std::uint32_t>> parse_filter(const std::string& text);

}  // namespace nembra::tools
