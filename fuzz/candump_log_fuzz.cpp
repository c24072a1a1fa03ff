// The tools' candump log parser, fed any line: it never fails other than with a reason, and a line it
// accepts gives a frame that formats to a line parsing back to the same frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "candump_log.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nembra::tools;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedLine parsed = parse_log_line(text);
    FUZZ_CHECK(parsed.frame.has_value() != !parsed.problem.empty(), "a frame and a problem, or neither");
    if (!parsed.frame) return 0;
    const LogFrame& frame = *parsed.frame;
    FUZZ_CHECK(frame.data.size() <= 8, "%zu data bytes", frame.data.size());
    FUZZ_CHECK(frame.id <= (frame.extended ? 0x1FFFFFFFu : 0x7FFu), "identifier %08x", frame.id);
    FUZZ_CHECK(frame.time_us >= 0, "negative time");
    const std::string line = format_log_line(frame);
    const ParsedLine again = parse_log_line(line);
    FUZZ_CHECK(again.frame.has_value(), "'%s' does not parse back: %s", line.c_str(), again.problem.c_str());
    FUZZ_CHECK(again.frame->time_us == frame.time_us && again.frame->interface == frame.interface &&
                   again.frame->id == frame.id && again.frame->extended == frame.extended &&
                   again.frame->data == frame.data,
               "'%s' parses back to another frame", line.c_str());
    return 0;
}
