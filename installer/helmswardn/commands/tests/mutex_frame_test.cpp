// The automatic-update mutex between the three framed commands: held by another process of the same
// account, or by a framed command of this process that is still running, it makes every framed
// command fail at once with "1008" and the mutex name; released, another process can take it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/helmswardn/commands/CommandFrames.h"
#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "platform/process.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace {

namespace fs = std::filesystem;
namespace hw = tessaband::helmswardn;
using hw::Repository;
using hw::error::ErrorDetails;
using tessaband::test::EngineDoubles;
using tessaband::test::FakeFramework;
using tessaband::test::narrow;

const std::string kName = narrow(hw::kAutoUpdatingMutexName);

fs::path mutexHolder() { return fs::path(TB_BINARY_DIR) / "platform" / "tools" / "mutex_holder"; }

// The exit code of "mutex_holder probe": 11 when the probe created and owned the mutex, 13 when it
// existed and could be owned at once, 12 when it is held elsewhere.
int probe() { return tessaband::test::runProcess({mutexHolder().string(), "probe", kName}).exitCode; }

class MutexFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaband::test::LogCapture::enable(L"mutexframetest");
    machine = std::make_unique<tessaband::test::MachineRoot>();
    model = doubles.createModel(new FakeFramework());
    ASSERT_TRUE(model);
    doubles.repository->setText(Repository::kAutoUpdateSetting, hw::kAutoUpdateSettingAuto);
    doubles.repository->setText(Repository::kUpdatableDriversNotificationSetting,
                                hw::kUpdatableDriversNotificationNotify);
    doubles.repository->setNumber(Repository::kExistUpdate, 1);
  }
  void TearDown() override {
    model.reset();
    machine.reset();
  }

  // The three framed commands, each made afresh.
  std::vector<std::pair<std::string, std::function<std::unique_ptr<hw::CommandIF>()>>> framed() {
    auto newer = tessaband::sorvo::SoftInfo::parseList(nlohmann::json::array(
        {{{"basic_soft_info",
           {{"software_id", narrow(tessaband::test::kDoublesSoftwareId)}, {"version", "9.0.0.0"}}}}}));
    return {
        {"handle",
         [this, newer] { return std::make_unique<hw::HandleAutoUpdateCheckCommand>(model, newer); }},
        {"resume", [this] { return std::make_unique<hw::ResumeAutoUpdateCommand>(model); }},
        {"driver check", [this] { return std::make_unique<hw::UpdatableDriverCheckCommand>(model); }},
    };
  }
  void expectRefused(hw::CommandIF& command) {
    const std::size_t mark = tessaband::test::LogCapture::mark();
    const std::size_t before = doubles.journal->changes().size();
    ErrorDetails details = ErrorDetails::noError();
    EXPECT_FALSE(command.execute(details));
    EXPECT_EQ(details.code().text(), L"1008");
    EXPECT_EQ(details.details(), hw::kAutoUpdatingMutexName);
    EXPECT_EQ(tessaband::test::countOf(tessaband::test::LogCapture::since(mark), "[Error]"), 1u);
    // The body never ran.
    EXPECT_EQ(doubles.journal->changes().size(), before);
  }

  std::unique_ptr<tessaband::test::MachineRoot> machine;
  EngineDoubles doubles;
  std::shared_ptr<hw::ModelAPI> model;
};

TEST_F(MutexFrameTest, AMutexHeldByAnotherProcessRefusesEveryFramedCommandAtOnce) {
  const fs::path ready = machine->path() / "holder.ready";
  std::error_code ec;
  const auto holder = tessaband::platform::startProcess(
      mutexHolder().string(), {mutexHolder().string(), "hold", kName, ready.string()}, {}, ec);
  ASSERT_TRUE(holder) << ec.message();
  ASSERT_TRUE(tessaband::test::waitForFile(ready.string()));
  for (const auto& [name, make] : framed()) {
    SCOPED_TRACE(name);
    expectRefused(*make());
  }
  tessaband::platform::terminateProcess(*holder);
  tessaband::platform::waitChild(*holder, true);
  EXPECT_EQ(probe(), 11);
}

TEST_F(MutexFrameTest, ARunningFramedCommandRefusesTheOthersAndReleasesTheMutexWhenItEnds) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  // The automatic update of the first command waits inside its installer download.
  doubles.updater->whileDownloading = [&] {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto commands = framed();
  auto first = std::async(std::launch::async, [&] {
    auto command = commands[0].second();
    ErrorDetails details = ErrorDetails::unspecifiedError();
    const bool result = command->execute(details);
    // Wakes the test also when the command never reached the download.
    std::lock_guard<std::mutex> lock(m);
    inside = true;
    cv.notify_all();
    return result;
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  ASSERT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "never reached the download";
  for (const auto& [name, make] : commands) {
    SCOPED_TRACE(name);
    expectRefused(*make());
  }
  EXPECT_EQ(probe(), 12);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(probe(), 11);
}

}  // namespace
