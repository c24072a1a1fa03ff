// The command-line tools run as programs against a virtual bus of this test's own; raw driver handles and
// nembra channels in this process play the other nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "candump_log.h"
#include "child_process.h"
#include "nembra.h"
#include "process_env.h"
#include "raw_node.h"
#include "tool_process.h"
#include "tp/tp_frames.h"

namespace nembra::test {
namespace {

using namespace std::chrono_literals;
using tools::LogFrame;

// A dump on CAN channel 0, ready once it said so.
Running start_dump(const std::vector<std::string>& extra, const std::string& label) {
    // ASSERT_* macros only work in functions returning void, so readiness is checked with
    // EXPECT_TRUE and the Running object is still handed back. The true argument makes the wait
    // read standard error, as the waiting-tools test does for its ready text.
    std::vector<std::string> arguments{"--channel", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    Running dump = start(NEMBRA_TOOL_DUMP, arguments, label);
    EXPECT_TRUE(dump.wait_for_text("watching", true)) << dump.err();
    return dump;
}

// Counts up from first in uint8_t, so the values wrap past 0xFF: pattern(4, 0xFE) gives FE FF 00
// 01, and the 1785 bytes from 0 repeat every 256 bytes.
Bytes pattern(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Turns a built message into the raw CAN identifier that RawNode::send takes.
std::uint32_t identifier(const J1939Message& message) {
    return build_identifier(message);
}

// Copies the message's payload into a Bytes value so it can be sent as a raw frame.
Bytes bytes_of(const J1939Message& message) {
    return Bytes(message.data->begin(), message.data->end());
}

TEST_F(ToolsTest, DumpShowsTransfersBetweenOtherNodesReassembled) {
    // One raw node plays every other party, so the dump only ever watches traffic between nodes
    // other than itself.
    RawNode bus(7);  // plays 0x20 sending 1785 bytes to 0x30, which answers, and 0x40 broadcasting
    Running dump = start_dump({}, "dump_tp");

    // 1785 bytes is 255 packets of 7 bytes, the largest transfer the RTS announces here.
    const Bytes long_message = pattern(1785, 0);
    bus.send(identifier(create_rts_message(0x20, 0x30, 0xEF00, 1785, 255, 100)),
             bytes_of(create_rts_message(0x20, 0x30, 0xEF00, 1785, 255, 100)));
    // The receiver grants 100 packets per CTS. For first = 1, 101, 201 this gives last = 100, 200,
    // 255, so the three grants are 100, 100 and 55 packets, 255 in all.
    for (int first = 1; first <= 255; first += 100) {
        const int last = std::min(first + 99, 255);
        const J1939Message cts =
            create_cts_message(0x30, 0x20, 0xEF00, static_cast<std::uint8_t>(last - first + 1),
                               static_cast<std::uint8_t>(first));
        bus.send(identifier(cts), bytes_of(cts));
        for (int n = first; n <= last; ++n) {
            // Each data packet carries bytes 7*(n-1) onward of long_message. The result is
            // dereferenced because the builder returns an optional-like value.
            const J1939Message dt = *create_dt_message(0x20, 0x30, n, long_message);
            bus.send(identifier(dt), bytes_of(dt));
        }
    }
    // The end-of-message acknowledgement closes the RTS/CTS transfer, which is when the dump can
    // print the reassembled message.
    const J1939Message eoma = create_eomack_message(0x30, 0x20, 0xEF00, 1785, 255);
    bus.send(identifier(eoma), bytes_of(eoma));

    const Bytes broadcast = pattern(20, 0x80);
    // 20 bytes take 3 packets: 7 + 7 + 6.
    const J1939Message bam = create_bam_message(0x40, 0xFECA, 20, 3);
    bus.send(identifier(bam), bytes_of(bam));
    for (int n = 1; n <= 3; ++n) {
        const J1939Message dt = *create_dt_message(0x40, 255, n, broadcast);
        bus.send(identifier(dt), bytes_of(dt));
    }
    bus.send(0x0CF00400, {1, 2, 3, 4, 5, 6, 7, 8});  // the last line to come

    // The EEC1 frame was sent last, so once its line appears every earlier transfer has been
    // handled. Only then is the dump killed and its output read.
    ASSERT_TRUE(dump.wait_for_text("0F004 EEC1")) << dump.out();
    dump.process->kill();
    const std::string out = dump.out();
    // Each transfer must show as a single line with its PGN, endpoints, length, transport kind and
    // full payload in hex.
    EXPECT_NE(out.find("0EF00        20 -> 30  [1785] RTS/CTS  " + hex(long_message) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0FECA DM1    40 -> FF  [20] BAM  " + hex(broadcast) + "\n"), std::string::npos)
        << out;
    // Without --tp, neither the data frames nor the connection-management frames of either
    // transfer may appear.
    EXPECT_EQ(out.find("TP.DT"), std::string::npos) << "TP frames are hidden unless asked for";
    EXPECT_EQ(out.find("TP.CM"), std::string::npos);
}

TEST_F(ToolsTest, DumpFiltersAndShowsTpFramesWhenAsked) {
    RawNode bus(7);
    // --tp makes TP frames visible, and --source 0x40 keeps only frames sent from address 0x40.
    Running dump = start_dump({"--tp", "--source", "0x40"}, "dump_filter");
    const J1939Message bam = create_bam_message(0x40, 0xFECA, 9, 2);
    bus.send(0x18FEF120, {1, 2, 3, 4, 5, 6, 7, 8});  // another source: filtered out
    bus.send(identifier(bam), bytes_of(bam));
    bus.send(0x18FEF140, {8, 7, 6, 5, 4, 3, 2, 1});
    // This frame from 0x40 is sent last, so its line marks the end of everything the filter let
    // through.
    ASSERT_TRUE(dump.wait_for_text("0FEF1 CCVS   40 -> FF  [8]  08 07 06 05 04 03 02 01")) << dump.out();
    dump.process->kill();
    const std::string out = dump.out();
    // The BAM's connection-management frame is printed raw, with its 8 bytes as built by
    // create_bam_message.
    EXPECT_NE(out.find("0EC00 TP.CM  40 -> FF  [8]  20 09 00 02 FF CA FE 00"), std::string::npos) << out;
    // No line may come from source 0x20, the frame that the filter drops.
    EXPECT_EQ(out.find(" 20 -> "), std::string::npos) << out;
}

// A transfer that is cut off shows when it ends: at the Abort, or once it went silent for longer than any
// of the protocol's timeouts, without waiting for another frame.
TEST_F(ToolsTest, DumpShowsATransferCutOffWhenItEnds) {
    // Each case ends the same three-packet transfer in a different way and names the text the dump
    // must print for it.
    struct Case {
        const char* name;
        std::optional<J1939Message> last;  // after the first packet; none: the nodes fall silent
        const char* shown;
    };
    // The silence case expects a 2000 ms timeout message after only the first of three packets
    // arrived.
    const Case cases[] = {
        {"Abort", create_abort_message(0x30, 0x20, 0xEF00, 3, false), "abort reason 3 from the receiver"},
        {"silence", std::nullopt, "no frame for 2000 ms (1 of 3 packets seen)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawNode bus(7);
        // A fresh bus and dump per case keep the state of one transfer from reaching the next.
        Running dump = start_dump({}, std::string("dump_cut_") + c.name);
        const Bytes data = pattern(20, 0);
        // RTS for 20 bytes in 3 packets, a CTS granting 3 packets from number 1, then only packet
        // 1, so 7 bytes arrived.
        for (const J1939Message& frame :
             {create_rts_message(0x20, 0x30, 0xEF00, 20, 3, 255),
              create_cts_message(0x30, 0x20, 0xEF00, 3, 1), *create_dt_message(0x20, 0x30, 1, data)}) {
            bus.send(identifier(frame), bytes_of(frame));
        }
        // Only the Abort case sends a fourth frame; the silence case sends nothing more and waits
        // on the dump's own timing.
        if (c.last) bus.send(identifier(*c.last), bytes_of(*c.last));
        EXPECT_TRUE(dump.wait_for_text(c.shown)) << dump.out();
        // Both endings must report the 7 bytes that had arrived before the cut.
        EXPECT_NE(dump.out().find("20 -> 30  RTS/CTS transfer aborted after 7 bytes: "), std::string::npos)
            << dump.out();
        dump.process->kill();
    }
}

// Ctrl-C and a request to terminate end the dump cleanly: its channel closed, the log complete, exit code 0.
TEST_F(ToolsTest, DumpEndsCleanlyOnInterruptAndTerminate) {
    // The same run is repeated with SIGINT (true) and SIGTERM (false).
    for (const bool interrupt : {true, false}) {
        const std::string name = interrupt ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        // Each signal gets its own log file, so the two runs cannot mix their lines.
        const std::string log = scratch(name + ".log");
        RawNode bus(7);
        Running dump = start_dump({"--log", log}, "dump_" + name);
        // 20 frames with identifiers 0x18FEF100 to 0x18FEF113, so their sources run from 0x00 to
        // 0x13.
        for (std::uint8_t n = 0; n < 20; ++n) bus.send(0x18FEF100u + n, {n, 1, 2});
        // Source 0x13 is the twentieth frame, so the dump has seen every frame before the signal.
        ASSERT_TRUE(dump.wait_for_text("0FEF1 CCVS   13 -> FF")) << dump.out();
        // signal_stop returns false where signals cannot be sent, and the test is then skipped.
        if (!dump.process->signal_stop(interrupt)) GTEST_SKIP() << "no signals on this platform";
        // wait_for yields no value if the process is still running after kPatience.
        const std::optional<int> code = dump.process->wait_for(kPatience);
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_EQ(*code, 0) << dump.err();
        const std::string recorded = read_file(log);
        std::istringstream lines(recorded);
        std::size_t count = 0;
        // Every line of the log must parse as a frame, and exactly 20 lines must be there.
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_TRUE(tools::parse_log_line(line).frame) << line;
        }
        EXPECT_EQ(count, 20u);
        EXPECT_EQ(recorded.back(), '\n') << "the last line is whole";
        // The dump's channel was closed: the raw node still owns the bus alone and is not disturbed.
        EXPECT_EQ(bus.send(0x18FEF1FF, {1}), 0);
    }
}

// The other tools that wait for the bus end on a signal too, with their usual outcome.
TEST_F(ToolsTest, WaitingToolsEndOnASignal) {
    // Each case names a tool, arguments that make it wait on the bus, the text it prints once
    // waiting, and the exit code it must end with after a signal.
    struct Case {
        const char* tool;
        std::vector<std::string> arguments;
        const char* ready;  // on standard error once it waits
        int exit_code;
    };
    const Case cases[] = {
        {NEMBRA_TOOL_REQUEST, {"--channel", "0", "--timeout", "60000", "0xFECA"}, "asked", 1},  // no answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        for (const bool interrupt : {true, false}) {
            // Both signals are tried for every tool. The label only tells the two runs apart.
            Running tool = start(c.tool, c.arguments, interrupt ? "int" : "term");
            ASSERT_TRUE(tool.wait_for_text(c.ready, true)) << tool.err();
            if (!tool.process->signal_stop(interrupt)) GTEST_SKIP() << "no signals on this platform";
            const std::optional<int> code = tool.process->wait_for(kPatience);
            ASSERT_TRUE(code.has_value()) << "still running";
            EXPECT_EQ(*code, c.exit_code) << tool.err();
        }
    }
}

// Frames of several identifiers and lengths, sent with pauses between some of them.
std::vector<LogFrame> sample_frames() {
    // Twelve frames cycle through four base identifiers, adding n / 4 to each. Payloads are n % 9
    // bytes long, counting up from n. For example, n = 5 gives 0x0CF00404 with 05 06 07 08 09, and
    // n = 11 gives 0x1CEBFF42 with 3 bytes.
    std::vector<LogFrame> frames;
    for (std::uint32_t n = 0; n < 12; ++n) {
        const std::uint32_t ids[] = {0x18FEF100, 0x0CF00403, 0x18EA2080, 0x1CEBFF40};
        frames.push_back({0, "", ids[n % 4] + (n / 4), true, pattern(n % 9, static_cast<std::uint8_t>(n))});
    }
    return frames;
}

TEST_F(ToolsTest, LogAndReplayRecordedFramesReplayInOrderWithTheirTiming) {
    const std::string log = scratch("recorded.log");
    const std::vector<LogFrame> frames = sample_frames();
    {
        RawNode bus(7);
        Running dump = start_dump({"--log", log}, "dump_log");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Two pauses of 300 ms, before frames 4 and 8, give the recording a span of at least
            // 600 ms.
            if (i == 4 || i == 8) std::this_thread::sleep_for(300ms);
            bus.send(frames[i].id, frames[i].data);
        }
        // 0x1CEBFF42 is the last sample frame, so the dump is killed only after the log holds
        // everything.
        ASSERT_TRUE(Running::wait_for_file_text(log, "1CEBFF42")) << read_file(log);
        dump.process->kill();
    }

    // The log holds every frame, in order, in candump format.
    std::vector<LogFrame> recorded;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const tools::ParsedLine parsed = tools::parse_log_line(line);
        ASSERT_TRUE(parsed.frame) << line << ": " << parsed.problem;
        // Channel 0 is written as interface can0 in the candump lines.
        EXPECT_EQ(parsed.frame->interface, "can0");
        recorded.push_back(*parsed.frame);
    }
    ASSERT_EQ(recorded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(recorded[i].id, frames[i].id) << i;
        EXPECT_EQ(recorded[i].data, frames[i].data) << i;
    }
    // The span between first and last timestamps must cover the two pauses; 550 ms leaves slack
    // under the 600 ms slept.
    const auto recorded_span = std::chrono::microseconds(recorded.back().time_us - recorded.front().time_us);
    EXPECT_GE(recorded_span, 550ms);

    // A copy with a line that is no frame: it is named and skipped, the rest is played.
    const std::string edited = scratch("edited.log");
    {
        std::string text = read_file(log);
        text.insert(text.find('\n') + 1, "this is no frame\n");
        std::ofstream(edited, std::ios::binary) << text;
    }
    RawNode listener(7);
    // Frames already queued at the listener are dropped, so only what the replay sends is counted.
    listener.drain();
    Running replay = start(NEMBRA_TOOL_REPLAY, {"--channel", "0", edited}, "replay");
    EXPECT_EQ(finish(replay), 0) << replay.err();
    EXPECT_NE(replay.err().find("line 2 skipped"), std::string::npos) << replay.err();
    std::vector<RawFrame> played;
    for (const LogFrame& frame : frames) {
        // Frames are looked up by identifier. Because several sample frames share no identifier
        // with a different payload in the same slot, each lookup checks one recorded frame's data.
        auto received = listener.receive(frame.id);
        ASSERT_TRUE(received) << std::hex << frame.id;
        EXPECT_EQ(received->data, frame.data);
        played.push_back(*received);
    }
    // Order: each identifier's frames came in the recorded order (receive takes the oldest), and the frames
    // as a whole: their driver times never go back.
    for (std::size_t i = 1; i < played.size(); ++i) EXPECT_GE(played[i].time, played[i - 1].time) << i;
    // Timing: the replay keeps the recorded span, within a generous bound.
    const auto played_span = std::chrono::milliseconds(played.back().time - played.front().time);
    // The played span may fall to 80 % of the recorded span, minus 1 ms. With a 600 ms recording
    // it must still be at least 479 ms.
    EXPECT_GE(played_span, recorded_span * 8 / 10 - 1ms);
    EXPECT_LE(played_span, recorded_span + 2s);

    // Twice as fast halves it; as fast as possible leaves no pause.
    for (const auto& [speed, upper] : {std::pair{std::string("--speed=2"), recorded_span / 2 + 1s},
                                       std::pair{std::string("--fast"), std::chrono::microseconds(400ms)}}) {
        listener.drain();
        Running faster = start(NEMBRA_TOOL_REPLAY, {"--channel", "0", speed, log}, "replay_fast");
        EXPECT_EQ(finish(faster), 0) << faster.err();
        // Only the first and last sample frames are taken to measure how long the faster replay
        // took.
        const auto first = listener.receive(frames.front().id);
        const auto last = listener.receive(frames.back().id);
        ASSERT_TRUE(first && last);
        EXPECT_LE(std::chrono::milliseconds(last->time - first->time), upper) << speed;
    }
}

// python-can's candump log reader takes the recorded file as it is.
TEST_F(ToolsTest, LogReadByPythonCan) {
#if defined(_WIN32)
    GTEST_SKIP() << "python-can reads the log in the Linux builds' run of this test";
#endif
    // The interpreter is called by a fixed path. If the can module fails to import, the check is
    // skipped.
    const char* python = "/usr/bin/python3";
    {
        Running probe = start_program(python, {"-c", "import can"}, "python_probe");
        if (finish(probe) != 0)
            GTEST_SKIP() << "python3-can is not installed; the log is not checked with it";
    }
    const std::string log = scratch("python.log");
    {
        RawNode bus(7);
        Running dump = start_dump({"--log", log}, "dump_python");
        bus.send(0x18FEF100, {0x01, 0x02, 0xAB});
        // A frame with no data must still be logged and read back; its empty hex leaves two spaces
        // in the expected output.
        bus.send(0x0CF00403, {});
        ASSERT_TRUE(dump.wait_for_text("0F004 EEC1")) << dump.out();
        dump.process->kill();
    }
    // The script prints each frame's identifier, extended flag, data in hex and channel, one frame
    // per line.
    const std::string script =
        "import can, sys\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    print('%08X %d %s %s' % (m.arbitration_id, m.is_extended_id, m.data.hex(), m.channel))\n";
    Running reader = start_program(python, {"-c", script, log}, "python_read");
    EXPECT_EQ(finish(reader), 0) << reader.err();
    EXPECT_EQ(reader.out(), "18FEF100 1 0102ab can0\n0CF00403 1  can0\n") << reader.err();
}

// A NAME that wins every contention.
constexpr std::uint64_t kStrongName = 0x0000000000000001;
// Matches the --name value the send cases pass as text.
constexpr std::uint64_t kToolName = 0x80A0000000000100;

TEST_F(ToolsTest, SendExitCodesTellWhetherTheMessageWentOut) {
    {
        SCOPED_TRACE("single frame without an address claim");
        RawNode bus(7);
        Running send =
            start(NEMBRA_TOOL_SEND,
                  {"--channel", "0", "--pgn", "0xFEF1", "--source", "0x21", "--priority", "3", "0102AABB"},
                  "send_single");
        EXPECT_EQ(finish(send), 0) << send.err();
        // Priority 3 gives 0x0C000000, PGN 0xFEF1 shifted by 8 gives 0x00FEF100, and source 0x21
        // is the low byte. Together they make 0x0CFEF121.
        const auto frame = bus.receive(0x0CFEF121);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data, (Bytes{0x01, 0x02, 0xAA, 0xBB}));
    }
    {
        SCOPED_TRACE("broadcast of 20 bytes from a file, with a claimed address");
        RawNode bus(7);
        const std::string data_file = scratch("data.bin");
        const Bytes data = pattern(20, 0x10);
        // The file holds the 20 raw bytes; the "@" prefix below makes the tool read its data from
        // that file.
        std::ofstream(data_file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 20);
        Running send = start(NEMBRA_TOOL_SEND,
                             {"--channel", "0", "--pgn", "0xFECA", "--source", "0x22", "--name",
                              "80A0000000000100", "@" + data_file},
                             "send_bam");
        EXPECT_EQ(finish(send), 0) << send.err();
        // The address claim from 0x22 comes first, then the BAM announcing the 20-byte broadcast.
        ASSERT_TRUE(bus.receive(0x18EEFF22));
        ASSERT_TRUE(bus.receive(0x1CECFF22));  // BAM
    }
    {
        SCOPED_TRACE("the claim is lost to a stronger NAME");
        RawNode bus(7);
        Running send = start(
            NEMBRA_TOOL_SEND,
            {"--channel", "0", "--pgn", "0xFEF1", "--source", "0x23", "--name", "80A0000000000100", "01"},
            "send_lost");
        // The tool's own claim must be on the bus before a competing claim can contest it.
        ASSERT_TRUE(bus.receive(0x18EEFF23));
        Bytes strong;
        // A NAME goes out least significant byte first, so the claim carries 01 followed by seven
        // zero bytes.
        for (int i = 0; i < 8; ++i) strong.push_back(static_cast<std::uint8_t>(kStrongName >> (8 * i)));
        bus.send(0x18EEFF23, strong);
        // Exit code 3 marks a claim lost to another node.
        EXPECT_EQ(finish(send), 3) << send.err();
        EXPECT_NE(send.err().find("could not be claimed"), std::string::npos) << send.err();
    }
    {
        SCOPED_TRACE("a destination that never answers");
        RawNode bus(7);
        // 40 hex characters are 20 bytes for one destination, which needs an RTS. No node answers
        // it, so the tool ends with code 4.
        Running send = start(NEMBRA_TOOL_SEND,
                             {"--channel", "0", "--pgn", "0xEF00", "--source", "0x24", "--destination",
                              "0x55", "--name", "80A0000000000100", std::string(40, 'A')},
                             "send_unanswered");
        EXPECT_EQ(finish(send), 4) << send.err();
        EXPECT_TRUE(bus.receive(0x1CEC5524));  // the RTS went out
        EXPECT_NE(send.err().find("sending failed"), std::string::npos) << send.err();
    }
    (void)kToolName;
}

TEST_F(ToolsTest, SendTakesMoreThan1785BytesToOneDestination) {
    // The receiver: a channel of this process that accepts messages of up to 5000 bytes.
    const std::uint32_t receiver = j1939_create_channel(1, 1, 250000).handle;
    ASSERT_NE(receiver, 0u);
    ASSERT_EQ(j1939_set_channel_option(receiver, J1939_OPTION_MAX_MESSAGE_SIZE, 5000), J1939_OK);
    ASSERT_EQ(j1939_open_channel(receiver), J1939_OK);
    // The strong NAME keeps address 0x30 from being taken over by the tool's claim.
    ASSERT_EQ(j1939_claim_address(receiver, 0x30, kStrongName), J1939_OK);

    const std::string data_file = scratch("long.bin");
    const Bytes data = pattern(3000, 0x21);
    std::ofstream(data_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    Running send = start(NEMBRA_TOOL_SEND,
                         {"--channel", "0", "--pgn", "0xEF00", "--source", "0x25", "--destination", "0x30",
                          "--name", "80A0000000000100", "@" + data_file},
                         "send_etp");
    Bytes buffer(5000);
    j1939_read_result got{};
    // Reads are retried until a message with PGN 0xEF00 arrives or kPatience runs out; other
    // messages, such as address claims, are skipped.
    const auto deadline = SteadyClock::now() + kPatience;
    while (SteadyClock::now() < deadline) {
        got = j1939_read(receiver, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 1000);
        if (got.status == J1939_OK && got.id.pgn == 0xEF00) break;
    }
    // The tool is waited on only after the message has arrived.
    EXPECT_EQ(finish(send), 0) << send.err();
    ASSERT_EQ(got.status, J1939_OK);
    ASSERT_EQ(got.length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_EQ(got.id.source, 0x25);
    // The receiver is destroyed before the broadcast, so no node in this process takes part in it.
    EXPECT_EQ(j1939_destroy_channel(receiver), J1939_OK);

    // A broadcast stays limited to 1785 bytes.
    Running broadcast = start(NEMBRA_TOOL_SEND,
                              {"--channel", "0", "--pgn", "0xFEF1", "--source", "0x26", "--name",
                               "80A0000000000101", std::string(2 * 1786, 'A')},
                              "send_long_broadcast");
    EXPECT_EQ(finish(broadcast), 2);
    EXPECT_NE(broadcast.err().find("DATA longer than 1785"), std::string::npos) << broadcast.err();
}

// A nembra channel in this process that holds an address.
class ClaimingNode {
  public:
    // The claim callback receives &claimed_ as its context and sets it once an address is claimed.
    // Since std::atomic cannot be copied or moved, a ClaimingNode stays where it is, and the
    // pointer stays valid for the channel's life.
    ClaimingNode(std::int32_t can_channel, std::uint8_t address, std::uint64_t name) {
        handle_ = j1939_create_channel(can_channel, 1, 250000).handle;
        EXPECT_NE(handle_, 0u);
        j1939_register_callbacks(handle_, &claimed_, nullptr, nullptr,
                                 [](std::uint32_t, void* context, std::uint8_t, std::uint8_t claimed) {
                                     if (claimed) static_cast<std::atomic<bool>*>(context)->store(true);
                                 });
        EXPECT_EQ(j1939_open_channel(handle_), J1939_OK);
        EXPECT_EQ(j1939_claim_address(handle_, address, name), J1939_OK);
    }
    // Destroying the channel also stops the callback that writes into claimed_.
    ~ClaimingNode() { j1939_destroy_channel(handle_); }
    // Polls every 10 ms until the callback reported the claim or kPatience ran out.
    bool wait_claimed() const {
        const auto deadline = SteadyClock::now() + kPatience;
        while (!claimed_ && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
        return claimed_;
    }

  private:
    std::uint32_t handle_ = 0;
    std::atomic<bool> claimed_{false};
};

TEST_F(ToolsTest, NodesListsTheClaimedAddressesOfThreeNodes) {
    // The three nodes sit on CAN channels 1 to 3, while the nodes tool runs on channel 0.
    ClaimingNode a(1, 0x80, 0x80A0000000000001), b(2, 0x81, 0x0012345678000002),
        c(3, 0x82, 0x2000000000A00003);
    // Every address must be held before the tool lists the bus, or a node could be missing from
    // its output.
    ASSERT_TRUE(a.wait_claimed() && b.wait_claimed() && c.wait_claimed());
    Running nodes = start(NEMBRA_TOOL_NODES, {"--channel", "0"}, "nodes");
    EXPECT_EQ(finish(nodes), 0) << nodes.err();
    const std::string out = nodes.out();
    // Only 0x80A0000000000001 has its top bit, the arbitrary-address-capable bit, set, and only it
    // is expected to show yes.
    EXPECT_NE(out.find("0x80     80A0000000000001  yes"), std::string::npos) << out;
    EXPECT_NE(out.find("0x81     0012345678000002  no"), std::string::npos) << out;
    EXPECT_NE(out.find("0x82     2000000000A00003  no          2"), std::string::npos) << out;
    // The count line must match the three nodes claimed above.
    EXPECT_NE(out.find("3 node(s) with an address"), std::string::npos) << out;
}

TEST_F(ToolsTest, BadArgumentsEndWithCode2AndNameTheArgument) {
    struct Case {
        const char* tool;
        std::vector<std::string> arguments;
        const char* named;
    };
    // Each case breaks one rule: a value that is no number, an unknown option, a PGN past 18 bits,
    // an option without its value, a missing operand, a repeated option, or an address the tool
    // may not use, such as 254 or 255. The NAME-less send of 10 bytes is refused as well.
    const Case cases[] = {
        {NEMBRA_TOOL_DUMP, {"--channel", "x"}, "--channel"},
        {NEMBRA_TOOL_DUMP, {"--bogus"}, "--bogus"},
        {NEMBRA_TOOL_DUMP, {"--pgn", "0x40000"}, "--pgn"},
        {NEMBRA_TOOL_DUMP, {"--log"}, "--log"},
        {NEMBRA_TOOL_REPLAY, {}, "FILE"},
        {NEMBRA_TOOL_REPLAY, {"--speed", "0", "file.log"}, "--speed"},
        {NEMBRA_TOOL_REPLAY, {"--bitrate", "123", "file.log"}, "--bitrate"},
        {NEMBRA_TOOL_SEND, {"--source", "1"}, "--pgn"},
        {NEMBRA_TOOL_SEND, {"--pgn", "1", "--source", "254"}, "--source"},
        {NEMBRA_TOOL_SEND, {"--pgn", "1", "--source", "1", "--priority", "8"}, "--priority"},
        {NEMBRA_TOOL_SEND, {"--pgn", "1", "--source", "1", "0102030405060708090A"}, "--name"},
        {NEMBRA_TOOL_SEND, {"--pgn", "1", "--source", "1", "0x12"}, "DATA"},
        {NEMBRA_TOOL_SEND, {"--pgn", "1", "--source", "1", "--name", "nope"}, "--name"},
        {NEMBRA_TOOL_NODES, {"--wait"}, "--wait"},
        {NEMBRA_TOOL_NODES, {"--channel", "-1"}, "--channel"},
        {NEMBRA_TOOL_NODES, {"--channel", "1", "--channel", "2"}, "--channel"},
        {NEMBRA_TOOL_REQUEST, {}, "PGN"},
        {NEMBRA_TOOL_REQUEST, {"0x40000"}, "PGN"},
        {NEMBRA_TOOL_REQUEST, {"--from", "254", "0xFEEC"}, "--from"},
        {NEMBRA_TOOL_REQUEST, {"--source", "255", "0xFEEC"}, "--source"},
        {NEMBRA_TOOL_TOP, {"--time"}, "--time"},
        {NEMBRA_TOOL_TOP, {"--bitrate", "1"}, "--bitrate"},
    };
    // index makes each run's label distinct.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.named);
        Running tool = start(c.tool, c.arguments, "bad" + std::to_string(index++));
        // Every bad case ends with code 2 and names the argument that was wrong on standard error.
        EXPECT_EQ(finish(tool), 2);
        EXPECT_NE(tool.err().find(c.named), std::string::npos) << tool.err();
    }
    // Every tool must document the shared options and its exit codes under --help, and must print
    // a version line containing " (nembra) ".
    for (const char* tool : {NEMBRA_TOOL_DUMP, NEMBRA_TOOL_REPLAY, NEMBRA_TOOL_SEND, NEMBRA_TOOL_NODES,
                             NEMBRA_TOOL_REQUEST, NEMBRA_TOOL_TOP}) {
        Running help = start(tool, {"--help"}, "help");
        EXPECT_EQ(finish(help), 0) << tool;
        for (const char* option :
             {"\n  --channel N ", "\n  --bitrate B ", "\n  --help ", "\n  --version ", "\nExit codes: "})
            EXPECT_NE(help.out().find(option), std::string::npos) << tool << option;
        Running version = start(tool, {"--version"}, "version");
        EXPECT_EQ(finish(version), 0) << tool;
        EXPECT_NE(version.out().find(" (nembra) "), std::string::npos) << tool;
    }
}

}  // namespace
}  // namespace nembra::test
