// The scope a service runs in on a systemd host: its name, description and systemd-run's command
// line, and the choice of the launcher.
#include "platform/service_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/boot_unit.h"
#include "testsupport/machine_root.h"

namespace scm = tessaband::platform::scm;

namespace {

// systemd's units, as a lookup sees them: the names it has, and whether it answers at all.
struct Units {
  std::set<std::string> existing;
  bool answers = true;
  std::vector<std::string> asked;
  scm::UnitLookup lookup() {
    return [this](const std::string& unit) -> std::optional<bool> {
      asked.push_back(unit);
      if (!answers) return std::nullopt;
      return existing.count(unit) != 0;
    };
  }
};

bool isUnitName(const std::string& unit) {
  // Unit names: at most 255 characters of ASCII letters, digits, ":", "-", "_", ".", "\".
  return unit.size() <= 255 && std::all_of(unit.begin(), unit.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) ||
                  std::string(":-_.").find(ch) != std::string::npos;
         });
}

// The scope is named after the service while systemd has no unit of that name, whatever the folder
// name holds.
TEST(ServiceScope, UnitNamesAreTheServicesOwnAndValidForEveryFolderName) {
  struct Case {
    std::string folder;
    std::string kept;  // what the name holds of it
  } cases[] = {
      {"marvukivalo", "marvukivalo"},
      {"h0123456789abcdef", "h0123456789abcdef"},
      {"a.b-c_d", "a.b-c_d"},
      {"sp ace/\\\xc3\xbc$%", "sp_ace______"},
      {std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Units units;
    const std::string unit = scm::scopeUnitName(c.folder, units.lookup());
    EXPECT_EQ(unit, "tessaband-" + c.kept + ".scope");
    EXPECT_TRUE(isUnitName(unit)) << unit;
    EXPECT_EQ(units.asked, std::vector<std::string>{unit});
    // Without a lookup, or one that cannot say, each start takes a fresh name.
    const std::string fresh = scm::scopeUnitName(c.folder, scm::UnitLookup());
    EXPECT_TRUE(std::regex_match(fresh, std::regex("tessaband-" + c.kept + "-[0-9a-f]{12}\\.scope")))
        << fresh;
    EXPECT_TRUE(isUnitName(fresh)) << fresh;
    EXPECT_NE(scm::scopeUnitName(c.folder, scm::UnitLookup()), fresh);
    units.answers = false;
    EXPECT_TRUE(std::regex_match(scm::scopeUnitName(c.folder, units.lookup()),
                                 std::regex("tessaband-" + c.kept + "-[0-9a-f]{12}\\.scope")));
  }
}

// A scope of an earlier start that is still there: the start waits for it to go, and takes the
// next free name when it stays.
TEST(ServiceScope, AnEarlierScopeThatStaysGivesTheNextFreeName) {
  const std::string base = "tessaband-marvukivalo";
  Units units;
  units.existing = {base + ".scope"};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(scm::scopeUnitName("marvukivalo", units.lookup(), std::chrono::milliseconds(500)),
            base + "-2.scope");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500)) << "it waited first";
  units.existing.insert(base + "-2.scope");
  EXPECT_EQ(scm::scopeUnitName("marvukivalo", units.lookup(), std::chrono::milliseconds(0)),
            base + "-3.scope");
  for (int n = 3; n <= 9; ++n) units.existing.insert(base + "-" + std::to_string(n) + ".scope");
  EXPECT_TRUE(
      std::regex_match(scm::scopeUnitName("marvukivalo", units.lookup(), std::chrono::milliseconds(0)),
                       std::regex(base + "-[0-9a-f]{12}\\.scope")));

  // One that goes within the wait leaves the name to the new start.
  int looks = 0;
  const scm::UnitLookup goes = [&looks](const std::string&) -> std::optional<bool> { return ++looks < 3; };
  EXPECT_EQ(scm::scopeUnitName("marvukivalo", goes, std::chrono::seconds(10)), base + ".scope");
  EXPECT_EQ(looks, 3);
}

TEST(ServiceScope, DescriptionCarriesTheNameOnlyWhenItIsPrintableText) {
  struct Case {
    std::string name;
    std::string description;
  } cases[] = {
      {"MarvuKivalo", "Tessaband service MarvuKivalo"},
      {"Dienst f\xc3\xbcr alle", "Tessaband service Dienst f\xc3\xbcr alle"},
      {"bad\xff\xfe", "Tessaband service folder"},  // no UTF-8: D-Bus would refuse it
      {"del\x7f", "Tessaband service folder"},      // a control character
      {"c1\xc2\x85", "Tessaband service folder"},   // a C1 control (NEL)
  };
  for (const Case& c : cases) EXPECT_EQ(scm::scopeDescription(c.name, "folder"), c.description) << c.name;
}

// The command's words reach the program as they are, after systemd-run's own options: none of them
// is read as an option of systemd-run, whatever it looks like.
TEST(ServiceScope, CommandRunsTheProgramInPlaceInAScopeStoppedAfterTheBootUnit) {
  const std::vector<std::string> command{
      "/opt/t b/service/mtesskrn", "--unit=other.scope", "--", "-p", "two words", ""};
  const std::vector<std::string> argv = scm::scopeCommand(
      "/usr/bin/systemd-run", "tessaband-x-0123456789ab.scope", "Tessaband service X", command);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.front(), "/usr/bin/systemd-run");
  const auto end = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(end, argv.end());
  EXPECT_EQ(std::vector<std::string>(end + 1, argv.end()), command);
  const std::vector<std::string> options(argv.begin() + 1, end);
  for (const std::string& wanted : {std::string("--scope"), std::string("--quiet"), std::string("--collect"),
                                    std::string("--unit=tessaband-x-0123456789ab.scope"),
                                    std::string("--description=Tessaband service X"),
                                    std::string("--property=Before=") + scm::kBootUnitName})
    EXPECT_NE(std::find(options.begin(), options.end(), wanted), options.end()) << wanted;
}

// A machine made for a test never starts its services through the host's systemd, even when its
// own system folders say that systemd is the init.
TEST(ServiceScope, MachinesOtherThanTheDefaultStartServicesDirectly) {
  tessaband::test::MachineRoot root;
  std::filesystem::create_directories(root.path() / "run/systemd/system");
  EXPECT_TRUE(scm::machineServiceLauncher().systemdRun.empty());
}

}  // namespace
