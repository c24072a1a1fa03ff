/*
 * Checks the text forms of the two error types and decode_utf8_lossy. Display is "status:
 * message". Debug is a struct-like form whose message is quoted and escaped. Each invalid UTF-8
 * subpart is replaced by U+FFFD, and valid multi-byte text passes through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "can/can_channel_event.h"
#include "can/trelix_dll.h"
#include "can/trelix_error.h"

namespace nembra::trelix {
namespace {

TEST(TrelixError, DisplayAndDebugForms) {
    TrelixError error{-16, "Failed to load trelix library!"};
    EXPECT_EQ(error.display(), "-16: Failed to load trelix library!");
    EXPECT_EQ(error.debug(), "TrelixError { status: -16, message: \"Failed to load trelix library!\" }");
}

TEST(TrelixError, DebugFormEscapesTheMessage) {
    // The explicit length of 12 keeps every byte, including the trailing \x01 control byte.
    TrelixError error{-3, std::string("say \"hi\"\\\n\t\x01", 12)};
    EXPECT_EQ(error.debug(), "TrelixError { status: -3, message: \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\" }");
}

TEST(TrelixWriteError, DisplayForm) {
    // 4294967296 is one past the 32-bit unsigned range, so the bracketed value shows that the full
    // number is printed.
    TrelixWriteError error{"The specified CAN message isn't supported!", -1, 4294967296ull};
    EXPECT_EQ(error.display(), "-1: The specified CAN message isn't supported! [4294967296]");
}

struct Utf8Case {
    std::string bytes;
    std::string text;
};

class LossyUtf8 : public testing::TestWithParam<Utf8Case> {};

// Runs once for each Utf8Case, comparing the decoded bytes with the expected UTF-8 text.
TEST_P(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// One U+FFFD per maximal invalid subpart, as the Unicode standard recommends.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyUtf8,
    testing::Values(Utf8Case{"plain", "plain"},
                    Utf8Case{"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    Utf8Case{"a\x80z", "a\uFFFDz"},                            // lone continuation byte
                    Utf8Case{"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong, never valid leads
                    Utf8Case{"\xE2\x82z", "\uFFFDz"},                          // cut-off three-byte sequence
                    Utf8Case{"\xE2\x82", "\uFFFD"},                            // cut off by the end
                    Utf8Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
                    Utf8Case{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
                    Utf8Case{"\xF0\x9F\x98", "\uFFFD"}, Utf8Case{"\xFF\xFE", "\uFFFD\uFFFD"}));

}  // namespace
}  // namespace nembra::trelix
