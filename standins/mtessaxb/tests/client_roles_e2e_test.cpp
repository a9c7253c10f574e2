// The log-transmission and driver-check clients against the stand-in's roles "mtesslog" and
// "mtessaxa", through the service, one table of the answers the clients meet.
#include "standins/mtessaxb/tests/client_roles_fixture.h"

namespace {

using nlohmann::json;
using tessaband::standin::journalOf;

// A scenario key is the method, a space and the resource with a slash at each end. The journal
// lookups further down spell the same resources without the method, so a renamed resource has to
// change in both places.
constexpr const char kDriverCheckKey[] = "POST /notify_updatable_driver_check/result/";
constexpr const char kParticipateKey[] = "POST /log_transmission_participate/";

class ClientRolesE2E : public client_roles_test::ClientRolesTest {};

// One client run covers both tables. The cases are passed as all checks and then all sends, and
// the client writes one line per case, so line i belongs to checks[i] for i below 4 and to sends[i
// - 4] after that.
TEST_F(ClientRolesE2E, ClientsAnswerAsTheModuleAndThePluginAnswered) {
  struct DriverCheckRow {
    const char* name;
    json answer;  // the module's scripted answer
    bool result;
    bool exist;  // the outputs after the call; before it: false and 7
    // Stays at the 7 passed in unless the answer carries key_processid, as the fourth check shows:
    // it sets only the driver flag, giving true and 7.
    std::uint32_t processId;
    // Lower bound of the elapsed time; the upper bound is this plus 20000, so the delayed row must
    // end between 5000 and 25000 ms, still under the client's 30-second watch.
    int minMs;
  };
  const DriverCheckRow checks[] = {
      {"Complete with both keys", json::parse(R"({"accept_pid": "own", "complete": {"values":
                       {"key_exist_updatable_driver": true, "key_processid": 31337}}})"),
       true, true, 31337, 0},
      {"Complete without data", json::parse(R"({"accept_pid": "own", "complete": {}})"), true, false, 7, 0},
      {"Error", json::parse(R"({"accept_pid": "own", "error": {"code": 500, "details": "check failed"}})"),
       false, false, 7, 0},
      {"Complete 5 s after the Accept",
       json::parse(R"({"accept_pid": "own", "wait_ms": 5000, "complete": {"values":
                       {"key_exist_updatable_driver": true}}})"),
       true, true, 7, 5000},
  };
  struct LogTransmissionRow {
    const char* clientCase;
    json answer;  // the plug-in's scripted answer, null: its default
    bool result;
  };
  // Only the participate rows may carry a scripted answer. An answer on an installtype row would
  // not reach the scenario, because the loop that collects the answers skips those rows.
  const LogTransmissionRow sends[] = {
      {"participate,true", nullptr, true},
      {"participate,false", nullptr, true},
      {"installtype,0", nullptr, true},
      {"installtype,1", nullptr, true},
      {"installtype,2", nullptr, true},
      {"participate,true", json::parse(R"({"error": {"code": 500, "kind": "k", "code_text": "500"}})"),
       false},
  };

  // The answers go out in request order, so this list must keep the order of the table.
  json driverAnswers = json::array();
  for (const auto& row : checks) driverAnswers.push_back(row.answer);
  driverCheckScenario().answers(kDriverCheckKey, driverAnswers).write();
  // Rows 0, 1 and 5 end up here as default, default, error. The explicit default entries hold the
  // first two places; without them the error would meet the first consent instead of the third.
  json participateAnswers = json::array();
  for (const auto& row : sends)
    if (std::string(row.clientCase).rfind("participate", 0) == 0)
      participateAnswers.push_back(row.answer.is_null() ? json{{"default", true}} : row.answer);
  logTransmissionScenario().answers(kParticipateKey, participateAnswers).write();

  std::vector<std::string> args;
  // The four command lines are identical, so differing results can come only from the scripted
  // answers.
  for (std::size_t i = 0; i < std::size(checks); ++i)
    args.insert(args.end(), {"--case", "drivercheck,mtessaxa,false,7"});
  for (const auto& row : sends) args.insert(args.end(), {"--case", row.clientCase});
  std::string log;
  const auto lines = runClient(args, &log);
  // Fatal, because the loops below index the lines by the sizes of the two tables.
  ASSERT_EQ(lines.size(), std::size(checks) + std::size(sends));

  for (std::size_t i = 0; i < std::size(checks); ++i) {
    const auto& row = checks[i];
    const auto& line = lines[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(line["result"], row.result);
    EXPECT_EQ(line["exist_updatable_driver"], row.exist);
    EXPECT_EQ(line["processid"], row.processId);
    EXPECT_GE(line["elapsed_ms"].get<int>(), row.minMs);
    EXPECT_LT(line["elapsed_ms"].get<int>(), row.minMs + 20000);
  }
  for (std::size_t i = 0; i < std::size(sends); ++i) {
    SCOPED_TRACE(sends[i].clientCase);
    EXPECT_EQ(lines[std::size(checks) + i]["result"], sends[i].result);
  }

  // The wire: the normalised resources, the bool false, the install types as integers.
  const auto checked = journalOf(driverCheckJournal(), "POST", "/notify_updatable_driver_check/result/");
  ASSERT_EQ(checked.size(), std::size(checks));
  // The false is the third field of the drivercheck case, sent as a typed bool.
  for (const auto& sent : checked)
    EXPECT_EQ(sent["data"]["key_exist_updatable_driver"], json({{"type", "bool"}, {"value", false}}));
  const auto journal = logTransmissionJournal();
  const auto consents = journalOf(journal, "POST", "/log_transmission_participate/");
  // Rows 0, 1 and 5 send a consent. The refused third one is still journalled, as the journal
  // records requests and not their success.
  ASSERT_EQ(consents.size(), 3u);
  EXPECT_EQ(consents[0]["data"]["log_transmission_participate"], json({{"type", "bool"}, {"value", true}}));
  EXPECT_EQ(consents[1]["data"]["log_transmission_participate"], json({{"type", "bool"}, {"value", false}}));
  const auto types = journalOf(journal, "POST", "/resource_log_transmission_tessaband_install_type/");
  ASSERT_EQ(types.size(), 3u);
  // The installtype rows stand in the order 0, 1, 2, so the index is also the value expected on
  // the wire.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(types[i]["data"]["tessaband_install_type"], json({{"type", "integer"}, {"value", i}}));

  // No check of the module's process: every answer came within the first period.
  EXPECT_EQ(countOf(log, "target_plugin_namemtessaxa\n"), std::size(checks));
  EXPECT_EQ(countOf(log, "existGaskoProcess"), 0u);
  // Three of the four checks complete; the scripted error is the one that does not. The
  // participate error is counted below in the same way.
  EXPECT_EQ(
      countOf(log, "Trace::Out Send: POST/resource_notify_updatable_driver_check_result @onCompleted\n"), 3u);
  EXPECT_EQ(countOf(log, "Trace::Out Send: POST/resource_log_transmission_participate_request @onError\n"),
            1u);
}

}  // namespace
