#pragma once
// The log-transmission and driver-check clients as real processes: the service under the
// emulated service manager (testsupport/e2e_harness.h), the stand-in installed through the service
// as "mtessaxa" (modules/mtessaxa/) and as "mtesslog" (mtesslog/), both started by the service on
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
#include "standins/mtessaxb/tests/sorvo_client_fixture.h"
#include "testsupport/standin_staging.h"

namespace client_roles_test {

namespace fs = std::filesystem;
using nlohmann::json;

class ClientRolesTest : public sorvo_client_test::SorvoClientTest {
 protected:
  void stage() override {
    standIns.emplace_back(tessaband::test::kDriverCheckModuleName, tessaband::test::stageMtessaxa(install));
    standIns.emplace_back(tessaband::test::kLogTransmissionName, tessaband::test::stageMtesslog(install));
    // The roles' data folders (scenario, journal) and the client's log folder, made by root as
    // the shared folders of other programs.
    driverCheckData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxa").getPath());
    logTransmissionData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
    clientData = StringUtl::toUtf8(tessaband::ApplicationData(L"sorvoclient").getPath());
    ASSERT_FALSE(driverCheckData.empty());
    ASSERT_FALSE(logTransmissionData.empty());
    ASSERT_FALSE(clientData.empty());
  }

  // Runs the client as the test user with the arguments; its lines. `log` gets what the client
  // logged in this run.
  std::vector<json> runClient(const std::vector<std::string>& args, std::string* log = nullptr) {
    const std::set<fs::path> logsBefore = clientLogs();
    std::vector<json> lines = SorvoClientTest::runClient(args);
    if (log) {
      log->clear();
      for (const auto& file : clientLogs())
        if (logsBefore.count(file) == 0) *log += tessaband::test::readTextFile(file);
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

  fs::path driverCheckData, logTransmissionData, clientData;
};

}  // namespace client_roles_test
