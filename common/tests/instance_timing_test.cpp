// The machine's timing file: read only when root's and closed to other writers, every key known and
// in its range; anything else is refused with one "[Error]" line and changes no program's values.
#include "common/InstanceTiming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/test_users.h"
#include "testsupport/timing_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaband::InstanceTiming;
namespace key = tessaband::timing_key;

namespace {

const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"timingtest"));

bool nothingSet(const InstanceTiming& t) {
  return !t.deliveryWindow && !t.readyPollInterval && !t.stopWait && !t.sendPause && !t.announcementWait &&
         !t.handlingPause && !t.requestWait && !t.screenChangeDelay && !t.networkScreenDelay;
}

TEST(InstanceTiming, WithoutTheFileNothingIsSetAndNothingIsLogged) {
  tessaband::test::MachineRoot machine;
  EXPECT_EQ(InstanceTiming::path(), machine.path() / "etc" / "timing.json");
  const auto mark = tessaband::test::LogCapture::mark();
  EXPECT_TRUE(nothingSet(InstanceTiming::load()));
  EXPECT_EQ(tessaband::test::LogCapture::since(mark), "");
}

TEST(InstanceTiming, EveryKeyOfTheHelpersFileIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  tessaband::test::writeTimingFile(machine.path(), {{key::kDeliveryWindow, 3s},
                                                    {key::kReadyPollInterval, 100ms},
                                                    {key::kStopWait, 4s},
                                                    {key::kSendPause, 0ms},
                                                    {key::kAnnouncementWait, 5s},
                                                    {key::kHandlingPause, 0ms},
                                                    {key::kRequestWait, 6s},
                                                    {key::kScreenChangeDelay, 0ms},
                                                    {key::kNetworkScreenDelay, 1ms}});
  const auto mark = tessaband::test::LogCapture::mark();
  const InstanceTiming t = InstanceTiming::load();
  EXPECT_EQ(t.deliveryWindow, 3000ms);
  EXPECT_EQ(t.readyPollInterval, 100ms);
  EXPECT_EQ(t.stopWait, 4000ms);
  EXPECT_EQ(t.sendPause, 0ms);
  EXPECT_EQ(t.announcementWait, 5000ms);
  EXPECT_EQ(t.handlingPause, 0ms);
  EXPECT_EQ(t.requestWait, 6000ms);
  EXPECT_EQ(t.screenChangeDelay, 0ms);
  EXPECT_EQ(t.networkScreenDelay, 1ms);
  EXPECT_EQ(tessaband::test::LogCapture::since(mark), "");
  // A key not given keeps the program's own.
  tessaband::test::writeTimingFile(machine.path(), {{key::kStopWait, 2s}});
  const InstanceTiming one = InstanceTiming::load();
  EXPECT_EQ(one.stopWait, 2000ms);
  EXPECT_FALSE(one.deliveryWindow);
}

TEST(InstanceTiming, TextsThatAreRefused) {
  const std::string deep = "{\"stop_wait_ms\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "is not a JSON object"},
      {"{\"stop_wait_ms\": 1000}\0{\"stop_wait_ms\": ["s, "is not a JSON object"},
      {"{\"stop_wait_ms\": 1000}\0"s, "is not a JSON object"},
      {"[1000]", "is not a JSON object"},
      {"{\"stop_wait_ms\": 1000", "is not a JSON object"},
      {"{\"stop_wait\": 1000}", "has the unknown key \"stop_wait\""},
      {"{\"stop_wait_ms\": 0}", "gives \"stop_wait_ms\" no whole number of milliseconds from 1 to 3600000"},
      {"{\"stop_wait_ms\": 3600001}", "from 1 to 3600000"},
      {"{\"stop_wait_ms\": 18446744073709551615}", "from 1 to 3600000"},
      {"{\"stop_wait_ms\": 1.5}", "from 1 to 3600000"},
      {"{\"stop_wait_ms\": \"1000\"}", "from 1 to 3600000"},
      {"{\"stop_wait_ms\": null}", "from 1 to 3600000"},
      {"{\"send_pause_ms\": -1}", "gives \"send_pause_ms\" no whole number of milliseconds from 0 to 60000"},
      {"{\"send_pause_ms\": 60001}", "from 0 to 60000"},
      {"{\"send_pause_ms\": 0, \"handling_pause_ms\": true}", "\"handling_pause_ms\""},
      {deep, "is nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    InstanceTiming t;
    t.stopWait = 7ms;
    std::string why;
    EXPECT_FALSE(InstanceTiming::parse(c.text, t, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(t.stopWait, 7ms) << "a refused text changes nothing";
  }
  InstanceTiming t;
  std::string why;
  EXPECT_TRUE(InstanceTiming::parse("{}", t, why));
  EXPECT_TRUE(nothingSet(t));
  EXPECT_TRUE(InstanceTiming::parse("{\"send_pause_ms\": 60000, \"stop_wait_ms\": 3600000}", t, why));
  EXPECT_EQ(t.sendPause, 60000ms);
}

// What is refused in place of the file: each leaves every value the program's own and says why in
// one "[Error]" line that names the file.
TEST(InstanceTiming, FilesThatAreRefused) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const auto other = tessaband::test::ensureTestUser("tbplat_user");
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    const char* why;
  } cases[] = {
      {"a link to a good file",
       [](const fs::path& file) {
         fs::rename(file, file.parent_path() / "good.json");
         fs::create_symlink("good.json", file);
       },
       "is a symbolic link"},
      {"another owner", [&](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), other.uid, 0), 0); },
       "is not owned by root"},
      {"writable by the group",
       [](const fs::path& file) { fs::permissions(file, static_cast<fs::perms>(0664)); },
       "is writable by group or others"},
      {"writable by others",
       [](const fs::path& file) { fs::permissions(file, static_cast<fs::perms>(0646)); },
       "is writable by group or others"},
      {"a folder",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       "is not a regular file"},
      {"bad JSON",
       [](const fs::path& file) {
         tessaband::test::writeTimingFileText(file.parent_path().parent_path(), "{");
       },
       "is not a JSON object"},
      {"a value out of its range",
       [](const fs::path& file) {
         tessaband::test::writeTimingFileText(file.parent_path().parent_path(), "{\"stop_wait_ms\": -5}");
       },
       "gives \"stop_wait_ms\" no whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaband::test::MachineRoot machine;
    tessaband::test::writeTimingFile(machine.path(), {{key::kStopWait, 2s}});
    const fs::path file = InstanceTiming::path();
    c.plant(file);
    const auto mark = tessaband::test::LogCapture::mark();
    EXPECT_TRUE(nothingSet(InstanceTiming::load()));
    const std::string log = tessaband::test::LogCapture::since(mark);
    EXPECT_EQ(tessaband::test::countOf(log, "[Error]"), 1u) << log;
    EXPECT_NE(log.find("timing settings " + file.string() + " " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("the programs' own values hold."), std::string::npos) << log;
  }
}

}  // namespace
