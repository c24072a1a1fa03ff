// The tools of the second step run as programs: nembra-request against nodes that answer, refuse or keep
// silent; the JSON lines of dump, nodes and request read back by Python's json; nembra-nodes --local over
// processes that share an address table; nembra-top beside the demo, printing to a file and on a terminal
// under tmux.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "base/platform/lock_file_linux.h"
#endif
#include "driver_abi/can_wire_time.h"
#include "internal_types/j1939_message.h"
#include "nembra.h"
#include "tool_process.h"
#include "tp/tp_frames.h"

namespace nembra::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Evaluates `expression` (Python, over the object `o`) for every line of `file`, each line parsed by
// Python's json module; the printed results, one line each. Skips the test where Python cannot run.
#define PYTHON_OR_SKIP()                                                                            \
    do {                                                                                            \
        if (!python_available()) GTEST_SKIP() << "no " << kPython << ": the JSON is not read back"; \
    } while (0)

bool python_available() {
#if defined(_WIN32)
    return false;
#else
    return std::filesystem::exists(kPython);
#endif
}

std::string json_fields(const std::string& file, const std::string& expression) {
    const std::string script =
        "import json, sys\nfor line in open(sys.argv[1]):\n    o = json.loads(line)\n    print(" +
        expression + ")\n";
    Running python = start_program(kPython, {"-c", script, file}, "python_json");
    EXPECT_EQ(finish(python), 0) << python.err();
    return python.out();
}

// The request the tool sends from 0xF9 with priority 6 to `destination`.
std::uint32_t request_id(std::uint8_t destination) {
    return build_identifier(6, kPgnRequest, 0xF9, destination);
}

Bytes pgn_bytes(std::uint32_t pgn) {
    return {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}

void send_message(RawNode& bus, const J1939Message& message) {
    bus.send(build_identifier(message), Bytes(message.data->begin(), message.data->end()));
}

TEST_F(ToolsTest, RequestPrintsAnswersAcknowledgementsOrTellsOfSilence) {
    RawNode bus(7);
    {
        SCOPED_TRACE("one node answers with a single frame");
        Running request =
            start(NEMBRA_TOOL_REQUEST, {"--channel", "0", "--from", "0x30", "--timeout", "20000", "0xFEF1"},
                  "request_answer");
        const auto asked = bus.receive(request_id(0x30));
        ASSERT_TRUE(asked) << request.err();
        EXPECT_EQ(asked->data, pgn_bytes(0xFEF1));
        bus.send(build_identifier(6, 0xFEF1, 0x30, 255), {0xFF, 0x00, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(finish(request), 0) << request.err();
        const std::string out = request.out();
        EXPECT_NE(out.find("  0FEF1 CCVS   30 -> FF  [8]  FF 00 19 FF FF FF FF FF\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("\n             wheel-based vehicle speed (SPN 84): 25 km/h\n"), std::string::npos)
            << out;
    }
    {
        SCOPED_TRACE("one node refuses with a NACK");
        Running request =
            start(NEMBRA_TOOL_REQUEST, {"--channel", "0", "--from", "0x31", "--timeout", "20000", "65260"},
                  "request_nack");
        ASSERT_TRUE(bus.receive(request_id(0x31))) << request.err();
        // Another PGN's acknowledgement is no answer to this request; the NACK for it is.
        bus.send(build_identifier(6, 0xE800, 0x31, 0xF9), {0x01, 0xFF, 0xFF, 0xFF, 0xF9, 0xCA, 0xFE, 0x00});
        bus.send(build_identifier(6, 0xE800, 0x31, 0xF9), {0x01, 0xFF, 0xFF, 0xFF, 0xF9, 0xEC, 0xFE, 0x00});
        EXPECT_EQ(finish(request), 0) << request.err();
        const std::string out = request.out();
        EXPECT_NE(out.find("\n             NACK to 0xF9 for PGN 65260 (0x0FEEC VI)\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("65226"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("nobody answers");
        Running request =
            start(NEMBRA_TOOL_REQUEST, {"--channel", "0", "--from", "0x32", "--timeout", "300", "0xFEEC"},
                  "request_silence");
        EXPECT_EQ(finish(request), 1) << request.err();
        EXPECT_TRUE(bus.receive(request_id(0x32)));
        EXPECT_EQ(request.out(), "");
        EXPECT_NE(request.err().find("no answer within 300 ms"), std::string::npos) << request.err();
    }
}

TEST_F(ToolsTest, RequestToAllGathersEveryAnswerAsJson) {
    PYTHON_OR_SKIP();
    RawNode bus(7);
    Running request = start(NEMBRA_TOOL_REQUEST, {"--channel", "0", "--timeout", "1500", "--json", "0xFECA"},
                            "request_all");
    ASSERT_TRUE(bus.receive(request_id(255))) << request.err();
    // 0x40 answers with a DM1 of two codes by BAM, 0x41 with a NACK to all.
    const Bytes dm1{0x04, 0xFF, 0x6E, 0x00, 0x00, 0x03, 0x64, 0x00, 0x01, 0x01};
    send_message(bus, create_bam_message(0x40, 0xFECA, 10, 2));
    for (int n = 1; n <= 2; ++n) send_message(bus, *create_dt_message(0x40, 255, n, dm1));
    bus.send(build_identifier(6, 0xE800, 0x41, 255), {0x01, 0xFF, 0xFF, 0xFF, 0xF9, 0xCA, 0xFE, 0x00});
    EXPECT_EQ(finish(request), 0) << request.err();
    const std::string fields = json_fields(request.output.out,
                                           "o['pgn'], o['source'], o['destination'], o['length'], "
                                           "o['transport'], o['data'], o['decoded']['summary'], "
                                           "[(d['spn'], d['fmi'], d['occurrences'], d['conversion_method']) "
                                           "for d in o['decoded'].get('dtcs', [])], "
                                           "o['decoded'].get('lamps', {}).get('amber_warning')");
    EXPECT_EQ(
        fields,
        "65226 64 255 10 BAM 04 FF 6E 00 00 03 64 00 01 01 2 active DTC(s) [(110, 0, 3, 0), (100, 1, 1, 0)] "
        "{'status': 'on', 'flash': 'not flashing'}\n"
        "59392 65 255 8 None 01 FF FF FF F9 CA FE 00 NACK to 0xF9 for PGN 65226 (0x0FECA DM1) [] None\n")
        << request.out();
}

TEST_F(ToolsTest, DumpWritesDecodedMessagesAsJsonLines) {
    PYTHON_OR_SKIP();
    RawNode bus(7);
    Running dump = start(NEMBRA_TOOL_DUMP, {"--channel", "0", "--json", "--decode"}, "dump_json");
    ASSERT_TRUE(dump.wait_for_text("watching", true)) << dump.err();
    bus.send(build_identifier(3, 0xF004, 0x00, 255), {0xFF, 0x96, 0xFF, 0x20, 0x1C, 0xFF, 0xFF, 0xFF});
    bus.send(build_identifier(6, 0xFEEC, 0x00, 255), {'V', 'I', 'N', '1', '*'});
    bus.send(build_identifier(6, 0xEA00, 0xF9, 0x00), {0xD3, 0xFE, 0x00});
    bus.send(build_identifier(6, 0xFEF1, 0x01, 255), {1, 2});  // unknown to the table beyond its length
    ASSERT_TRUE(dump.wait_for_text("\"source\":1,")) << dump.out();
    dump.process->kill();
    const std::string fields = json_fields(
        dump.output.out,
        "o['channel'], o['priority'], o['pgn'], o['acronym'], o['source'], o['destination'], o['length'], "
        "o['data'], "
        "o['decoded']['summary'], [(p['spn'], p['state'], p['value'] if 'value' in p else p['text']) "
        "for p in o['decoded']['parameters']]");
    EXPECT_EQ(
        fields,
        "0 3 61444 EEC1 0 255 8 FF 96 FF 20 1C FF FF FF  [(512, 'valid', 25), (513, 'not available', None), "
        "(190, 'valid', 900)]\n"
        "0 6 65260 VI 0 255 5 56 49 4E 31 2A vehicle identification [(237, 'valid', 'VIN1')]\n"
        "0 6 59904 RQST 249 0 3 D3 FE 00 request for PGN 65235 (0x0FED3 DM11, clear active DTCs) []\n"
        "0 6 65265 CCVS 1 255 2 01 02  [(84, 'not available', None)]\n")
        << dump.out();
}

// The load lines count every frame the dump saw, each with the bits it took on the wire, and put them in
// the bit rate's terms.
TEST_F(ToolsTest, DumpCountsTheBitsOfEveryFrameInItsLoadLines) {
    PYTHON_OR_SKIP();
    RawNode bus(7);
    Running dump = start(NEMBRA_TOOL_DUMP, {"--channel", "0", "--json", "--load"}, "dump_load");
    ASSERT_TRUE(dump.wait_for_text("watching", true)) << dump.err();
    const Bytes full{0x00, 0xFF, 0x0F, 0xF0, 0x55, 0xAA, 0x00, 0x00};
    const Bytes short_data{0x00};
    constexpr int kFull = 40;
    std::uint64_t bits = 0;
    for (int i = 0; i < kFull; ++i) {
        ASSERT_EQ(bus.send(build_identifier(6, 0xFEF1, 0x01, 255), full), TRELIX_OK);
        bits += can_wire::frame_bits(build_identifier(6, 0xFEF1, 0x01, 255), true, full);
    }
    ASSERT_EQ(bus.send(build_identifier(3, 0xFEF2, 0x02, 255), short_data), TRELIX_OK);
    bits += can_wire::frame_bits(build_identifier(3, 0xFEF2, 0x02, 255), true, short_data);
    // A load line made after the last frame's line counts it: both are made under one lock.
    const auto counted_all = [&] {
        const std::string out = dump.out();
        const auto last = out.find("\"source\":2,");
        return last != std::string::npos && out.find("\"bits\":", last) != std::string::npos;
    };
    const auto deadline = SteadyClock::now() + kPatience;
    while (!counted_all() && SteadyClock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(counted_all()) << dump.out();
    dump.process->kill();
    std::istringstream rows(
        json_fields(dump.output.out, "o.get('frames', -1), o.get('bits', -1), o.get('bus_load', -1)"));
    std::uint64_t frames_seen = 0;
    std::uint64_t bits_seen = 0;
    double percent_bits = 0;
    std::int64_t frames = 0;
    std::int64_t line_bits = 0;
    double percent = 0;
    while (rows >> frames >> line_bits >> percent) {
        if (frames < 0) continue;  // a message line
        frames_seen += static_cast<std::uint64_t>(frames);
        bits_seen += static_cast<std::uint64_t>(line_bits);
        // Each line's share of the default 250 kbit/s over its period of about a second.
        if (line_bits > 0) percent_bits += percent * 250000 / 100;
        EXPECT_GE(percent, 0);
    }
    EXPECT_EQ(frames_seen, kFull + 1u) << dump.out();
    EXPECT_EQ(bits_seen, bits) << dump.out();
    // The periods are a second or a little more (the dump wakes a few times a second), so the percent
    // stands for the bits over a period of between 0.5 and 1.5 s.
    EXPECT_GT(percent_bits, 0.5 * static_cast<double>(bits) / 1.5) << dump.out();
    EXPECT_LT(percent_bits, static_cast<double>(bits) / 0.5 + 10) << dump.out();
}

// A nembra channel in this process that holds an address.
class Claimer {
  public:
    Claimer(std::int32_t can_channel, std::uint8_t address, std::uint64_t name,
            std::int32_t bit_rate = 250000) {
        handle_ = j1939_create_channel(can_channel, 1, bit_rate).handle;
        EXPECT_NE(handle_, 0u);
        j1939_register_callbacks(handle_, &claimed_, nullptr, nullptr,
                                 [](std::uint32_t, void* context, std::uint8_t, std::uint8_t claimed) {
                                     if (claimed) static_cast<std::atomic<bool>*>(context)->store(true);
                                 });
        EXPECT_EQ(j1939_open_channel(handle_), J1939_OK);
        EXPECT_EQ(j1939_claim_address(handle_, address, name), J1939_OK);
    }
    ~Claimer() { j1939_destroy_channel(handle_); }
    bool wait_claimed() const {
        const auto deadline = SteadyClock::now() + kPatience;
        while (!claimed_ && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
        return claimed_;
    }

  private:
    std::uint32_t handle_ = 0;
    std::atomic<bool> claimed_{false};
};

TEST_F(ToolsTest, NodesWritesJsonLines) {
    PYTHON_OR_SKIP();
    Claimer a(1, 0x80, 0xA5FE81FEFFFABCDE);
    ASSERT_TRUE(a.wait_claimed());
    Running nodes = start(NEMBRA_TOOL_NODES, {"--channel", "0", "--json"}, "nodes_json");
    EXPECT_EQ(finish(nodes), 0) << nodes.err();
    // The NAME's fields as the helpers' test works them out.
    EXPECT_EQ(json_fields(nodes.output.out,
                          "o['address'], o['name'], o['arbitrary_address_capable'], o['industry_group'], "
                          "o['vehicle_system'], o['function'], o['manufacturer'], o['identity']"),
              "128 A5FE81FEFFFABCDE True 2 127 129 2047 1752286\n")
        << nodes.out();
}

// Role of a child process: claims the address in NEMBRA_TOOLS_TEST_CLAIM ("address name report-file") on CAN
// channel 1 through the shared table, writes its process id to the report file once the claim settled, and
// holds it until it is killed.
TEST(ToolsRole, DISABLED_HoldsASharedClaim) {
    unsigned address = 0;
    unsigned long long name = 0;
    char report[512] = {};
    ASSERT_EQ(
        std::sscanf(get_env("NEMBRA_TOOLS_TEST_CLAIM").c_str(), "%x %llx %511s", &address, &name, report), 3);
    ASSERT_EQ(j1939_configure_shared_address_table(), J1939_OK);
    // Several processes share CAN channel 1; none needs to set its bit rate.
    Claimer claimer(1, static_cast<std::uint8_t>(address), name, 0);
    ASSERT_TRUE(claimer.wait_claimed());
    {
        std::ofstream file(std::string(report) + ".tmp");
        file << process_id() << "\n";
    }
    std::filesystem::rename(std::string(report) + ".tmp", report);
    std::this_thread::sleep_for(kPatience * 3);
}

// nembra-nodes with NEMBRA_SHARED_TABLE naming `table`.
Running start_with_table(const std::string& table, const std::vector<std::string>& arguments,
                         const std::string& label) {
    Running running;
    running.output = {scratch(label + ".out"), scratch(label + ".err")};
    running.process =
        ChildProcess::start(program(NEMBRA_TOOL_NODES), arguments, {{"NEMBRA_SHARED_TABLE", table}},
                            running.output.out, running.output.err);
    EXPECT_TRUE(running.process);
    return running;
}

TEST_F(ToolsTest, NodesLocalListsTheClaimsOfTheMachinesProcesses) {
    const std::string table = "nembra_tools_test_" + std::to_string(process_id());
    struct Holder {
        const char* address;
        const char* name;
        std::unique_ptr<ChildProcess> process;
        std::string report;
    };
    // Two processes hold 0x82: the lower NAME acts for both on the bus.
    Holder holders[] = {{"80", "80A0000000000001", nullptr, ""},
                        {"82", "0000000000000050", nullptr, ""},
                        {"82", "0000000000000060", nullptr, ""}};
    for (std::size_t i = 0; i < std::size(holders); ++i) {
        Holder& holder = holders[i];
        holder.report = scratch("holder" + std::to_string(i));
        holder.process =
            ChildProcess::start_test("ToolsRole.DISABLED_HoldsASharedClaim",
                                     {{"NEMBRA_SHARED_TABLE", table},
                                      {"NEMBRA_TOOLS_TEST_CLAIM", std::string(holder.address) + " " +
                                                                      holder.name + " " + holder.report}});
        ASSERT_TRUE(holder.process);
        // One after the other, so that the table's entries come in this order.
        ASSERT_TRUE(Running::wait_for_file_text(holder.report, "\n")) << "holder " << i << " did not claim";
    }
    [[maybe_unused]] const auto pid_of = [](const Holder& holder) {
        std::string pid = read_file(holder.report);
        pid.pop_back();
        return pid;
    };

    // The tool's environment names the table; the test's own environment stays as it is.
    Running nodes = start_with_table(table, {"--local"}, "nodes_local");
    EXPECT_EQ(finish(nodes), 0) << nodes.err();
    const std::string out = nodes.out();
    const std::vector<std::string> expected = {
        "0x80     80A0000000000001  claimed       yes",
        "0x82     0000000000000050  claimed       yes",
        "0x82     0000000000000060  claimed       no",
    };
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        at = out.find(expected[i], at);
        ASSERT_NE(at, std::string::npos) << expected[i] << " in\n" << out;
#if !defined(_WIN32)
        // Which process holds the entry: its id, from its liveness mark's lock.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(" " + pid_of(holders[i]) + " "), std::string::npos) << line;
#endif
    }
    EXPECT_NE(out.find("3 claim(s) in the shared address table '" + table + "'"), std::string::npos) << out;

    // A process that ends without releasing leaves its entry, marked ended, until a live client of the
    // table looks at it (they do every 100 ms) and frees it.
    holders[0].process->kill();
    Running after = start_with_table(table, {"--local", "--json"}, "nodes_local_after");
    EXPECT_EQ(finish(after), 0) << after.err();
    if (python_available()) {
        const std::string live = "130 0000000000000050 claimed True True " + pid_of(holders[1]) + "\n" +
                                 "130 0000000000000060 claimed False True " + pid_of(holders[2]) + "\n";
        const std::string fields = json_fields(
            after.output.out, "o['address'], o['name'], o['state'], o['acting'], o['alive'], o['pid']");
        EXPECT_TRUE(fields == "128 80A0000000000001 claimed True False None\n" + live || fields == live)
            << after.out();
    }
    for (Holder& holder : holders) holder.process.reset();

    // No table of that name: nothing to list, and no table is made.
    Running none = start_with_table(table + "_unused", {"--local"}, "nodes_local_none");
    EXPECT_EQ(finish(none), 0) << none.err();
    EXPECT_NE(none.out().find("0 claim(s) in the shared address table '" + table + "_unused' (no process"),
              std::string::npos)
        << none.out();
#if !defined(_WIN32)
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + table + "_unused"));
    std::error_code ignored;
    std::filesystem::remove("/dev/shm/" + table, ignored);
    for (const auto& file :
         std::filesystem::directory_iterator(nembra::platform::lock_file::directory(), ignored)) {
        if (file.path().filename().string().rfind(table, 0) == 0)
            std::filesystem::remove(file.path(), ignored);
    }
#endif
}

// The whole blocks nembra-top printed, each from its title line to the blank line that ends it.
std::vector<std::string> top_blocks(const std::string& out) {
    std::vector<std::string> blocks;
    const std::string title = "nembra-top  can4";
    std::size_t at = out.find(title);
    while (at != std::string::npos) {
        const std::size_t next = out.find("\n" + title, at);
        const std::size_t end = next == std::string::npos ? out.size() : next + 1;
        // A block ends with its blank line; the last one may still be being written.
        if (end >= at + 2 && out.compare(end - 2, 2, "\n\n") == 0)
            blocks.push_back(out.substr(at, end - at - 1));
        at = next == std::string::npos ? next : next + 1;
    }
    return blocks;
}

// The value of `pattern`'s first group in `text` as a number, or -1.
double number_in(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? std::stod(match[1]) : -1;
}

TEST_F(ToolsTest, TopPrintsTheBusOncePerSecondWithoutATerminal) {
    Running top = start(NEMBRA_TOOL_TOP, {"--channel", "4"}, "top_plain");
    ASSERT_TRUE(top.wait_for_text("nembra-top  can4")) << top.err();
    Running demo = start_program(program(NEMBRA_DEMO), {}, "demo");
    EXPECT_EQ(finish(demo), 0) << demo.out();
    // The block after the demo's last transfer shows it ended.
    ASSERT_TRUE(top.wait_for_text("0x00 -> 0xF9  0EF00        1785 bytes, complete")) << top.out();
    const std::vector<std::string> blocks = top_blocks(top.out());
    top.process->kill();
    ASSERT_GE(blocks.size(), 3u);

    // Every block has its sections in order, and every line its place.
    const std::vector<std::string> heads = {"nembra-top  can4 load ",
                                            "BUS LOAD",
                                            "  can4  250 kbit/s",
                                            "",
                                            "NODES (",
                                            "  ch  addr  NAME",
                                            "TRANSFERS IN PROGRESS",
                                            "LAST TRANSFERS ENDED",
                                            "ACTIVE DTCs (DM1)",
                                            "PGNS (",
                                            "  ch  PGN"};
    const std::regex row(R"(  +\d+  .*|  none|)");
    for (const std::string& block : blocks) {
        std::istringstream lines(block);
        std::size_t next = 0;
        for (std::string line; std::getline(lines, line);) {
            if (next < heads.size() && line.rfind(heads[next], 0) == 0 &&
                (!heads[next].empty() || line.empty())) {
                ++next;
                continue;
            }
            EXPECT_TRUE(std::regex_match(line, row) || line.rfind("            SPN ", 0) == 0)
                << line << " in\n"
                << block;
        }
        EXPECT_EQ(next, heads.size()) << block;
    }
    // While the demo ran: its EEC1 at about ten a second and a load above zero; at the end its nodes, its
    // broadcast DM1 decoded and both transfers ended.
    double highest_rate = 0, highest_load = 0;
    for (const std::string& block : blocks) {
        highest_rate =
            std::max(highest_rate, number_in(block, R"(\n   4  0F004  EEC1    0x00  all +\d+ +(\d+)  )"));
        highest_load = std::max(highest_load, number_in(block, R"(nembra-top  can4 load (\d+\.\d)%)"));
    }
    EXPECT_GE(highest_rate, 5) << top.out();
    EXPECT_LE(highest_rate, 40) << top.out();
    EXPECT_GT(highest_load, 0) << top.out();
    EXPECT_EQ(top.out().find("driver:"), std::string::npos) << "a bus that keeps no time has no load figure";
    const std::string& last = blocks.back();
    for (const char* expected :
         {"\n   4  00    1000000024600500  claimed ", "\n   4  F9    1000810014A00042  claimed ",
          "\n   4  --    1000000024601000  lost 0x00 ", "\n   4  --    1000000024602000  cannot claim ",
          "\n   4  BAM     0x00 -> all   0FECA DM1    26 bytes, complete, ",
          "\n   4  0x00  6 DTC(s), lamps: MIL off, red stop off, amber warning on, protect off\n",
          "\n            SPN 3251 FMI 16 OC 5  above normal, moderately severe\n",
          "\n   4  0F004  EEC1    0x00  all  "}) {
        EXPECT_NE(last.find(expected), std::string::npos) << expected << " in\n" << last;
    }
}

// Sets an environment variable for the life of the object (and for the programs started meanwhile).
class ScopedVariable {
  public:
    ScopedVariable(std::string name, const std::string& value)
        : name_(std::move(name)), old_(get_env(name_)) {
        set_env(name_, value);
    }
    ~ScopedVariable() { set_env(name_, old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::string old_;
};

// On a bus that keeps time, the bus's own load figure from the driver stands beside the one counted from
// the frames seen; on the default bus (the other top tests) there is none to show.
TEST_F(ToolsTest, TopShowsTheLoadATimedBusKeeps) {
    ScopedVariable bus_namespace(kBusNamespaceVariable, get_env(kBusNamespaceVariable) + ".timed_top");
    ScopedVariable timing("TRELIX_VIRTUAL_TIMING", "exact");
    Running top = start(NEMBRA_TOOL_TOP, {"--channel", "4"}, "top_timed");
    ASSERT_TRUE(top.wait_for_text("% busy")) << top.out() << top.err();
    // The demo's traffic: claims, its broadcasts and two transfers, a few percent of the bus at 250 kbit/s.
    Running demo = start_program(program(NEMBRA_DEMO), {}, "demo_timed");
    EXPECT_EQ(finish(demo), 0) << demo.out();
    ASSERT_TRUE(top.wait_for_text("0x00 -> 0xF9  0EF00        1785 bytes, complete")) << top.out();
    const std::string out = top.out();
    const std::regex busy(R"(driver: (\d+\.\d) % busy)");
    double highest = 0;
    for (auto match = std::sregex_iterator(out.begin(), out.end(), busy); match != std::sregex_iterator();
         ++match) {
        highest = std::max(highest, std::stod((*match)[1]));
    }
    top.process->kill();
    EXPECT_GT(highest, 0) << top.out();
    EXPECT_LT(highest, 100) << top.out();
}

// tmux, when this machine has it.
std::string tmux_path() {
#if defined(_WIN32)
    return "";
#else
    for (const char* path : {"/usr/bin/tmux", "/usr/local/bin/tmux"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "";
#endif
}

TEST_F(ToolsTest, TopOnATerminalUnderTmux) {
    const std::string tmux = tmux_path();
    if (tmux.empty())
        GTEST_SKIP() << "tmux is not installed (or this is Windows): nembra-top's screen is not checked";
    const std::string server = "nembra_tools_test_" + std::to_string(process_id());
    const auto run_tmux = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-L", server});
        Running command = start_program(tmux, arguments, "tmux");
        EXPECT_EQ(finish(command), 0) << command.err();
        return command.out();
    };
    // A terminal of 120 x 50 whose pane stays after nembra-top ended, to read how it ended.
    run_tmux({"-f", "/dev/null", "new-session", "-d", "-s", "top", "-x", "120", "-y", "50",
              program(NEMBRA_TOOL_TOP) + " --channel 4"});
    run_tmux({"set-option", "-t", "top", "remain-on-exit", "on"});
    // nembra-top is on the bus once its screen is drawn; only then the demo starts, so that every claim is
    // seen.
    std::string screen;
    for (const auto drawn = SteadyClock::now() + kPatience; SteadyClock::now() < drawn;) {
        screen = run_tmux({"capture-pane", "-p", "-t", "top"});
        if (screen.find("nembra-top  can4 load") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    Running demo = start_program(program(NEMBRA_DEMO), {}, "demo_tmux");

    // Captures the screen until it has shown, while the demo ran, its EEC1 with a rate and a load above
    // zero, and shows its nodes and its DM1 broadcast ended (the last screen is kept whatever it shows).
    const auto deadline = SteadyClock::now() + kPatience;
    const std::regex rate(R"(\n   4  0F004  EEC1    0x00  all +\d+ +[1-9]\d*  )");
    const std::regex load(R"(can4 load (0\.[1-9]|[1-9]\d*\.\d)%)");
    bool saw_rate = false, saw_load = false, shown = false;
    while (!shown && SteadyClock::now() < deadline) {
        screen = run_tmux({"capture-pane", "-p", "-t", "top"});
        saw_rate = saw_rate || std::regex_search(screen, rate);
        saw_load = saw_load || std::regex_search(screen, load);
        shown = saw_rate && saw_load &&
                screen.find("   4  00    1000000024600500  claimed ") != std::string::npos &&
                screen.find("   4  F9    1000810014A00042  claimed ") != std::string::npos &&
                screen.find("BAM     0x00 -> all   0FECA DM1    26 bytes, complete") != std::string::npos;
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(saw_rate);
    EXPECT_TRUE(saw_load);
    EXPECT_TRUE(shown) << screen;
    std::ofstream(scratch("top_screen.txt")) << screen;
    EXPECT_NE(screen.find("q quit  p pause"), std::string::npos) << screen;

    // q ends it with status 0 and the terminal back from the full-screen mode.
    run_tmux({"send-keys", "-t", "top", "q"});
    // The tmux server's process id, to remind it of its ended child (below).
    const std::string server_pid = run_tmux({"display-message", "-p", "#{pid}"});
    std::string state;
    auto next_reminder = SteadyClock::now() + 1s;
    for (const auto end = SteadyClock::now() + kPatience; SteadyClock::now() < end;) {
        state = run_tmux({"display-message", "-p", "-t", "top",
                          "#{pane_dead} status=#{pane_dead_status} signal=#{pane_dead_signal} "
                          "alternate=#{alternate_on}"});
        // tmux marks the pane dead when the terminal closes and records how the program ended once it has
        // reaped it: wait for both.
        const bool dead = state.rfind("1 ", 0) == 0;
        if (dead && state.find("status= signal= ") == std::string::npos) break;
        // This tmux (3.3a) can miss the SIGCHLD of a pane's program that ends while other processes use the
        // bus, and leaves it a zombie (seen with ps: defunct, exit signal SIGCHLD) with the pane dead and no
        // status; one more SIGCHLD makes it reap the program and record its real status.
        if (dead && SteadyClock::now() >= next_reminder && !server_pid.empty()) {
            Running reminder =
                start_program("/bin/kill", {"-CHLD", server_pid.substr(0, server_pid.find('\n'))}, "kill");
            finish(reminder);
            next_reminder = SteadyClock::now() + 1s;
        }
        std::this_thread::sleep_for(50ms);
    }
    // What the program left on the terminal says why, when it did not end well.
    EXPECT_EQ(state, "1 status=0 signal= alternate=0\n") << run_tmux({"capture-pane", "-p", "-t", "top"});
    run_tmux({"kill-server"});
    EXPECT_EQ(finish(demo), 0) << demo.out();
}

}  // namespace
}  // namespace nembra::test
