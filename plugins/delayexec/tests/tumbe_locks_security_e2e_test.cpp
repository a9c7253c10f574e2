// Root's real programs against an ordinary account that holds open and locks every file of the
// machine root it can reach (and looks again every millisecond): the service starts, root's
// mtessdly is started on demand and answers (its log settings read under their guard, its log
// written, its single-instance object made and given up), again after a stop, and root writes
// HKLM, each within the time it takes without the account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "messaging/MessageError.h"
#include "plugins/delayexec/client/tumbe_defs.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/intruder.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svc_test::Answer;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each step's limit, far above its time on a loaded machine (about a second) and far below the
// holds an account could make before (root's programs waited for as long as the account held on).
constexpr double kStepLimitSeconds = 15.0;

class TumbeLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    intruder = std::make_unique<tessaband::test::Intruder>("tbtest_intr");
    product.stage(tessaband::test::Product::mtessdly);
  }
  void TearDown() override {
    if (locker > 0) tessaband::test::Intruder::stop(locker);
    h.stopService();
  }

  // A request that root's mtessdly answers itself: the execution of a launch nobody registered.
  Answer askMtessdly() {
    return h.call(
        MessageActor(tessaband::tumbe::kPluginName, L""), Message::METHOD_POST,
        tessaband::tumbe::resource::execution,
        [](Message& m) { m.setStringData(tessaband::tumbe::key::request_id, L"nobody-registered-this"); },
        60000);
  }
  std::size_t mtessdlyLogSize() const {
    std::size_t size = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.dataFolder() / "mtessdly", ec))
      if (e.path().extension() == ".log") size += static_cast<std::size_t>(fs::file_size(e.path(), ec));
    return size;
  }

  std::string mtessdlyLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.dataFolder() / "mtessdly", ec)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Two runs of the service, each with a start of root's mtessdly on demand (a new process each
  // time, its single-instance object made anew), and an HKLM write, each timed.
  struct Times {
    double serviceStart[2] = {0, 0}, answer[2] = {0, 0}, registryWrite = 0;
  };
  void round(Times& t, int n) {
    for (int run = 0; run < 2; ++run) {
      Clock::time_point begin = Clock::now();
      ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"})) << h.query();
      t.serviceStart[run] = secondsSince(begin);
      ASSERT_TRUE(h.connectDriver());
      const std::size_t logBefore = mtessdlyLogs().size();
      begin = Clock::now();
      Answer a = askMtessdly();
      t.answer[run] = secondsSince(begin);
      ASSERT_TRUE(a.done) << "no answer";
      ASSERT_TRUE(a.error);
      // mtessdly's own answer, not the service's for a plug-in that never came up.
      EXPECT_EQ(a.error->getDomain(), MessageError::makeDomain(L"mtessdly"));
      EXPECT_EQ(a.error->getCode(), tessaband::tumbe::error::reserve_launching_process);
      EXPECT_GT(mtessdlyLogs().size(), logBefore) << "root's mtessdly wrote its log";
      if (run == 0) {
        begin = Clock::now();
        auto r = h.ctl(
            {"registry", "set", "HKLM\\SOFTWARE\\Probe", "v", "--type", "REG_DWORD", std::to_string(n)});
        t.registryWrite = secondsSince(begin);
        EXPECT_EQ(r.exitCode, 0) << r.output;
      }
      ASSERT_TRUE(h.stopService());
    }
  }

  svc_test::Harness h;
  tessaband::test::ProductMachine product{h};
  std::unique_ptr<tessaband::test::Intruder> intruder;
  pid_t locker = -1;
};

TEST_F(TumbeLocks, RootsProgramsStartAndWriteWhileAnAccountHoldsEveryLockItCan) {
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"})) << h.query();
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(product.install(tessaband::test::Product::mtessdly).ok);
  ASSERT_TRUE(h.stopService());

  // Without the account, so that every file of a round is there to be locked.
  Times quiet;
  ASSERT_NO_FATAL_FAILURE(round(quiet, 1));

  const fs::path spot = h.root() / "spot";
  fs::create_directories(spot);
  ASSERT_EQ(::chown(spot.c_str(), intruder->user().uid, static_cast<gid_t>(-1)), 0);
  const std::string ready = (spot / "ready").string();
  locker = intruder->start({"lock-all", h.root().string(), ready});
  ASSERT_TRUE(tessaband::test::waitForFile(ready, 20s));

  Times held;
  ASSERT_NO_FATAL_FAILURE(round(held, 2));
  std::cout << "without / with the account holding every lock (s): service starts " << quiet.serviceStart[0]
            << ", " << quiet.serviceStart[1] << " / " << held.serviceStart[0] << ", " << held.serviceStart[1]
            << "; mtessdly's answers " << quiet.answer[0] << ", " << quiet.answer[1] << " / "
            << held.answer[0] << ", " << held.answer[1] << "; HKLM write " << quiet.registryWrite << " / "
            << held.registryWrite << std::endl;
  for (double seconds :
       {held.serviceStart[0], held.serviceStart[1], held.answer[0], held.answer[1], held.registryWrite})
    EXPECT_LT(seconds, kStepLimitSeconds);
  // The account is still there and holding on: nothing above waited for it to let go.
  EXPECT_EQ(::kill(locker, 0), 0);
  EXPECT_EQ(mtessdlyLogs().find("Duplicated Error"), std::string::npos);
}

}  // namespace
