#pragma once
// The log-transmission and driver-check clients as real processes: the service under the
// emulated service manager (testsupport/e2e_harness.h), the stand-in in the plug-in table as
// "mtessaxa" (modules/mtessaxa/) and as "mtesslog" (mtesslog/), both started by the service on
// demand, and the client tool running as a test user, which announces itself and runs the cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "standins/mtessaxb/scenario.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace client_roles_test {

namespace fs = std::filesystem;
using nlohmann::json;

class ClientRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbsorvo_e2e");
    harness = std::make_unique<svc_test::Harness>();
    const fs::path install = harness->opt();
    tessaband::test::stageMtessaxa(install);
    tessaband::test::stageMtesslog(install);
    client = install / "sorvoclient" / "sorvo_client";
    tessaband::test::stageProgram(
        fs::path(TB_BINARY_DIR) / "installer" / "helmswardn" / "clients" / "tools" / "sorvo_client", client);
    tessaband::test::writeTextFile(install / "sorvoclient" / "plugin.json",
                                   R"({"plugin_name": "sorvoclient", "version": "1.0.0"})");
    ASSERT_TRUE(tessaband::test::installInPluginTable("sorvoclient", client));
    // The roles' data folders (scenario, journal) and the client's log folder, made by root as
    // the shared folders of other programs.
    driverCheckData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxa").getPath());
    logTransmissionData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
    clientData = StringUtl::toUtf8(tessaband::ApplicationData(L"sorvoclient").getPath());
    ASSERT_FALSE(driverCheckData.empty());
    ASSERT_FALSE(logTransmissionData.empty());
    ASSERT_FALSE(clientData.empty());
    ASSERT_TRUE(harness->createService());
    ASSERT_TRUE(harness->startService());
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
    output = harness->root() / "out";
    fs::create_directories(output);
    fs::permissions(output, fs::perms(0777));
  }

  void TearDown() override { harness.reset(); }

  // Runs the client as the test user with the arguments; its lines. `log` gets what the client
  // logged in this run.
  std::vector<json> runClient(std::vector<std::string> args, std::string* log = nullptr) {
    const fs::path out = output / ("run" + std::to_string(++runs) + ".jsonl");
    const std::set<fs::path> logsBefore = clientLogs();
    std::error_code ec;
    auto token = tessaband::platform::tokenForUser(user.name, ec);
    EXPECT_TRUE(token) << ec.message();
    if (!token) return {};
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment = {{"TESSABAND_ROOT", harness->root().string()}, {"PATH", "/usr/bin:/bin"}};
    options.nullStandardStreams = true;
    std::vector<std::string> argv{client.string(), "--out", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = tessaband::platform::startProcess(client.string(), argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    if (!pid) return {};
    tessaband::platform::waitChild(*pid, true);
    EXPECT_TRUE(fs::exists(out)) << "the client gave no answers";
    std::vector<json> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    EXPECT_EQ(lines.size(), std::count(args.begin(), args.end(), std::string("--case")));
    if (log) {
      log->clear();
      for (const auto& file : clientLogs())
        if (logsBefore.count(file) == 0) *log += readAll(file);
    }
    return lines;
  }

  std::set<fs::path> clientLogs() const {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(clientData, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".log") files.insert(it->path());
    return files;
  }

  static std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  tessaband::standin::ScenarioWriter driverCheckScenario() {
    return tessaband::standin::ScenarioWriter(driverCheckData);
  }
  tessaband::standin::ScenarioWriter logTransmissionScenario() {
    return tessaband::standin::ScenarioWriter(logTransmissionData);
  }
  std::vector<json> driverCheckJournal() {
    return tessaband::standin::readJournal(driverCheckData, user.name);
  }
  std::vector<json> logTransmissionJournal() {
    return tessaband::standin::readJournal(logTransmissionData, user.name);
  }

  tessaband::test::TestUser user;
  std::unique_ptr<svc_test::Harness> harness;
  fs::path client, driverCheckData, logTransmissionData, clientData, output;
  int runs = 0;
};

}  // namespace client_roles_test
