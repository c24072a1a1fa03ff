// The demo and the example programs run to a successful end on a virtual bus of this test's own; the raw
// node plays the other side where a program needs one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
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

TEST(Examples, DemoShowsTheWholeStoryAndSucceeds) {
    EXPECT_EQ(run(NEMBRA_DEMO), 0);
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
