#include "base/log_repeats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/str_cat.h"
#include "fake_clock.h"
#include "log_capture.h"

namespace nembra::log {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kTarget = "nembra::test";

class RepeatFilterTest : public testing::Test {
  protected:
    RepeatFilterTest() { test::LogCapture::instance().clear(); }

    // The lines written since the last call, as "LEVEL target: message".
    static std::vector<std::string> taken() {
        std::vector<std::string> lines;
        for (const auto& line : test::LogCapture::instance().take()) {
            lines.push_back(str_cat(level_name(line.level), " ", line.target, ": ", line.message));
        }
        return lines;
    }

    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
};

// Within a second a text is written once and its repeats counted; the count follows as one line once the
// second is over, at the next line, and at the end the last period's counts are not lost.
TEST_F(RepeatFilterTest, RepeatsWithinASecondBecomeOneCountedLine) {
    {
        RepeatFilter filter(clock);
        for (int i = 0; i < 500; ++i) {
            filter.write(Level::Warn, kTarget, "flooding frame");
            clock->advance(1ms);
        }
        filter.write(Level::Info, kTarget, "other frame");
        clock->advance(499ms);
        filter.write(Level::Warn, kTarget, "flooding frame");
        EXPECT_THAT(taken(),
                    ElementsAre("WARN nembra::test: flooding frame", "INFO nembra::test: other frame"));

        clock->advance(1ms);  // one second after the period began
        filter.write(Level::Warn, kTarget, "flooding frame");
        filter.write(Level::Warn, kTarget, "flooding frame");
        EXPECT_THAT(taken(), ElementsAre("WARN nembra::test: flooding frame ... repeated 500 times",
                                         "WARN nembra::test: flooding frame"));
    }
    EXPECT_THAT(taken(), ElementsAre("WARN nembra::test: flooding frame ... repeated 1 times"));
}

TEST_F(RepeatFilterTest, FlushEndsThePeriod) {
    RepeatFilter filter(clock);
    filter.write(Level::Error, kTarget, "lost");
    filter.flush();
    filter.write(Level::Error, kTarget, "lost");
    filter.write(Level::Error, kTarget, "lost");
    filter.flush();
    filter.flush();
    EXPECT_THAT(taken(), ElementsAre("ERROR nembra::test: lost", "ERROR nembra::test: lost",
                                     "ERROR nembra::test: lost ... repeated 1 times"));
}

// A peer that varies every frame cannot make the filter grow: beyond its number of texts per second, lines
// are only counted.
TEST_F(RepeatFilterTest, TooManyDifferentLinesAreCountedNotKept) {
    RepeatFilter filter(clock);
    for (std::size_t i = 0; i < RepeatFilter::kTexts + 10; ++i)
        filter.write(Level::Warn, kTarget, str_cat("frame ", i));
    filter.write(Level::Warn, kTarget, "frame 0");
    auto lines = taken();
    ASSERT_EQ(lines.size(), RepeatFilter::kTexts);
    EXPECT_EQ(lines.back(), str_cat("WARN nembra::test: frame ", RepeatFilter::kTexts - 1));
    filter.flush();
    EXPECT_THAT(taken(), ElementsAre("WARN nembra::test: frame 0 ... repeated 1 times",
                                     "WARN nembra::test: 10 more log lines not written: more than 256 "
                                     "different lines within a second"));
    filter.flush();
    EXPECT_THAT(taken(), IsEmpty());
}

}  // namespace
}  // namespace nembra::log
