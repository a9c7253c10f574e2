// The registry store held busy by another root writer (a write transaction left open), against the
// real service: a request that writes to it ends within the store's bound with 5000 and an
// "[Error]" line, never waits on, and the same request is served once the store is free again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

using namespace svc_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The store gives up on a busy database after 10 s (each attempt waiting at most 2 s more); the
// request's answer then travels back through two queues.
constexpr double kBoundSeconds = 20.0;

class ServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    h.stagePlugin("tbclient");
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(h.install("tbclient").ok);
    // Root's instance runs before the store is held: only the reservation writes.
    ASSERT_TRUE(h.call(
                     MessageActor(L"tbclient", L"root"), Message::METHOD_GET, L"/echo/",
                     [](Message& m) { m.setIntegerData(L"process_id", 0); }, 60000)
                    .ok);
  }
  void TearDown() override {
    endWriter();
    h.stopService();
  }

  // Root's instance of the client asks the service to reserve its autorun: a store write.
  Answer reserve() {
    return h.call(
        MessageActor(L"tbclient", L"root"), Message::METHOD_POST, L"/ask/",
        [](Message& m) {
          m.setIntegerData(L"process_id", 0);
          m.setIntegerData(L"method", static_cast<std::int64_t>(Message::METHOD_POST));
          m.setStringData(L"resource", L"/system/plugin/process/reservation/");
        },
        60000);
  }

  void startWriter(int seconds) {
    const std::string ready = (h.root() / "store_held").string();
    const std::string tool = std::string(TB_BINARY_DIR) + "/platform/tools/registry_writer";
    std::error_code ec;
    auto pid = tessaband::platform::startProcess(tool, {tool, "hold", ready, std::to_string(seconds)},
                                                 tessaband::platform::StartOptions(), ec);
    ASSERT_TRUE(pid) << ec.message();
    writer = *pid;
    ASSERT_TRUE(tessaband::test::waitForFile(ready, 20s)) << "the writer did not take the store";
  }
  void endWriter() {
    if (writer <= 0) return;
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    writer = -1;
  }

  Harness h;
  pid_t writer = -1;
};

TEST_F(ServiceStore, ARequestThatWritesToABusyStoreEndsWith5000WithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(startWriter(120));
  const Clock::time_point begin = Clock::now();
  Answer busy = reserve();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_TRUE(busy.done) << "no answer";
  ASSERT_FALSE(busy.ok);
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->getCode(), 5000) << StringUtl::toUtf8(busy.error->getDetails());
  EXPECT_LT(seconds, kBoundSeconds);
  const std::string log = h.serviceLog();
  EXPECT_NE(log.find("cannot be written to the registry"), std::string::npos) << log;
  EXPECT_NE(log.find("[Error]"), std::string::npos);
  EXPECT_EQ(::kill(writer, 0), 0) << "the store was held all along";

  endWriter();
  Answer free = reserve();
  EXPECT_TRUE(free.ok) << (free.error ? StringUtl::toUtf8(free.error->getDetails()) : "no answer");
}

}  // namespace
