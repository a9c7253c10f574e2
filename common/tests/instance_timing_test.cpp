// The machine's timing file: read only when root's and closed to other writers, every key known and
// in its range; anything else is refused with one "[Error]" line and changes no program's values.
#include "common/InstanceTiming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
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

// The initializer runs before main, so the environment is registered by the time gtest starts the
// tests. gtest takes ownership of the pointer and deletes it, so nothing here may free it.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"timingtest"));

// Every value the product's.
bool nothingSet(const InstanceTiming& t) {
  // The expected values are written out rather than taken from a fresh InstanceTiming, so a
  // changed default fails here until this list is changed too. chrono compares across units, so
  // 46s equals a field holding 46000 ms.
  return t.deliveryWindow == 46s && t.readyPollInterval == 1s && t.stopWait == 45s && t.sendPause == 50ms &&
         t.announcementWait == 45s && t.handlingPause == 50ms && t.requestWait == 60s &&
         t.screenChangeDelay == 200ms && t.networkScreenDelay == 500ms;
}

TEST(InstanceTiming, WithoutTheFileNothingIsSetAndNothingIsLogged) {
  tessaband::test::MachineRoot machine;
  // The path lies under the temporary machine root, so the MachineRoot has to exist before path()
  // or load() is called.
  EXPECT_EQ(InstanceTiming::path(), machine.path() / "etc" / "timing.json");
  const auto mark = tessaband::test::LogCapture::mark();
  EXPECT_TRUE(nothingSet(InstanceTiming::load()));
  EXPECT_EQ(tessaband::test::LogCapture::since(mark), "");
}

TEST(InstanceTiming, EveryKeyOfTheHelpersFileIsRead) {
  // Only a file owned by root is accepted, and the one written here belongs to whoever runs the
  // test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tessaband::test::MachineRoot machine;
  // Each value differs from the program's own, so a key that load() skipped would show up below.
  // The four waits given in seconds also differ from one another, which would reveal two of them
  // being swapped.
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
  // The second load starts from the program's own values, not from the first load's result:
  // deliveryWindow is 46s again, not the 3s read before.
  const InstanceTiming one = InstanceTiming::load();
  EXPECT_EQ(one.stopWait, 2000ms);
  EXPECT_EQ(one.deliveryWindow, 46s);
}

// Each key takes both ends of its range and nothing past them: a window never 0 ms.
TEST(InstanceTiming, EveryKeyTakesItsRangeAndNothingPastIt) {
  const struct {
    // This must stay a reference: the lookup below compares addresses with e.key, and a copied key
    // would match no entry.
    const tessaband::TimingKey& key;
    std::int64_t least;
    std::int64_t most;
  } cases[] = {
      {key::kDeliveryWindow, 1, 3600000},   {key::kReadyPollInterval, 1, 3600000},
      {key::kStopWait, 1, 3600000},         {key::kSendPause, 0, 60000},
      {key::kAnnouncementWait, 1, 3600000}, {key::kHandlingPause, 0, 60000},
      {key::kRequestWait, 1, 3600000},      {key::kScreenChangeDelay, 0, 60000},
      {key::kNetworkScreenDelay, 0, 60000},
  };
  // A key added to the product without a row in this table fails here, so its range cannot go
  // untested.
  ASSERT_EQ(InstanceTiming::entries().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.name);
    const auto entry = std::find_if(InstanceTiming::entries().begin(), InstanceTiming::entries().end(),
                                    [&](const InstanceTiming::Entry& e) { return e.key == &c.key; });
    // This has to be an ASSERT, because the loops below dereference the entry.
    ASSERT_NE(entry, InstanceTiming::entries().end());
    // The start of an object with one key; the number and the closing brace are added below,
    // giving for example {"stop_wait_ms": 3600000}.
    const std::string name = "{\"" + std::string(c.key.name) + "\": ";
    for (const std::int64_t taken : {c.least, c.most}) {
      InstanceTiming t;
      std::string why;
      EXPECT_TRUE(InstanceTiming::parse(name + std::to_string(taken) + "}", t, why)) << why;
      // The entry holds a pointer to member, so this reads the very field that the key is meant to
      // set. The count equals the number in the text because the fields are in milliseconds.
      EXPECT_EQ((t.*(entry->value)).count(), taken);
    }
    // One step outside each end: a range of 1 to 3600000 is tried with 0 and 3600001, one of 0 to
    // 60000 with -1 and 60001.
    for (const std::int64_t refused : {c.least - 1, c.most + 1}) {
      InstanceTiming t;
      std::string why;
      EXPECT_FALSE(InstanceTiming::parse(name + std::to_string(refused) + "}", t, why)) << refused;
      EXPECT_NE(why.find("from " + std::to_string(c.least) + " to " + std::to_string(c.most)),
                std::string::npos)
          << why;
    }
  }
}

TEST(InstanceTiming, TextsThatAreRefused) {
  // The brackets are balanced and the key is known, so the nesting depth is what has to be
  // reported, not broken JSON.
  const std::string deep = "{\"stop_wait_ms\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  using namespace std::string_literals;
  const struct {
    // A std::string, since two of the texts contain a zero byte. As a C string they would end
    // there, leaving the valid object {"stop_wait_ms": 1000}; the s suffix keeps the whole length.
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
    // 7ms is neither the program's own 45s nor a value in any of the texts, so finding it
    // afterwards shows that parse neither stored a value nor reset the field.
    t.stopWait = 7ms;
    std::string why;
    EXPECT_FALSE(InstanceTiming::parse(c.text, t, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(t.stopWait, 7ms) << "a refused text changes nothing";
  }
  // An empty object is valid and sets nothing. The same object is then parsed into again, with two
  // keys at the top of their ranges.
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
    // Receives the path of a good file already in place and spoils it in one way, so that the
    // refusal can be put down to that change.
    std::function<void(const fs::path& file)> plant;
    const char* why;
  } cases[] = {
      {"a link to a good file",
       [](const fs::path& file) {
         // The good file stays beside the link, with its owner, mode and content unchanged, so
         // only the link itself can be the reason. The relative target resolves against the link's
         // own folder.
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
         // The helper takes the machine root, which is two levels above etc/timing.json.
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
    // A new root for each case, so that a link or folder planted by one case is not there for the
    // next.
    tessaband::test::MachineRoot machine;
    // The value is valid but not the program's own 45s, so a load that accepted the file despite
    // its flaw would make nothingSet fail.
    tessaband::test::writeTimingFile(machine.path(), {{key::kStopWait, 2s}});
    const fs::path file = InstanceTiming::path();
    c.plant(file);
    // Marked after the planting, so that only the lines logged by load() are counted.
    const auto mark = tessaband::test::LogCapture::mark();
    EXPECT_TRUE(nothingSet(InstanceTiming::load()));
    const std::string log = tessaband::test::LogCapture::since(mark);
    EXPECT_EQ(tessaband::test::countOf(log, "[Error]"), 1u) << log;
    // Path and reason must stand together in the line, as in "timing settings <path> is not owned
    // by root".
    EXPECT_NE(log.find("timing settings " + file.string() + " " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("the programs' own values hold."), std::string::npos) << log;
  }
}

}  // namespace
