// The service database keeps what its creator gave: service type, error control and any start
// type, and platformctl service qc shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/scm.h"
#include "testsupport/machine_root.h"

namespace {

namespace scm = tessaband::platform::scm;
namespace reg = tessaband::platform::registry;

// Stores service configurations and reads them back from three sides: the scm calls, the raw
// registry values and the text that platformctl prints. The tool runs as a child process and sees
// the same database as the test, so the MachineRoot must exist before the first scm call and
// outlive the last ctl call.
tessaband::test::ProcessResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(TB_BINARY_DIR) + "/platform/platformctl");
  return tessaband::test::runProcess(args);
}

TEST(ScmConfigTest, TypeErrorControlAndStartTypeReadBackAsStored) {
  tessaband::test::MachineRoot machine;
  scm::ServiceConfig config;
  config.binaryPath = "\"/opt/x/svc\" --flag";
  config.startType = scm::StartType::Auto;
  config.displayName = "Shown";
  config.description = "Text";
  config.serviceType = scm::kServiceWin32ShareProcess;
  // Both values differ from the defaults checked at the end (0x20 against 0x10, 0 against 1), so a
  // create that dropped either one would show.
  config.errorControl = 0;
  ASSERT_TRUE(scm::createService("cfgsvc", config));
  scm::ServiceConfig read;
  ASSERT_TRUE(scm::queryServiceConfig("cfgsvc", read));
  EXPECT_EQ(read.serviceType, scm::kServiceWin32ShareProcess);
  EXPECT_EQ(read.errorControl, 0u);
  EXPECT_EQ(read.startType, scm::StartType::Auto);
  EXPECT_EQ(ctl({"service", "qc", "cfgsvc"}).output,
            "SERVICE_NAME: cfgsvc\nTYPE: 0x20\nSTART_TYPE: 2 AUTO_START\nERROR_CONTROL: 0\n"
            "BINARY_PATH_NAME: \"/opt/x/svc\" --flag\nDISPLAY_NAME: Shown\nDESCRIPTION: Text\n");

  // Only the fields set here may change; the display name checked below stands for those left
  // unset.
  scm::ServiceConfigChange change;
  change.serviceType = scm::kServiceWin32OwnProcess;
  change.errorControl = 3;
  ASSERT_TRUE(scm::changeServiceConfig("cfgsvc", change));
  ASSERT_TRUE(scm::queryServiceConfig("cfgsvc", read));
  EXPECT_EQ(read.serviceType, scm::kServiceWin32OwnProcess);
  EXPECT_EQ(read.errorControl, 3u);
  EXPECT_EQ(read.displayName, "Shown");

  // Any stored start type reads back as it is.
  const std::string key = "SYSTEM\\CurrentControlSet\\services\\cfgsvc";
  // Written straight to the registry, so values without a name get in too. The order matters: 9
  // comes last and is still stored when qc is checked below.
  for (std::uint32_t start : {0u, 1u, 3u, 4u, 9u}) {
    ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, key, "Start", start), reg::Status::Ok);
    ASSERT_TRUE(scm::queryServiceConfig("cfgsvc", read));
    EXPECT_EQ(static_cast<std::uint32_t>(read.startType), start);
  }
  EXPECT_THAT(ctl({"service", "qc", "cfgsvc"}).output, ::testing::HasSubstr("START_TYPE: 9 UNKNOWN\n"));
  EXPECT_NE(ctl({"service", "qc", "nosuch"}).exitCode, 0);

  // A service made without these values gets the defaults: own process, normal error control.
  scm::ServiceConfig plain;
  plain.binaryPath = "/opt/x/svc";
  ASSERT_TRUE(scm::createService("plainsvc", plain));
  // Read from the registry, because a default filled in only by the query would not prove that it
  // was stored.
  EXPECT_EQ(reg::getDword(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\services\\plainsvc", "Type"),
            0x10u);
  EXPECT_EQ(
      reg::getDword(reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\services\\plainsvc", "ErrorControl"),
      1u);
}

}  // namespace
