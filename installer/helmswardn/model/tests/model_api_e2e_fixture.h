#pragma once
// The model facade end to end (see self_update_fixture.h), built by the driver from the real parts
// in the main program's order with the wording beside it. The driver runs as root carrying an
// administrator test user; the stand-in plays the notifier, the driver-check module and the
// log-transmission plug-in as well.
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/tests/self_update_fixture.h"
#include "platform/registry.h"

namespace self_update_test {

using namespace std::chrono_literals;
using tessaband::helmswardn::Repository;
using tessaband::test::readTextFile;

class ModelApiE2eTest : public SelfUpdateE2eTest {
 protected:
  void stageMore() override {
    standIns.emplace_back(tessaband::test::kDriverCheckModuleName, tessaband::test::stageMtessaxa(h.opt()));
    standIns.emplace_back(tessaband::test::kLogTransmissionName, tessaband::test::stageMtesslog(h.opt()));
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SelfUpdateE2eTest::SetUp());
    if (IsSkipped()) return;
    driverMode = "model";
    logData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
    ASSERT_FALSE(logData.empty());
    repository = Repository::create(L"mtessman");
    ASSERT_TRUE(repository);
    ASSERT_TRUE(repository->writeTessabandVersion(L"1.0.0.0"));
  }

  std::vector<json> driveModel(const std::vector<std::string>& cases) { return drive(admin, cases); }
  // The reservation of mtessman in the service's table: 1, 0, or -1 when there is none.
  int autorun() const {
    tessaband::platform::registry::Value value;
    if (tessaband::platform::registry::getValue(tessaband::platform::registry::Hive::LocalMachine,
                                                std::string(tessaband::test::kPluginTableKey) + "mtessman",
                                                "autorun",
                                                value) != tessaband::platform::registry::Status::Ok ||
        value.data.size() != 1)
      return -1;
    return value.data[0];
  }
  void reserve() {
    const auto lines = driveModel({"reserve-autorun", "linger,300"});
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_TRUE(tessaband::test::eventually([&] { return autorun() == 1; }, 10s)) << autorun();
  }
  // Every log and journal of the machine.
  std::string everyLogAndJournal() {
    std::string logs;
    for (const auto& e :
         fs::recursive_directory_iterator(h.dataFolder(), fs::directory_options::skip_permission_denied))
      if (e.path().extension() == ".log" || e.path().extension() == ".jsonl") logs += readTextFile(e.path());
    return logs;
  }

  std::string logData;
  std::shared_ptr<Repository> repository;
};

}  // namespace self_update_test
