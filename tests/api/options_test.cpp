// Channel options through j1939_get_channel_option and j1939_set_channel_option, on closed and open channels.
#include <gtest/gtest.h>

#include <cstdint>

#include "api_fixture.h"

namespace nembra::test {
namespace {

// One transport-protocol option: its id, its value on a fresh channel, and the inclusive range
// that set accepts.
struct TpOption {
    std::uint32_t id;
    std::uint32_t default_value;
    std::uint32_t lowest;
    std::uint32_t highest;
};

// Only the interpacket time and T1 to T4 accept 0. The two packet counts start at 1, so the
// lowest-minus-one check runs only for them. Every default lies inside its range.
constexpr TpOption kTpOptions[] = {
    {J1939_OPTION_TP_INTERPACKET_MS, 50, 0, 200},   {J1939_OPTION_TP_MAX_PACKETS_RTS, 255, 1, 255},
    {J1939_OPTION_TP_MAX_PACKETS_CTS, 255, 1, 255}, {J1939_OPTION_TP_T1_MS, 750, 0, 20000},
    {J1939_OPTION_TP_T2_MS, 1250, 0, 20000},        {J1939_OPTION_TP_T3_MS, 1250, 0, 20000},
    {J1939_OPTION_TP_T4_MS, 1050, 0, 20000},
};

// The options behave the same on a closed and on an open channel, except TP passthrough.
class Options : public ::testing::TestWithParam<bool> {
  protected:
    // The parameter is true for an open channel. The channel already exists from the member
    // initializer, which runs before SetUp, so SetUp only opens it.
    void SetUp() override {
        if (GetParam()) {
            ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
        }
    }
    // Destroy also closes an open channel, so the closed and the open variant share this teardown.
    void TearDown() override { EXPECT_EQ(j1939_destroy_channel(handle), J1939_OK); }

    j1939_option_result get(std::uint32_t option) { return j1939_get_channel_option(handle, option); }
    std::int32_t set(std::uint32_t option, std::uint32_t value) {
        return j1939_set_channel_option(handle, option, value);
    }

    // Each test gets a fresh channel with default options.
    std::uint32_t handle = create(kChannel);
};

TEST_P(Options, TransportProtocolOptionsHaveDefaultsAndBounds) {
    for (const TpOption& option : kTpOptions) {
        j1939_option_result result = get(option.id);
        EXPECT_EQ(result.status, J1939_OK) << option.id;
        EXPECT_EQ(result.value, option.default_value) << option.id;

        // Both bounds must be accepted and read back; the loop leaves the option at `highest`.
        for (std::uint32_t value : {option.lowest, option.highest}) {
            EXPECT_EQ(set(option.id, value), J1939_OK) << option.id << " = " << value;
            result = get(option.id);
            EXPECT_EQ(result.status, J1939_OK);
            EXPECT_EQ(result.value, value) << option.id;
        }
        // One past the top is refused even where the range reaches 20000.
        EXPECT_EQ(set(option.id, option.highest + 1), J1939_ERR_INVALID_ARGUMENT) << option.id;
        if (option.lowest > 0) {
            EXPECT_EQ(set(option.id, option.lowest - 1), J1939_ERR_INVALID_ARGUMENT) << option.id;
        }
        // All bits set is refused for every option, so the value is never truncated to fit.
        EXPECT_EQ(set(option.id, 0xFFFFFFFFu), J1939_ERR_INVALID_ARGUMENT) << option.id;
        // After up to three refused sets, the value is still `highest` from the last accepted set.
        EXPECT_EQ(get(option.id).value, option.highest)
            << "a refused value leaves option " << option.id << " alone";
    }
}

// Get refuses TX echo, so its state shows only through traffic. Set takes exactly 0 and 1.
TEST_P(Options, TxEchoIsWriteOnly) {
    const j1939_option_result read = get(J1939_OPTION_TX_ECHO);
    EXPECT_EQ(read.status, J1939_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(read.value, 0u);
    EXPECT_EQ(set(J1939_OPTION_TX_ECHO, 0), J1939_OK);
    EXPECT_EQ(set(J1939_OPTION_TX_ECHO, 1), J1939_OK);
    EXPECT_EQ(set(J1939_OPTION_TX_ECHO, 2), J1939_ERR_INVALID_ARGUMENT);
}

TEST_P(Options, TpPassthroughChangesOnlyWhileClosed) {
    const bool open = GetParam();
    EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).status, J1939_OK);
    // A fresh channel starts with passthrough off.
    EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 0u);
    if (open) {
        // On an open channel, any set is refused with J1939_ERR_HANDLE, the wrong-state status,
        // and nothing changes.
        EXPECT_EQ(set(J1939_OPTION_TP_PASSTHROUGH, 1), J1939_ERR_HANDLE);
        EXPECT_EQ(set(J1939_OPTION_TP_PASSTHROUGH, 7), J1939_ERR_HANDLE)
            << "the state is checked before the value";
        EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 0u);
    } else {
        // On a closed channel only 0 and 1 are valid; 7 is an argument error.
        EXPECT_EQ(set(J1939_OPTION_TP_PASSTHROUGH, 7), J1939_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(set(J1939_OPTION_TP_PASSTHROUGH, 1), J1939_OK);
        EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 1u);
        // Kept across open and close.
        ASSERT_EQ(j1939_open_channel(handle), J1939_OK);
        EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 1u);
        ASSERT_EQ(j1939_close_channel(handle), J1939_OK);
        // Returning to 0 shows that the option can be cleared again while closed.
        EXPECT_EQ(set(J1939_OPTION_TP_PASSTHROUGH, 0), J1939_OK);
        EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 0u);
    }
}

TEST_P(Options, UnknownOptionsAreRefused) {
    // The list spans small ids, 255, the top bit alone and all bits. Each must be refused by get,
    // with value 0, and by set with both 0 and 1.
    for (std::uint32_t option : {9u, 10u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
        const j1939_option_result read = get(option);
        EXPECT_EQ(read.status, J1939_ERR_INVALID_ARGUMENT) << option;
        EXPECT_EQ(read.value, 0u);
        EXPECT_EQ(set(option, 0), J1939_ERR_INVALID_ARGUMENT) << option;
        EXPECT_EQ(set(option, 1), J1939_ERR_INVALID_ARGUMENT) << option;
    }
    // Refused ids leave every option alone.
    EXPECT_EQ(get(J1939_OPTION_TP_PASSTHROUGH).value, 0u);
}

// Bool() runs every test with false and then true; the name function makes the suffixes Closed and
// Open.
INSTANTIATE_TEST_SUITE_P(ClosedAndOpen, Options, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Open" : "Closed";
                         });

}  // namespace
}  // namespace nembra::test
