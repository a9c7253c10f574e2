// The driver-check client's real watch period: a module that ends right after its Accept releases
// the caller at the first check, 30 seconds after the Accept.
#include "standins/mtessaxb/tests/client_roles_fixture.h"

namespace {

using nlohmann::json;

class DriverCheckSlowE2E : public client_roles_test::ClientRolesTest {};

TEST_F(DriverCheckSlowE2E, ModuleEndingAfterItsAcceptReleasesTheCallerAtTheFirstCheck) {
  driverCheckScenario()
      .answers("POST /notify_updatable_driver_check/result/",
               json::parse(R"([{"accept_pid": "own", "die": true}])"))
      .write();
  std::string log;
  const auto lines = runClient({"--case", "drivercheck,mtessaxa,true,7"}, &log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], false);
  EXPECT_EQ(lines[0]["exist_updatable_driver"], true);
  EXPECT_EQ(lines[0]["processid"], 7);

  std::int64_t died = 0;
  for (const auto& entry : driverCheckJournal())
    if (entry.contains("died")) died = entry["died"].get<std::int64_t>();
  ASSERT_GT(died, 0) << "the module did not end";
  const std::int64_t released = lines[0]["returned_ms"].get<std::int64_t>() - died;
  EXPECT_GE(released, 29000);
  EXPECT_LE(released, 31000 + 6000);  // slack for a loaded machine

  // One line per second of the one period, then the one check.
  for (int second = 0; second <= 30; ++second)
    EXPECT_EQ(countOf(log, "Elapsed time(sec) = " + std::to_string(second) + "\n"), 1u) << second;
  EXPECT_EQ(countOf(log, "Elapsed time(sec) = 31\n"), 0u);
  EXPECT_NE(log.find("existGaskoProcess"), std::string::npos);
  EXPECT_NE(log.find("has ended without an answer"), std::string::npos);
}

}  // namespace
