// The demo and the example programs run to a successful end on a virtual bus of this test's own; the raw
// node plays the other side where a program needs one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "process_env.h"
#include "test_node.h"

namespace nembra::test {
namespace {

// The CAN channel of the raw node that watches the bus and plays other nodes.
constexpr std::int32_t kBusChannel = 7;

// An example program built beside this test executable.
std::string program(const std::string& file_name) {
    std::string path = current_executable();
    return path.substr(0, path.find_last_of("/\\") + 1) + file_name;
}

// Starts a program (on this test's bus) and returns its exit code; -1 when it did not end within `limit`.
int run(const std::string& file_name, const std::vector<std::string>& arguments = {},
        std::chrono::seconds limit = kPatience) {
    auto child = ChildProcess::start(program(file_name), arguments);
    if (!child) {
        ADD_FAILURE() << "cannot start " << file_name;
        return -1;
    }
    return child->wait_for(limit).value_or(-1);
}

// Runs a program to its end like `run`, with its standard output caught in `output`.
int run_capturing(const std::string& file_name, std::string& output) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / (file_name + "." + std::to_string(process_id()) + ".out");
    int code = -1;
    if (auto child = ChildProcess::start(program(file_name), {}, {}, file.string())) {
        code = child->wait_for(kPatience).value_or(-1);
    } else {
        ADD_FAILURE() << "cannot start " << file_name;
    }
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    output = text.str();
    // Windows writes line ends as "\r\n".
    std::erase(output, '\r');
    std::filesystem::remove(file);
    return code;
}

TEST(Examples, DemoShowsTheWholeStoryAndSucceeds) {
    std::string output;
    EXPECT_EQ(run_capturing(NEMBRA_DEMO, output), 0);
    for (const char* line : {
             "[engine #2] sets the BAM packet spacing to 10 ms",
             "[diagnostic tool] DM1 from 0x00 by BAM, 26 bytes: 6 trouble codes, amber warning lamp on\n",
             "[diagnostic tool]   SPN 3251 FMI 16, 5 occurrences\n",
             "[engine #2] DM1 broadcast complete\n",
             "[engine #2] 0xF9 requests the data block: sends 1785 bytes by RTS/CTS\n",
             "[diagnostic tool] data block from 0x00 by RTS/CTS, 1785 bytes",
             "ms after the request: every byte as expected\n",
             "[engine #2] data block acknowledged by the tool\n",
         }) {
        EXPECT_NE(output.find(line), std::string::npos) << "missing: " << line;
    }
    EXPECT_EQ(output.find(" NO\n"), std::string::npos);
    if (HasFailure()) ADD_FAILURE() << "the demo's output:\n" << output;
}

TEST(Examples, LongMessagesArriveIntactInBothModes) {
    std::string output;
    EXPECT_EQ(run_capturing(NEMBRA_EXAMPLE_LONG_MESSAGES, output), 0);
    for (const char* line : {
             "sender: BAM packet spacing 5 ms",
             "receiver: 100 bytes by BAM, every byte right\n",
             "receiver: 1785 bytes by RTS/CTS, every byte right\n",
             "sender: PGN 0xFF10 to 0xFF sent\n",
             "sender: PGN 0xEF00 to 0x81 acknowledged by the receiver\n",
         }) {
        EXPECT_NE(output.find(line), std::string::npos) << "missing: " << line;
    }
    if (HasFailure()) ADD_FAILURE() << "the program's output:\n" << output;
}

TEST(Examples, SenderGetsEveryMessageConfirmed) {
    TestNode bus{kBusChannel};  // acknowledges the sender's frames
    EXPECT_EQ(run(NEMBRA_EXAMPLE_SENDER), 0);
    for (std::uint8_t n = 1; n <= 10; ++n) {
        const auto frame = bus.receive(0x18FF0080);
        ASSERT_TRUE(frame.has_value()) << "message " << int(n);
        EXPECT_EQ(frame->data, (Bytes{n, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    }
}

TEST(Examples, ReceiversClaimTheirAddressesAndRunTheirTime) {
    struct Case {
        const char* file_name;
        std::uint8_t address;
    };
    for (const Case& c :
         {Case{NEMBRA_EXAMPLE_POLLING_RECEIVER, 0x81}, Case{NEMBRA_EXAMPLE_CALLBACK_RECEIVER, 0x82}}) {
        SCOPED_TRACE(c.file_name);
        TestNode bus{kBusChannel};
        auto child = ChildProcess::start(program(c.file_name), {"2"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(bus.receive(0x18EEFF00u | c.address).has_value());
        bus.send(0x18FF0033, {1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_EQ(child->wait_for(kPatience).value_or(-1), 0);
    }
}

}  // namespace
}  // namespace nembra::test
