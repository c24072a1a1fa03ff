// The tools' own helpers: candump log lines, argument values, NAME fields and the passive reassembly of
// transport-protocol transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "arguments.h"
#include "candump_log.h"
#include "j1939_text.h"
#include "json_line.h"
#include "tp/tp_frames.h"
#include "tp_monitor.h"

namespace nembra::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each frame must format to exactly its line and parse back to the same fields, so the writer and
// the reader are checked against each other. The timestamp is in microseconds: 1700000000123456 is
// written as "1700000000.123456" and 5 as "0.000005". An extended identifier takes eight hex
// digits and a standard one three (0x123 gives "123"). No data leaves nothing after "#".
TEST(CandumpLog, LinesRoundTrip) {
    const LogFrame frames[] = {
        {1700000000123456, "can0", 0x18FEF100, true, {0x01, 0x02, 0xFF}},
        {5, "vcan12", 0x0CF00400, true, {}},
        {42000001, "can1", 0x123, false, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33}},
    };
    const char* lines[] = {"(1700000000.123456) can0 18FEF100#0102FF", "(0.000005) vcan12 0CF00400#",
                           "(42.000001) can1 123#DEADBEEF00112233"};
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(format_log_line(frames[i]), lines[i]);
        const ParsedLine parsed = parse_log_line(lines[i]);
        ASSERT_TRUE(parsed.frame) << parsed.problem;
        EXPECT_EQ(parsed.frame->time_us, frames[i].time_us);
        EXPECT_EQ(parsed.frame->interface, frames[i].interface);
        EXPECT_EQ(parsed.frame->id, frames[i].id);
        EXPECT_EQ(parsed.frame->extended, frames[i].extended);
        EXPECT_EQ(parsed.frame->data, frames[i].data);
    }
}

TEST(CandumpLog, OtherWritersLinesAreRead) {
    // Fewer fraction digits, lower-case hex, a direction mark and a line end.
    const ParsedLine parsed = parse_log_line("(12.5) can0 18fef1aa#0a0b R\r\n");
    ASSERT_TRUE(parsed.frame) << parsed.problem;
    // The fraction is read as seconds, not as a count of microseconds: 12.5 s gives 12 000 000 +
    // 500 000 = 12 500 000.
    EXPECT_EQ(parsed.frame->time_us, 12500000);
    EXPECT_EQ(parsed.frame->id, 0x18FEF1AAu);
    EXPECT_EQ(parsed.frame->data, (Bytes{0x0A, 0x0B}));
}

// Only the rejection and a non-empty problem text are checked, not which text. The lines cover an
// empty line, a missing or unclosed timestamp, a non-numeric time, a missing identifier or "#", a
// six-digit identifier, a non-hex digit, and 0x20000080, which is above the 29-bit maximum
// 0x1FFFFFFF. They also cover an odd count of data digits, nine bytes, a doubled "#", "R" after
// "#" and trailing text.
TEST(CandumpLog, BadLinesSayWhy) {
    const char* lines[] = {
        "",
        "can0 18FEF100#01",
        "(1.5 can0 18FEF100#01",
        "(x.1) can0 18FEF100#01",
        "(1.000000) can0",
        "(1.000000) can0 18FEF100",
        "(1.000000) can0 18FEF1#01",
        "(1.000000) can0 18FEF1G0#01",
        "(1.000000) can0 20000080#0000000000000000",
        "(1.000000) can0 18FEF100#012",
        "(1.000000) can0 18FEF100#010203040506070809",
        "(1.000000) can0 18FEF100##1010203",
        "(1.000000) can0 123#R",
        "(1.000000) can0 18FEF100#01 extra",
    };
    for (const char* line : lines) {
        const ParsedLine parsed = parse_log_line(line);
        EXPECT_FALSE(parsed.frame) << line;
        EXPECT_FALSE(parsed.problem.empty()) << line;
    }
}

// parse_number takes decimal or 0x-prefixed hex, so 61444 and 0xF004 are the same value under the
// 0x3FFFF limit. Hex bytes may be separated by space, colon, dash or dot, in either letter case.
TEST(Arguments, ValuesAndTheirErrors) {
    EXPECT_EQ(parse_number("--pgn", "61444", 0x3FFFF), 61444u);
    EXPECT_EQ(parse_number("--pgn", "0xF004", 0x3FFFF), 0xF004u);
    EXPECT_EQ(parse_hex_number("--name", "80A0000000000001", UINT64_MAX), 0x80A0000000000001u);
    EXPECT_EQ(parse_hex_number("--name", "FFFFFFFFFFFFFFFF", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parse_hex_bytes("DATA", "01 02:aB-ff.00"), (Bytes{0x01, 0x02, 0xAB, 0xFF, 0x00}));
    EXPECT_EQ(parse_hex_bytes("DATA", ""), Bytes{});
    EXPECT_EQ(parse_bit_rate("--bitrate", "0"), 0);

    struct Bad {
        const char* option;
        const char* text;
    };
    // Each value just misses a rule. 0x40000 is one above the 0x3FFFF limit, and 17 hex digits do
    // not fit in 64 bits. "123" has an odd digit count, "0 1" splits into single digits and 300000
    // is refused as a bit rate while 0 is accepted.
    for (const Bad& bad : {Bad{"--pgn", "0x40000"}, Bad{"--pgn", ""}, Bad{"--pgn", "12a"},
                           Bad{"--source", "-1"}, Bad{"--name", "10000000000000000"}, Bad{"DATA", "123"},
                           Bad{"DATA", "0 1"}, Bad{"DATA", "zz"}, Bad{"--bitrate", "300000"}}) {
        try {
            if (std::string(bad.option) == "DATA") {
                parse_hex_bytes(bad.option, bad.text);
            } else if (std::string(bad.option) == "--name") {
                parse_hex_number(bad.option, bad.text, UINT64_MAX);
            } else if (std::string(bad.option) == "--bitrate") {
                parse_bit_rate(bad.option, bad.text);
            } else {
                parse_number(bad.option, bad.text, 0x3FFFF);
            }
            // Reached only when the parser did not throw; an exception other than UsageError
            // escapes the loop and fails the test.
            ADD_FAILURE() << bad.option << " '" << bad.text << "' was accepted";
        } catch (const UsageError& error) {
            // The message must name the option so the user sees which argument was wrong.
            EXPECT_NE(std::string(error.what()).find(bad.option), std::string::npos) << error.what();
        }
    }
}

// "--channel=3" is split at "=" and the value comes from the same argument, while "--pgn" takes
// the next argument as its value.
TEST(Arguments, OptionsWithValuesInBothForms) {
    const char* argv[] = {"tool", "--channel=3", "--pgn", "0xF004", "file", "--log"};
    ArgumentReader reader(6, const_cast<char**>(argv));
    EXPECT_EQ(reader.next(), "--channel");
    EXPECT_EQ(reader.value("--channel"), "3");
    EXPECT_EQ(reader.next(), "--pgn");
    EXPECT_EQ(reader.value("--pgn"), "0xF004");
    EXPECT_EQ(reader.next(), "file");
    EXPECT_EQ(reader.next(), "--log");
    // "--log" is the last argument, so there is no value to take and value() throws; the reader is
    // then done.
    EXPECT_THROW(reader.value("--log"), UsageError);
    EXPECT_TRUE(reader.done());
}

// Three common options are taken, whichever form they use; "--own" is not one, so
// take_common_option returns false for it.
TEST(Arguments, CommonOptionsReadInOnePlace) {
    const char* argv[] = {"tool", "--channel", "2", "--bitrate=500000", "--channel=5", "--own"};
    ArgumentReader reader(6, const_cast<char**>(argv));
    CommonOptions common;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(take_common_option(reader, reader.next(), common, ChannelCount::Several));
    EXPECT_FALSE(take_common_option(reader, reader.next(), common, ChannelCount::Several));
    EXPECT_EQ(common.all_channels(), (std::vector<std::int32_t>{2, 5}));
    EXPECT_EQ(common.bit_rate, 500000);
    EXPECT_FALSE(common.ends_at_once());
    EXPECT_EQ(CommonOptions{}.all_channels(), (std::vector<std::int32_t>{0}));

    // A tool of one channel refuses a second one.
    const char* twice[] = {"tool", "--channel", "1", "--channel", "2"};
    ArgumentReader again(5, const_cast<char**>(twice));
    CommonOptions one;
    // With ChannelCount::One the first --channel is taken and the second throws instead of being
    // added.
    EXPECT_TRUE(take_common_option(again, again.next(), one, ChannelCount::One));
    EXPECT_THROW(take_common_option(again, again.next(), one, ChannelCount::One), UsageError);

    // The checked parts show the common options placed between the usage line and the tool's own
    // options, with --help and --version after them.
    const std::string help = help_text(
        {"Usage: tool\n", "  --own             its own option\n", "Exit codes: 0\n", ChannelCount::Several});
    for (const char* part :
         {"Usage: tool\n\nOptions:\n  --channel N       CAN channel (repeat for several", "  --bitrate B",
          "  --own             its own option\n  --help", "  --version", "\nExit codes: 0\n"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
    }
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(version_text("tool").rfind("tool (nembra) ", 0), 0u);
}

TEST(JsonLine, ObjectsAndEscapes) {
    // Each add returns the object, which is what allows the chain. add_raw inserts the array's
    // text unquoted.
    JsonObject object;
    object.add("text", "a \"quoted\" \\ line\n\x01\xC3")
        .add("count", 3)
        .add("big", std::uint64_t{18446744073709551615ull})
        .add("ratio", 0.25)
        .add("yes", true)
        .add_null("none")
        .add_raw("list", JsonArray().add(1).add("x").text());
    EXPECT_EQ(object.text(),
              "{\"text\":\"a \\\"quoted\\\" \\\\ line\\n\\u0001\\u00C3\",\"count\":3,"
              "\"big\":18446744073709551615,\"ratio\":0.25,\"yes\":true,\"none\":null,\"list\":[1,\"x\"]}");
    EXPECT_EQ(JsonObject().text(), "{}");
}

TEST(J1939Text, NameFields) {
    // Arbitrary address capable, industry group 2, vehicle system instance 5, vehicle system 0x7F, function
    // 0x81, function instance 0x1F, ECU instance 6, manufacturer 0x7FF, identity 0x1ABCDE.
    const NameFields fields = decode_name(0xA5FE81FEFFFABCDEull);
    EXPECT_TRUE(fields.arbitrary_address_capable);
    EXPECT_EQ(fields.industry_group, 2u);
    EXPECT_EQ(fields.vehicle_system_instance, 5u);
    EXPECT_EQ(fields.vehicle_system, 0x7Fu);
    EXPECT_EQ(fields.function, 0x81u);
    EXPECT_EQ(fields.function_instance, 0x1Fu);
    EXPECT_EQ(fields.ecu_instance, 6u);
    EXPECT_EQ(fields.manufacturer_code, 0x7FFu);
    EXPECT_EQ(fields.identity_number, 0x1ABCDEu);
    EXPECT_STREQ(pgn_acronym(0xF004), "EEC1");
    EXPECT_STREQ(pgn_acronym(0xFECA), "DM1");
    // A PGN with no acronym yields an empty string rather than a null pointer.
    EXPECT_STREQ(pgn_acronym(0x1234), "");
}

// Feeds a monitor with messages built by the transport protocol's own frame builders.
class Monitor {
  public:
    // The frame's payload is copied into a vector and passed with the addressing fields to
    // TpMonitor::handle. The result holds every transfer that ended with this frame, usually none.
    std::vector<TpTransfer> feed(const J1939Message& frame) {
        const Bytes data(frame.data->begin(), frame.data->end());
        return monitor_.handle(
            {frame.pgn, frame.priority, frame.source_address, frame.destination_address, data});
    }
    // Sends packets first..last of `message` from `source` to `destination`; returns what ended.
    std::vector<TpTransfer> packets(std::uint8_t source, std::uint8_t destination, int first, int last,
                                    const Bytes& message) {
        std::vector<TpTransfer> ended;
        for (int n = first; n <= last; ++n) {
            // Each data packet is built with its sequence number n, so the packets carry the
            // message's bytes for that number.
            for (auto& transfer : feed(*create_dt_message(source, destination, n, message))) {
                ended.push_back(std::move(transfer));
            }
        }
        return ended;
    }

  private:
    TpMonitor monitor_;
};

// The bytes count up from 3 and wrap past 255, so a packet stored in the wrong place changes the
// reassembled data.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{3});
    return bytes;
}

TEST(TpMonitor, ConnectionTransferEndsWithTheAcknowledgement) {
    Monitor monitor;
    // 1785 bytes are exactly 255 packets of 7 bytes.
    const Bytes message = pattern(1785);
    EXPECT_TRUE(monitor.feed(create_rts_message(0x20, 0x30, 0xEF00, 1785, 255, 16)).empty());
    // Windows of 16 packets, the second one asked for again (a retransmission), then the rest.
    EXPECT_TRUE(monitor.feed(create_cts_message(0x30, 0x20, 0xEF00, 16, 1)).empty());
    EXPECT_TRUE(monitor.packets(0x20, 0x30, 1, 32, message).empty());
    // Packets 17–32 are sent a second time; the repeated packets must overwrite, not append, or
    // the data would not match at the end.
    EXPECT_TRUE(monitor.packets(0x20, 0x30, 17, 32, message).empty());
    EXPECT_TRUE(monitor.packets(0x20, 0x30, 33, 255, message).empty());
    // Traffic between other nodes does not touch it.
    EXPECT_TRUE(monitor.feed(create_eomack_message(0x31, 0x20, 0xEF00, 1785, 255)).empty());
    // Nothing ends on the last packet: a connection transfer ends only with the acknowledgement
    // from its receiver 0x30 to the sender 0x20.
    const auto ended = monitor.feed(create_eomack_message(0x30, 0x20, 0xEF00, 1785, 255));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, TpTransfer::End::Complete);
    EXPECT_FALSE(ended[0].broadcast);
    EXPECT_EQ(ended[0].pgn, 0xEF00u);
    EXPECT_EQ(ended[0].source, 0x20);
    EXPECT_EQ(ended[0].destination, 0x30);
    EXPECT_EQ(ended[0].data, message);
}

TEST(TpMonitor, BroadcastEndsWithItsLastPacket) {
    Monitor monitor;
    const Bytes message = pattern(9);
    // 9 bytes take ceil(9 / 7) = 2 packets, and a broadcast needs no acknowledgement.
    EXPECT_TRUE(monitor.feed(create_bam_message(0x40, 0xFECA, 9, 2)).empty());
    const auto ended = monitor.packets(0x40, 255, 1, 2, message);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, TpTransfer::End::Complete);
    EXPECT_TRUE(ended[0].broadcast);
    EXPECT_EQ(ended[0].pgn, 0xFECAu);
    EXPECT_EQ(ended[0].destination, 255);
    EXPECT_EQ(ended[0].data, message);
}

TEST(TpMonitor, AbortsAndGapsEndATransferAsAborted) {
    // ceil(100 / 7) = 15 packets.
    const Bytes message = pattern(100);  // 15 packets
    {
        SCOPED_TRACE("abort by the receiver");
        Monitor monitor;
        monitor.feed(create_rts_message(0x20, 0x30, 0xEF00, 100, 15, 255));
        monitor.packets(0x20, 0x30, 1, 3, message);
        const auto ended = monitor.feed(create_abort_message(0x30, 0x20, 0xEF00, 3, false));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].end, TpTransfer::End::Aborted);
        // Three packets arrived, so the aborted transfer keeps their 3 × 7 = 21 bytes.
        EXPECT_EQ(ended[0].data, Bytes(message.begin(), message.begin() + 21));
        EXPECT_NE(ended[0].reason.find("reason 3"), std::string::npos);
    }
    {
        SCOPED_TRACE("acknowledged with a packet missing");
        Monitor monitor;
        monitor.feed(create_rts_message(0x20, 0x30, 0xEF00, 100, 15, 255));
        // Packet 8 is skipped, so the acknowledgement finds a gap and the transfer ends as
        // aborted, not complete.
        monitor.packets(0x20, 0x30, 1, 7, message);
        monitor.packets(0x20, 0x30, 9, 15, message);
        const auto ended = monitor.feed(create_eomack_message(0x30, 0x20, 0xEF00, 100, 15));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].end, TpTransfer::End::Aborted);
    }
    {
        SCOPED_TRACE("a new broadcast replaces an unfinished one");
        Monitor monitor;
        monitor.feed(create_bam_message(0x40, 0xFECA, 100, 15));
        monitor.packets(0x40, 255, 1, 14, message);
        // A second announcement from the same source ends the first broadcast. The new one then
        // completes on its own two packets.
        const auto ended = monitor.feed(create_bam_message(0x40, 0xFECA, 9, 2));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].end, TpTransfer::End::Aborted);
        EXPECT_EQ(monitor.packets(0x40, 255, 1, 2, pattern(9)).size(), 1u);
    }
    {
        SCOPED_TRACE("announcements a receiver refuses start nothing");
        Monitor monitor;
        // The 100 bytes need 15 packets, not 14. The second announcement's 1786 bytes are one more
        // than 255 × 7, and it gives a packet count of 0.
        monitor.feed(create_bam_message(0x40, 0xFECA, 100, 14));  // packet count disagrees with the size
        monitor.feed(create_bam_message(0x41, 0xFECA, 1786, 0));
        // No transfer was opened, so the data packets have nothing to fill and nothing ends.
        EXPECT_TRUE(monitor.packets(0x40, 255, 1, 15, message).empty());
    }
}

}  // namespace
}  // namespace nembra::tools
