// What a started launch writes to the log: a program of its own, so that file logging is on from
// its first line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "plugins/delayexec/tumbe.h"
#include "testsupport/log_capture.h"

namespace tumbe = tessaband::tumbe;

namespace {

class EndedToken : public tumbe::UserToken {
 public:
  std::wstring userName() const override { return L"alice"; }
  bool isElevated() const override { return false; }
};

// An awaited process that has ended, and a start that always succeeds with process id 4321.
class StartingControl : public tumbe::ProcessControl {
 public:
  std::unique_ptr<tumbe::UserToken> openProcessToken(std::uint32_t) override {
    return std::make_unique<EndedToken>();
  }
  bool isProcessRunning(const tumbe::UserToken&) override { return false; }
  bool hasEnded(std::uint32_t) override { return false; }
  bool isAllowedProgram(const std::wstring&, std::string&) override { return true; }
  bool createProcessAsUser(const std::wstring&, const std::wstring&, const tumbe::UserToken&,
                           std::uint32_t& processId, std::string&) override {
    processId = 4321;
    return true;
  }
};

TEST(TumbeLogTest, StartedLaunchLogsItsPathAloneAndTheProcessIdOnALineOfItsOwn) {
  tessaband::test::LogCapture::enable(L"tumbelog");

  auto request = tumbe::DelayProcessExecutionRequest::create(L"/opt/x/setup", L"-q", 77,
                                                             std::make_shared<StartingControl>());
  ASSERT_TRUE(request);
  bool retry = true;
  ASSERT_TRUE(request->execute(retry));
  EXPECT_FALSE(retry);
  const std::string text = tessaband::test::LogCapture::text();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(\[Info\][^\n]*DelayProcessExecutionRequest::execute\(\)[^\n]*\]process created, path=/opt/x/setup\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\]processid=4321\n)"))) << text;
}

}  // namespace
