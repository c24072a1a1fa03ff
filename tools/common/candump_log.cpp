/*
 * Writes and reads candump log lines. format_log_line builds one line from a LogFrame.
 * parse_log_line splits the line into blank-separated words with take_word, checks the time, the
 * interface and then the ID#DATA word in that order, and returns at the first problem with a
 * reason built by fail.
 */
#include "candump_log.h"

#include <cctype>
#include <cstdio>

namespace nembra::tools {

std::string format_log_line(const LogFrame& frame) {
    char head[64];
    // 12345678 µs becomes "(12.345678) "; micros are padded to six digits.
    const std::int64_t seconds = frame.time_us / 1000000;
    const std::int64_t micros = frame.time_us % 1000000;
    std::snprintf(head, sizeof head, "(%lld.%06lld) ", static_cast<long long>(seconds),
                  static_cast<long long>(micros));
    std::string line = head;
    line += frame.interface;
    char id[16];
    // The flag only picks the width: 3 digits for 11 bits, 8 for 29, both upper case. Data follows
    // as upper-case digit pairs with no separators.
    std::snprintf(id, sizeof id, frame.extended ? " %08X#" : " %03X#", static_cast<unsigned>(frame.id));
    line += id;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (const auto byte : frame.data) {
        line += kDigits[byte >> 4];
        line += kDigits[byte & 0xF];
    }
    return line;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Skips leading blanks, returns the run up to the next blank and advances `rest` past it. It
// returns empty once only blanks remain, which is how the end of the line is detected.
std::string_view take_word(std::string_view& rest) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

ParsedLine fail(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

}  // namespace

ParsedLine parse_log_line(std::string_view line) {
    std::string_view rest = line;
    const std::string_view stamp = take_word(rest);
    if (stamp.size() < 3 || stamp.front() != '(' || stamp.back() != ')')
        return fail("no (seconds.micros) time");
    const std::string_view digits = stamp.substr(1, stamp.size() - 2);
    const auto dot = digits.find('.');
    // Digits are required on both sides of the dot. At most 12 digits of seconds keeps seconds *
    // 1000000 below the int64 limit.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == digits.size() || dot > 12) {
        return fail("bad time '" + std::string(stamp) + "'");
    }
    LogFrame frame;
    std::int64_t seconds = 0, fraction = 0, scale = 1000000;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == dot) continue;
        if (!std::isdigit(static_cast<unsigned char>(digits[i])))
            return fail("bad time '" + std::string(stamp) + "'");
        const int digit = digits[i] - '0';
        if (i < dot) {
            seconds = seconds * 10 + digit;
        } else if (scale > 1) {
            scale /= 10;
            fraction += digit * scale;
        }
    }
    frame.time_us = seconds * 1000000 + fraction;

    frame.interface = std::string(take_word(rest));
    if (frame.interface.empty()) return fail("no interface");

    const std::string_view body = take_word(rest);
    const auto hash = body.find('#');
    if (hash == std::string_view::npos) return fail("no ID#DATA");
    const std::string_view id = body.substr(0, hash);
    std::string_view data = body.substr(hash + 1);
    // The digit count alone decides the frame kind, so "00000123" is a 29-bit identifier.
    if (id.size() != 3 && id.size() != 8)
        return fail("identifier '" + std::string(id) + "' is not 3 or 8 hex digits");
    for (const char c : id) {
        const int digit = hex_digit(c);
        if (digit < 0) return fail("bad identifier '" + std::string(id) + "'");
        frame.id = frame.id * 16 + static_cast<std::uint32_t>(digit);
    }
    frame.extended = id.size() == 8;
    if (frame.extended && frame.id > 0x1FFFFFFF) return fail("error or special frame (identifier flags set)");
    if (!frame.extended && frame.id > 0x7FF) return fail("11-bit identifier above 7FF");
    // A second '#' or a leading R marks frames this format carries but that are not classic data
    // frames; they are refused before the hex check.
    if (!data.empty() && data.front() == '#') return fail("CAN FD frame");
    if (!data.empty() && (data.front() == 'R' || data.front() == 'r')) return fail("remote frame");
    if (data.size() % 2 != 0) return fail("odd number of hex digits in the data");
    if (data.size() > 16) return fail("more than 8 data bytes");
    for (std::size_t i = 0; i < data.size(); i += 2) {
        const int high = hex_digit(data[i]), low = hex_digit(data[i + 1]);
        if (high < 0 || low < 0) return fail("bad data '" + std::string(data) + "'");
        frame.data.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // Some writers add a direction mark (R received, T transmitted) after the frame.
    const std::string_view mark = take_word(rest);
    if (!mark.empty() && mark != "R" && mark != "T")
        return fail("unexpected '" + std::string(mark) + "' after the frame");
    // A word after the direction mark, or after the frame, fails the line.
    if (!take_word(rest).empty()) return fail("unexpected text after the frame");
    return {std::move(frame), {}};
}

}  // namespace nembra::tools
