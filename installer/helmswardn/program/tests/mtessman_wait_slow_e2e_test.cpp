// An instance started for a request that never comes (the service gave up on it) does not hold the
// launched mutex forever: it ends 60 s after its framework ran, with an "[Error]" line. Slow: the
// wait itself is a minute.
#include <gtest/gtest.h>

#include <chrono>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"

using namespace mtessman_test;

TEST_F(MtessmanTest, RequestModeWithoutARequestEndsAfterItsWait) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  const Run r = run({"-l", "start_from_k"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(r.logged("[Error]")) << r.logText();
  EXPECT_TRUE(r.logged("no request came within 60 s")) << r.logText();
  EXPECT_TRUE(r.logged("Trace::Out result=0"));
  EXPECT_GE(took, std::chrono::seconds(60));
  EXPECT_LT(took, std::chrono::seconds(90));
  // The launched mutex went with it: the next start passes the double-launch check.
  const Run next = run({"--logtransmission"});
  EXPECT_TRUE(next.logged("unknown options.")) << next.logText();
}
