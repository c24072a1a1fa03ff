/*
 * Turns a BusSnapshot into text lines for nembra-top: a title line with each channel's load and
 * the view settings, the sections (bus load, nodes, transfers in progress and ended, DM1 trouble
 * codes, parameter groups) and a key line. One ViewSettings filter value picks rows by PGN or by
 * source or destination address through wanted(), and its order sorts only the parameter-group
 * rows. Every line is cut to the width the caller gives. parse_filter turns what was typed after
 * `/` into a new filter, a cleared one, or a refusal.
 */
#include "top_view.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <tuple>

#include "j1939_text.h"

namespace nembra::tools {
namespace {

// Cuts by bytes, not columns, so the width holds for ASCII text.
std::string cut(std::string line, std::size_t width) {
    if (line.size() > width) line.resize(width);
    return line;
}

std::string format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
// printf into a 512-byte buffer; longer output is truncated by vsnprintf, and every line is cut to
// the width later anyway.
std::string format(const char* pattern, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// Seconds from `then` to `now`, for "seen ... ago".
std::string ago(std::int64_t now_us, std::int64_t then_us) {
    // A time in the future counts as 0, so clock skew never shows a negative age; 2500000
    // microseconds gives "2.5".
    return format("%.1f", static_cast<double>(std::max<std::int64_t>(now_us - then_us, 0)) / 1e6);
}

// 255 is the global address, shown as "all" instead of a hex number.
std::string address_text(std::uint8_t address) {
    return address == 255 ? "all" : format("0x%02X", address);
}

// A filter above 255 can only be a PGN, so it never matches an address; a missing address never
// matches.
bool matches_address(const ViewSettings& settings, std::optional<std::uint8_t> address) {
    return address && settings.filter && *settings.filter <= 255 && *address == *settings.filter;
}

// With no filter every row is wanted; otherwise a row is wanted if its PGN equals the filter or
// either address does. Filter 0x00 thus shows PGN 0 as well as rows from or to address 0x00.
bool wanted(const ViewSettings& settings, std::optional<std::uint32_t> pgn, std::optional<std::uint8_t> first,
            std::optional<std::uint8_t> second = std::nullopt) {
    if (!settings.filter) return true;
    return (pgn && *pgn == *settings.filter) || matches_address(settings, first) ||
           matches_address(settings, second);
}

// Filled marks are done * width / total, capped at width; with total 0 the bar is empty. 5 of 20
// packets at width 16 gives 4 '#' and 12 '.'.
std::string bar(std::size_t done, std::size_t total, std::size_t width) {
    const std::size_t filled = total == 0 ? 0 : std::min(width, done * width / total);
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

// The text after "sort" in the title line.
const char* pgn_order_text(PgnOrder order) {
    switch (order) {
        case PgnOrder::Pgn:
            return "PGN";
        case PgnOrder::Rate:
            return "rate";
        case PgnOrder::Source:
            return "source";
        case PgnOrder::Recent:
            return "last seen";
    }
    // Reached only for a value outside the enum.
    return "PGN";
}

// The cycle `s` steps through: PGN, rate, source, last seen, then back to PGN.
PgnOrder next_order(PgnOrder order) {
    switch (order) {
        case PgnOrder::Pgn:
            return PgnOrder::Rate;
        case PgnOrder::Rate:
            return PgnOrder::Source;
        case PgnOrder::Source:
            return PgnOrder::Recent;
        case PgnOrder::Recent:
            return PgnOrder::Pgn;
    }
    return PgnOrder::Pgn;
}

// One "canN load P%" per channel in snapshot order, then the filter in hex, the sort and PAUSED
// when set.
std::string title_line(const BusSnapshot& snapshot, const ViewSettings& settings, std::size_t width) {
    std::string line = "nembra-top";
    for (const LoadRow& load : snapshot.loads) {
        line += format("  can%d load %.1f%%", static_cast<int>(load.can_channel), load.percent);
    }
    if (settings.filter) line += format("  filter 0x%" PRIX32, *settings.filter);
    line += std::string("  sort ") + pgn_order_text(settings.order);
    if (settings.paused) line += "  PAUSED";
    return cut(line, width);
}

std::string key_line(std::size_t width) {
    return cut("q quit  p pause  arrows PgUp PgDn scroll  / filter by PGN or address  s sort", width);
}

// The sections in a fixed order: bus load, nodes, transfers in progress, transfers ended, active
// DTCs, PGNs; an empty line separates them, except that the two transfer sections follow each
// other directly.
std::vector<std::string> section_lines(const BusSnapshot& snapshot, const ViewSettings& settings,
                                       std::size_t width) {
    std::vector<std::string> lines;
    const auto add = [&lines, width](const std::string& line) { lines.push_back(cut(line, width)); };

    add("BUS LOAD (last second; frame bits with stuffing)");
    for (const LoadRow& load : snapshot.loads) {
        const std::string rate =
            load.bit_rate > 0 ? format("%d kbit/s", load.bit_rate / 1000) : "rate unknown";
        std::string line =
            format("  can%-2d %-12s %5.1f %%  %s  %" PRIu64 " frames/s, %" PRIu64 " bit/s",
                   static_cast<int>(load.can_channel), rate.c_str(), load.percent,
                   bar(static_cast<std::size_t>(std::min(load.percent, 100.0) * 10), 1000, 20).c_str(),
                   load.frames_last_second, load.bits_last_second);
        // Only channels whose driver keeps its own busy figure get this.
        if (load.driver_percent) line += format("; driver: %.1f %% busy", *load.driver_percent);
        add(line);
    }

    std::vector<const NodeRow*> nodes;
    for (const NodeRow& node : snapshot.nodes) {
        // A lost node is filtered by the address it last held, so a filter on that address keeps
        // showing it.
        if (wanted(settings, std::nullopt, node.address ? node.address : node.lost_address))
            nodes.push_back(&node);
    }
    add("");
    add(format("NODES (%zu)", nodes.size()));
    add("  ch  addr  NAME              state         first s ago  last s ago   frames  fr/s");
    for (const NodeRow* node : nodes) {
        std::string state = node_state_text(node->state);
        // A lost node has no current address, so its state names the one it had.
        if (node->state == NodeState::Lost && node->lost_address)
            state += format(" 0x%02X", *node->lost_address);
        add(format("  %2d  %-4s  %-16s  %-12s  %11s  %10s  %7" PRIu64 "  %4" PRIu64,
                   static_cast<int>(node->can_channel),
                   node->address ? format("%02X", *node->address).c_str() : "--",
                   node->name ? format("%016llX", static_cast<unsigned long long>(*node->name)).c_str() : "-",
                   state.c_str(), ago(snapshot.now_us, node->first_seen_us).c_str(),
                   ago(snapshot.now_us, node->last_seen_us).c_str(), node->frames, node->frames_per_second));
    }

    add("");
    add("TRANSFERS IN PROGRESS");
    // Counts the rows past the filter, so a section whose rows are all filtered out says "none" as
    // well.
    std::size_t shown = 0;
    for (const TransferRow& transfer : snapshot.transfers) {
        const TpProgress& p = transfer.progress;
        if (!wanted(settings, p.pgn, p.source, p.destination)) continue;
        ++shown;
        add(format("  %2d  %-7s %s -> %-4s  %05" PRIX32 " %-6s %s %zu/%zu packets, %zu bytes",
                   static_cast<int>(transfer.can_channel), p.broadcast ? "BAM" : "RTS/CTS",
                   address_text(p.source).c_str(), address_text(p.destination).c_str(), p.pgn,
                   pgn_acronym(p.pgn), bar(p.packets_seen, p.total_packets, 16).c_str(), p.packets_seen,
                   p.total_packets, p.size));
    }
    if (shown == 0) add("  none");
    add("LAST TRANSFERS ENDED");
    shown = 0;
    for (const EndedTransferRow& ended : snapshot.ended) {
        if (!wanted(settings, ended.pgn, ended.source, ended.destination)) continue;
        ++shown;
        add(format("  %2d  %-7s %s -> %-4s  %05" PRIX32 " %-6s %zu bytes, %s, %s s ago",
                   static_cast<int>(ended.can_channel), ended.broadcast ? "BAM" : "RTS/CTS",
                   address_text(ended.source).c_str(), address_text(ended.destination).c_str(), ended.pgn,
                   pgn_acronym(ended.pgn), ended.bytes,
                   ended.complete ? "complete" : ("aborted: " + ended.reason).c_str(),
                   ago(snapshot.now_us, ended.ended_us).c_str()));
    }
    if (shown == 0) add("  none");

    add("");
    add("ACTIVE DTCs (DM1)");
    shown = 0;
    for (const DtcRow& row : snapshot.dtcs) {
        // DM1 rows match on the DM1 PGN or their source, so filtering on kPgnDm1 shows every DM1
        // sender.
        if (!wanted(settings, kPgnDm1, row.source)) continue;
        ++shown;
        add(format("  %2d  0x%02X  %zu DTC(s), %s", static_cast<int>(row.can_channel), row.source,
                   row.message.dtcs.size(), lamps_text(row.message).c_str()));
        for (const Dtc& dtc : row.message.dtcs) {
            add("            " + dtc_text(dtc) + "  " + fmi_text(dtc.fmi));
        }
    }
    if (shown == 0) add("  none");

    std::vector<const PgnRow*> pgns;
    for (const PgnRow& pgn : snapshot.pgns) {
        if (wanted(settings, pgn.pgn, pgn.source, pgn.destination)) pgns.push_back(&pgn);
    }
    // Each order yields a tuple compared lexicographically; negating per_second or last_seen_us
    // makes the larger value sort first, so Rate lists the busiest groups first and Recent the
    // newest. PGN order sorts by channel, then PGN, then source.
    const auto key = [&settings](const PgnRow* row) {
        switch (settings.order) {
            case PgnOrder::Rate:
                return std::make_tuple(-static_cast<std::int64_t>(row->per_second), row->pgn, row->source);
            case PgnOrder::Source:
                return std::make_tuple(static_cast<std::int64_t>(row->source), row->pgn, row->source);
            case PgnOrder::Recent:
                return std::make_tuple(-row->last_seen_us, row->pgn, row->source);
            case PgnOrder::Pgn:
                break;
        }
        return std::make_tuple(static_cast<std::int64_t>(row->can_channel), row->pgn, row->source);
    };
    // stable_sort keeps the snapshot's order among rows with equal keys, so those rows do not swap
    // places between refreshes.
    std::stable_sort(pgns.begin(), pgns.end(),
                     [&key](const PgnRow* a, const PgnRow* b) { return key(a) < key(b); });
    add("");
    add(format("PGNS (%zu)", pgns.size()));
    add("  ch  PGN    name    src   dst   count   msg/s  last data");
    for (const PgnRow* pgn : pgns) {
        // Decoded text, when the snapshot has it, replaces the raw bytes.
        std::string data = pgn->decoded.empty() ? hex_bytes(pgn->last_data) : pgn->decoded;
        // A reassembled transfer is marked with its kind and length before its data.
        if (*pgn->transport)
            data = std::string(pgn->transport) + format(" [%zu] ", pgn->last_data.size()) + data;
        add(format("  %2d  %05" PRIX32 "  %-6s  0x%02X  %-4s  %6" PRIu64 "  %6" PRIu64 "  %s",
                   static_cast<int>(pgn->can_channel), pgn->pgn, pgn_acronym(pgn->pgn), pgn->source,
                   address_text(pgn->destination).c_str(), pgn->messages, pgn->per_second, data.c_str()));
    }
    return lines;
}

// Returns nothing for text that is no valid filter, an empty inner optional to clear the filter,
// or the value. Spaces are dropped first, so "0x F004" becomes "F004" and gives 61444.
std::optional<std::optional<std::uint32_t>> parse_filter(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits += c;
    }
    if (digits.empty()) return std::optional<std::uint32_t>();
    // The prefix is removed only when digits follow it; "0x" alone stays and is then refused
    // because 'x' is no hex digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    // Five hex digits are enough for the largest PGN; more are refused before they could overflow.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 +
                static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    // PGNs are 18 bits, so anything above 0x3FFFF is refused.
    if (value > 0x3FFFF) return std::nullopt;
    return std::optional<std::uint32_t>(value);
}

}  // namespace nembra::tools
