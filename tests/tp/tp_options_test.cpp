/*
 * Checks the TpHandler option table through get_tp_option and set_tp_option: the default of each
 * id 2 through 8, the inclusive bounds each id accepts, and the refusal of ids outside that range.
 * Each test builds its own handler, so a value set in one case never leaks into another. A refused
 * set must return an EngineError with that option's text and kErrInvalid.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tp/tp_handler.h"

namespace nembra {
namespace {

TEST(TpOptions, DefaultsOfEveryOption) {
    const TpHandler tp;
    // Pairs of option id and default value; ids 6 and 7 share the default 1250.
    const std::pair<std::uint32_t, std::uint32_t> defaults[] = {{2, 50},   {3, 255},  {4, 255}, {5, 750},
                                                                {6, 1250}, {7, 1250}, {8, 1050}};
    for (const auto& [id, value] : defaults) {
        const auto got = tp.get_tp_option(id);
        ASSERT_TRUE(got.ok()) << "option " << id;
        EXPECT_EQ(got.value(), value) << "option " << id;
    }
}

struct SetCase {
    std::uint32_t id;
    std::uint32_t value;
    const char* error;  // null when the value is accepted
};

// gtest finds PrintTo by argument-dependent lookup, so a failing case prints as readable text
// rather than raw bytes.
void PrintTo(const SetCase& c, std::ostream* out) {
    *out << "option " << c.id << " = " << c.value << (c.error ? " is refused" : " is accepted");
}

class TpOptionSet : public ::testing::TestWithParam<SetCase> {};

// An accepted value reads back; a refused one fails with code -1 and its text and leaves the default.
TEST_P(TpOptionSet, BoundsAreInclusive) {
    const SetCase c = GetParam();
    TpHandler tp;
    // Reads the default before setting so the refused branch can confirm nothing changed; calling
    // value() unchecked relies on every table id being valid.
    const std::uint32_t before = tp.get_tp_option(c.id).value();
    const auto set = tp.set_tp_option(c.id, c.value);
    if (c.error == nullptr) {
        ASSERT_TRUE(set.ok()) << set.error().message;
        EXPECT_EQ(tp.get_tp_option(c.id).value(), c.value);
    } else {
        ASSERT_FALSE(set.ok());
        // The extra parentheses stop the comma in the braced initializer from splitting the
        // macro's arguments.
        EXPECT_EQ(set.error(), (EngineError{c.error, kErrInvalid}));
        EXPECT_EQ(tp.get_tp_option(c.id).value(), before);
    }
}

constexpr const char* kInterpacket = "Invalid value for interpacket time";
constexpr const char* kRts = "Invalid value for max packets in RTS";
constexpr const char* kCts = "Invalid value for max packets in CTS";
constexpr const char* kTimeout = "Invalid timeout value";

// Each row sits on or just past a bound: option 3 accepts 1 and 255 but refuses 0 and 256.
INSTANTIATE_TEST_SUITE_P(
    Table, TpOptionSet,
    ::testing::Values(SetCase{2, 0, nullptr}, SetCase{2, 200, nullptr}, SetCase{2, 201, kInterpacket},
                      SetCase{3, 0, kRts}, SetCase{3, 1, nullptr}, SetCase{3, 255, nullptr},
                      SetCase{3, 256, kRts}, SetCase{4, 0, kCts}, SetCase{4, 1, nullptr},
                      SetCase{4, 256, kCts}, SetCase{5, 0, nullptr}, SetCase{5, 20000, nullptr},
                      SetCase{5, 20001, kTimeout}, SetCase{6, 20001, kTimeout}, SetCase{7, 20001, kTimeout},
                      SetCase{8, 0, nullptr}, SetCase{8, 20000, nullptr}, SetCase{8, 0xFFFFFFFF, kTimeout}),
    [](const ::testing::TestParamInfo<SetCase>& param_info) {
        // Builds names such as option3_256, so each id and value pair must appear only once, since
        // gtest refuses duplicate names.
        return "option" + std::to_string(param_info.param.id) + "_" + std::to_string(param_info.param.value);
    });

TEST(TpOptions, IdsOutsideTwoToEightAreInvalid) {
    TpHandler tp;
    // Covers both neighbours of the valid range and the largest uint32; get and set report the
    // same "Invalid option" error.
    for (std::uint32_t id : {0u, 1u, 9u, 0xFFFFFFFFu}) {
        const auto get = tp.get_tp_option(id);
        ASSERT_FALSE(get.ok()) << "get " << id;
        EXPECT_EQ(get.error(), (EngineError{"Invalid option", kErrInvalid}));
        const auto set = tp.set_tp_option(id, 1);
        ASSERT_FALSE(set.ok()) << "set " << id;
        EXPECT_EQ(set.error(), (EngineError{"Invalid option", kErrInvalid}));
    }
}

}  // namespace
}  // namespace nembra
