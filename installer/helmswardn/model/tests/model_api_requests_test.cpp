// The model facade's two settings that another process must accept first, through a framework
// connected to the service stand-in: the value is stored only after its request completed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"

namespace {

using namespace std::chrono_literals;
using tessaband::helmswardn::Repository;
using tessaband::plugin::Message;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::Reply;

// Runs the model's two setters over a real PluginFrameworkForN connected to a fake service, with
// engine doubles for the other parts. Each case prepares the service's replies, calls a setter,
// then compares the request received, the stored value and the journal of changes. The model owns
// the framework once the fixture is set up.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"modelapirequeststest");

constexpr wchar_t kDriverCheck[] = L"/soft/info/notify_driver_update_check/";
constexpr wchar_t kParticipate[] = L"/log_transmission_participate/";

class ModelApiRequestsTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  ModelApiRequestsTest() : ConnectedFrameworkTest("tbmodelreq", std::chrono::milliseconds(5000)) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"}));
    model = doubles.createModel(framework.get());
    ASSERT_TRUE(model);
    // Ownership is given up only after the model is known to exist; keeping it here as well would
    // delete the framework twice.
    framework.release();
  }
  void TearDown() override {
    // The model goes first and takes its framework with it, before the base class tears down the
    // rest.
    model.reset();
    ConnectedFrameworkTest::TearDown();
  }

  tessaband::test::EngineDoubles doubles;
  std::shared_ptr<tessaband::helmswardn::ModelAPI> model;
};

TEST_F(ModelApiRequestsTest, SettingsAreStoredOnlyAfterTheirRequestCompleted) {
  struct Case {
    std::string name;
    bool logSetting;  // else the driver notification
    bool value;
    bool accepted;
    Message::Method method;
    std::string stored;  // "-": left as it was (missing)
  };
  // The driver setting travels in the method, POST for on and DELETE for off. The log setting is
  // POST both ways and carries its value as boolean data.
  const std::vector<Case> cases = {
      {"drivers on, accepted", false, true, true, Message::METHOD_POST,
       "updatable_drivers_notification_setting_notify"},
      {"drivers off, accepted", false, false, true, Message::METHOD_DELETE,
       "updatable_drivers_notification_setting_donot_notify"},
      {"drivers on, refused", false, true, false, Message::METHOD_POST, "-"},
      {"drivers off, refused", false, false, false, Message::METHOD_DELETE, "-"},
      {"log on, accepted", true, true, true, Message::METHOD_POST, "1"},
      {"log off, accepted", true, false, true, Message::METHOD_POST, "0"},
      {"log on, refused", true, true, false, Message::METHOD_POST, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wchar_t* resource = c.logSetting ? kParticipate : kDriverCheck;
    const wchar_t* value =
        c.logSetting ? Repository::kLogTransmissionSetting : Repository::kUpdatableDriversNotificationSetting;
    // Without this, a value stored by an earlier case would hide that a refused request wrote
    // nothing.
    doubles.repository->removeAllRegistry();
    // A refused request is accepted first and fails afterwards, so acceptance alone must not cause
    // the write.
    const std::vector<Reply> replies = {acceptReply,
                                        c.accepted ? completeReply : errorReply(L"jp.test.module", 503)};
    service->autoAnswer(c.method, resource, replies);
    // Cleared after the registry was emptied, so that only changes made by the setter are counted.
    doubles.journal->clear();
    if (c.logSetting)
      model->setLogTransmissionSetting(c.value);
    else
      model->setUpdatableDriversNotificationSetting(c.value);
    // With no waiting time, the request must already have arrived when the setter returns.
    const auto request = service->nextRequest(c.method, resource, 0ms);
    ASSERT_TRUE(request);
    if (c.logSetting) {
      EXPECT_EQ(request->getBooleanData(L"log_transmission_participate"), c.value);
    }
    EXPECT_EQ(doubles.repository->value(value), c.stored);
    // The write, when there is one, is the only change.
    EXPECT_EQ(doubles.journal->changes().size(), c.stored == "-" ? 0u : 1u);
  }
}

}  // namespace
