// The cap on one sender's repeated lines: with a burst, so many at once and a few a second beyond
// them, each sender on its own, the lines left out counted on the next one admitted; and the quiet
// scopes that leave out a handling's lines, "[Error]" lines too when asked.
#include "common/RepeatedLineLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using tessaband::QuietLines;
using tessaband::RepeatedLineLimit;

TEST(RepeatedLineLimit, ABurstIsAdmittedAtOnceAndThenAFewASecondCountingThoseLeftOut) {
  RepeatedLineLimit limit(2, 5);
  std::size_t leftOut = 99;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(limit.admit(1000, leftOut)) << i;
    EXPECT_EQ(leftOut, 0u);
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limit.admit(1000, leftOut)) << i;
  // Another sender has its own burst.
  EXPECT_TRUE(limit.admit(1001, leftOut));
  EXPECT_EQ(leftOut, 0u);
  // Two a second: one more after half a second (and a margin), naming the seven left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(limit.admit(1000, leftOut));
  EXPECT_EQ(leftOut, 7u);
  EXPECT_EQ(RepeatedLineLimit::moreText(7), L" ... 7 more");
}

TEST(QuietLines, ErrorLinesAreLeftOutOnlyWhenAsked) {
  EXPECT_FALSE(QuietLines::leavesOut(false));
  {
    const QuietLines quiet(true);
    EXPECT_TRUE(QuietLines::leavesOut(false));
    EXPECT_FALSE(QuietLines::leavesOut(true));
    {
      const QuietLines all(true, true);
      EXPECT_TRUE(QuietLines::leavesOut(true));
    }
    EXPECT_FALSE(QuietLines::leavesOut(true));
  }
  {
    const QuietLines notQuiet(false, true);
    EXPECT_FALSE(QuietLines::leavesOut(false));
    EXPECT_FALSE(QuietLines::leavesOut(true));
  }
  EXPECT_FALSE(QuietLines::standing());
}

}  // namespace
