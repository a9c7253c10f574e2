// A program's launch announcement to a service whose queue comes up seconds after the service
// manager has it RUNNING (a loaded machine's start): the announcement waits for the queue within
// its window and is answered; with the service stopped it fails at once, without that window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/scm.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

namespace scm = tessaband::platform::scm;
using namespace std::chrono_literals;
using tessaband::test::runProcess;

namespace {

const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"latequeue");
const std::string kCtl = std::string(TB_BINARY_DIR) + "/platform/platformctl";
const std::string kService = "MarvuKivalo";

class LateQueueE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string name = tessaband::test::uniquePluginName("latequeue");
    json = tessaband::test::writePluginJson(g_environment->machine->path(), name);
  }
  void TearDown() override {
    scm::ServiceStatusProcess st;
    if (scm::queryServiceStatus(kService, st) && st.processId > 0) {
      scm::controlService(kService, scm::kControlStop);
      scm::waitForState(kService, scm::State::Stopped, 20000);
    }
    runProcess({kCtl, "service", "delete", kService});
  }
  bool create(int delayMs) {
    return runProcess({kCtl, "service", "create", kService, "--binpath",
                       std::string(TB_TOOLS_DIR) + "/late_service " + std::to_string(delayMs)})
               .exitCode == 0;
  }

  std::filesystem::path json;
};

TEST_F(LateQueueE2E, AnAnnouncementReachesAQueueThatComesUpSecondsAfterRunning) {
  ASSERT_TRUE(create(4000));
  ASSERT_EQ(runProcess({kCtl, "service", "start", kService}).exitCode, 0);
  ASSERT_TRUE(scm::waitForState(kService, scm::State::Running, 20000));
  const std::string before = tessaband::test::LogCapture::text();
  auto framework = tessaband::test::makeTestFramework({"-l", "start_from_k"}, json, 45s);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(framework->run());
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 3s);  // the queue was not there for most of the service's delay
  EXPECT_LT(took, 45s);
  const std::string log = tessaband::test::LogCapture::text().substr(before.size());
  EXPECT_EQ(log.find("message dropped"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not send the announcement"), std::string::npos) << log;
  EXPECT_EQ(framework->launchProblem(), "");
  framework.reset();
}

TEST_F(LateQueueE2E, AnAnnouncementToAStoppedServiceFailsAtOnceAndSaysWhy) {
  ASSERT_TRUE(create(0));
  auto framework = tessaband::test::makeTestFramework({"-l", "start_from_k"}, json, 45s);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(framework->run());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_NE(framework->launchProblem().find("the service's queue took no message"), std::string::npos)
      << framework->launchProblem();
}

}  // namespace
