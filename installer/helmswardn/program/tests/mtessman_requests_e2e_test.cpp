// The requests mtessman serves, sent by the clients' test tool as a test administrator: the service
// starts "mtessman -l start_from_k" for the requester, the instance serves the request and ends.
#include <gtest/gtest.h>

#include <fstream>

#include "installer/helmswardn/helpers/SoftwareId.h"
#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "messaging/MessageQueue.h"

using namespace mtessman_test;

namespace {

class MtessmanRequestsTest : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped()) return;
    admin = tessaband::test::ensureTestUser("tbman_admin");
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
    client = tessaband::test::stageSorvoClient(h.opt());
    ASSERT_FALSE(client.empty());
    ASSERT_EQ(run({"--install"}).exitCode, 0);
    ASSERT_TRUE(noProgramRuns());
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(admin.name)));
    output = h.root() / "out";
    fs::create_directories(output);
    fs::permissions(output, fs::perms(0777));
    std::wstring id;
    ASSERT_TRUE(tessaband::SoftwareId::get(L"exp", id));
    softwareId = StringUtl::toUtf8(id);
  }

  // The catalogue of make-catalogue with the offered version, and the answers given.
  void catalogue(const std::string& version, const json& answers = json::object()) {
    const auto r = tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
         version, "--report-dir", (h.root() / "reports").string()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    for (const auto& [key, queue] : answers.items()) writer.answers(key, queue);
    writer.write();
  }

  // The client's one line for the case, run as the administrator.
  json ask(const std::string& kase) {
    const fs::path out = output / ("run" + std::to_string(++runs) + ".jsonl");
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(admin.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return {};
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment =
        tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()}, {"PATH", "/usr/bin:/bin"}};
    options.nullStandardStreams = true;
    auto pid = tessaband::platform::startProcess(
        client.string(), {client.string(), "--out", out.string(), "--case", kase}, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (!pid) return {};
    tessaband::platform::waitChild(*pid, true);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return json::parse(line, nullptr, false);
  }

  tessaband::test::TestUser admin;
  fs::path client, output;
  std::string softwareId;
  int runs = 0;
};

}  // namespace

TEST_F(MtessmanRequestsTest, SilentCheckAnswersTheFourKeysAndTheInstanceEnds) {
  using tessaband::standin::errorAnswer;
  struct Row {
    const char* name;
    std::string version;
    json answers;
    json values;
  } rows[] = {
      {"newer",
       "9.0.0.0",
       json::object(),
       {{"key_exists_update", true},
        {"key_error", 0},
        {"key_sorvo_error", 200},
        {"key_sorvo_error_details", ""}}},
      {"equal",
       "1.0.0.0",
       json::object(),
       {{"key_exists_update", false},
        {"key_error", 0},
        {"key_sorvo_error", 200},
        {"key_sorvo_error_details", ""}}},
      {"server error",
       "9.0.0.0",
       {{"GET /soft/info/", json::array({errorAnswer(500, "internal_server_error", "500", "broken")})}},
       {{"key_exists_update", false}, {"key_error", 1000}, {"key_sorvo_error", 500}}},
      {"server needs a newer program",
       "9.0.0.0",
       {{"POST /refresh/", json::array({errorAnswer(2000, "need_update", "2000")})}},
       {{"key_exists_update", true}, {"key_error", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(catalogue(row.version, row.answers));
    const auto before = logFiles();
    const json line = ask("silent-check");
    EXPECT_EQ(line["result"], true) << line.dump();
    EXPECT_EQ(line["accepted"], true);
    for (const auto& [key, value] : row.values.items()) EXPECT_EQ(line["values"][key], value) << key;
    if (row.values.contains("key_error") && row.values["key_error"] == 1000) {
      EXPECT_NE(line["values"]["key_sorvo_error_details"], "");
    }
    ASSERT_TRUE(noProgramRuns()) << "the instance did not end";
    std::string lines;
    for (const auto& l : newLogLines(before)) lines += l + "\n";
    EXPECT_NE(lines.find("Input command line:-l start_from_k"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Trace::Out result=0"), std::string::npos) << lines;
  }
}
