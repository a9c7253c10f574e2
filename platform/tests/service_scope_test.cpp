// The scope a service runs in on a systemd host: its name, description and systemd-run's command
// line, and the choice of the launcher.
#include "platform/service_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/boot_unit.h"
#include "testsupport/machine_root.h"

namespace scm = tessaband::platform::scm;

namespace {

TEST(ServiceScope, UnitNamesAreFreshAndValidForEveryFolderName) {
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
    const std::string unit = scm::scopeUnitName(c.folder);
    EXPECT_TRUE(std::regex_match(unit, std::regex("tessaband-" + c.kept + "-[0-9a-f]{12}\\.scope"))) << unit;
    // Unit names: at most 255 characters of ASCII letters, digits, ":", "-", "_", ".", "\".
    EXPECT_LE(unit.size(), 255u);
    EXPECT_TRUE(std::all_of(unit.begin(), unit.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) ||
             std::string(":-_.").find(ch) != std::string::npos;
    })) << unit;
    EXPECT_NE(scm::scopeUnitName(c.folder), unit);
  }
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
