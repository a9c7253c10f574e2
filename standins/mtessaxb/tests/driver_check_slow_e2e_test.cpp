// A module that ends right after its Accept: the service answers the request it had in flight to
// that process, so the caller is released within seconds, long before the client's own 30-second
// watch would have found the module gone.
#include "standins/mtessaxb/tests/client_roles_fixture.h"

namespace {

using nlohmann::json;

class DriverCheckSlowE2E : public client_roles_test::ClientRolesTest {};

TEST_F(DriverCheckSlowE2E, ModuleEndingAfterItsAcceptReleasesTheCallerThroughTheServicesAnswer) {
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
  EXPECT_GE(released, 0);
  EXPECT_LE(released, 10000 + 6000);  // the service's grace for answers on their way, and slack
  // The client's own watch never came to its check.
  EXPECT_EQ(countOf(log, "Elapsed time(sec) = 30\n"), 0u);
}

}  // namespace
