// The two request handlers over a framework connected to the service stand-in: answers, error
// codes, who may change the machine's settings, and the autorun requests they send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "messaging/MessageResponse.h"
#include "platform/registry.h"
#include "plugins/logtransmission/lidra_program.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/test_users.h"

namespace lidra = tessaband::lidra;
namespace reg = tessaband::platform::registry;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using namespace std::chrono_literals;

namespace {

// Drives the two request handlers and the transmission action over a connected framework, and
// checks their answers, the registry values and the requests that reach the service. A test builds
// a message with request() and passes it, with the shared context, to a handler; a Recorder keeps
// the answers. The context's callbacks count timer calls but send autorun calls through the real
// framework, so these arrive at the service. SetUp clears the plug-in's registry tree for each
// test, while the rows of the case table share one registry and are judged by before and after
// values.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"mtesslog");

constexpr const char kKeyPath[] = "Software\\MARVU\\MarvuKivaloModules\\mtesslog\\";

struct Answer {
  int type;  // 0 Accept, 1 Progress, 2 Complete, 3 Error
  // Set for type 3 only; the other three answers carry no error.
  std::optional<MessageError> error;
};

// Stands in for the real sender and keeps the answers in the order they were given. The base gets
// a null pointer, which the four overrides do not use.
class Recorder : public tessaband::plugin::ResponseSender {
 public:
  Recorder() : ResponseSender(nullptr) {}
  bool sendAccept(Message&) override { return record({0, std::nullopt}); }
  bool sendProgress(Message&, std::uint8_t) override { return record({1, std::nullopt}); }
  bool sendComplete(Message&) override { return record({2, std::nullopt}); }
  bool sendError(Message&, const MessageError& e) override { return record({3, e}); }
  bool record(Answer a) {
    // Reports every answer as sent, so a handler sees no sending failure here.
    answers.push_back(std::move(a));
    return true;
  }
  std::vector<Answer> answers;
};

// What the request carries under its key: "none" leaves the key out, the others store a value of
// that type.
enum class Value { none, boolTrue, boolFalse, text, integer };

class HandlersTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  HandlersTest() : ConnectedFrameworkTest("lidrah", 2000ms) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"}));
    // Cleared before the model is created, so that nothing stored by an earlier test is there when
    // it starts.
    reg::Store(reg::Hive::LocalMachine).deleteTree(kKeyPath);
    model = lidra::ModelAPI::create();
    ASSERT_TRUE(model);
    context.model = model;
    // Timers are only counted; no real one is started by these tests.
    context.armTimer = [this] { ++armed; };
    context.disarmTimer = [this] { ++disarmed; };
    context.reserveAutoRun = [this] { framework->reserveAutoRun([] {}, [](const MessageError&) {}); };
    context.cancelAutoRun = [this] { framework->cancelAutoRun([] {}, [](const MessageError&) {}); };
  }

  // The user in the sender's actor is the account whose rights the handler judges. The text value
  // is "1", which looks like a number but has to be refused for its type.
  static Message request(const wchar_t* resource, const wchar_t* key, Value value, const std::wstring& user) {
    Message m(MessageActor(L"mtesslog", L""), MessageActor(L"mtessman", user), L"0000-uuid",
              Message::METHOD_POST, resource);
    switch (value) {
      case Value::none:
        break;
      case Value::boolTrue:
        m.setBooleanData(key, true);
        break;
      case Value::boolFalse:
        m.setBooleanData(key, false);
        break;
      case Value::text:
        m.setStringData(key, L"1");
        break;
      case Value::integer:
        m.setIntegerData(key, 2);
        break;
    }
    return m;
  }

  // The final answer's code (0 for Complete), after an Accept.
  static int finalCode(const Recorder& recorder) {
    EXPECT_EQ(recorder.answers.size(), 2u);
    // -100 matches no expected code, so the caller's assertion fails before it can index a second
    // answer that is not there.
    if (recorder.answers.size() != 2) return -100;
    EXPECT_EQ(recorder.answers[0].type, 0);
    const Answer& last = recorder.answers[1];
    if (last.type == 2) return 0;
    EXPECT_EQ(last.type, 3);
    EXPECT_EQ(last.error->getDomain(), MessageError::makeDomain(L"mtesslog"));
    return last.error->getCode();
  }

  // Empty when the value does not exist, so comparing before and after also notices a value that
  // was newly created.
  static std::optional<std::uint32_t> dword(const char* name) {
    return reg::getDword(reg::Hive::LocalMachine, kKeyPath, name);
  }

  std::shared_ptr<lidra::ModelAPI> model;
  lidra::HandlerContext context;
  std::atomic<int> armed{0};
  std::atomic<int> disarmed{0};
};

struct HandlerCase {
  const char* name;
  bool participate;  // else the install-type handler
  Value value;
  const char* user;  // "$admin": the test administrator
  int code;
  // Compared only when set; the successful rows leave it null.
  const char* details;
  const wchar_t* autorunMethodWord;  // "POST" / "DELETE" / nullptr: none sent
};

// Sends each row to its handler. A missing key gives code 1; a value of the wrong type and an
// account without the right both give 65535 with the same details, so the row's name tells which
// one was meant.
TEST_F(HandlersTest, AnswersRightsAndEffects) {
  // Stays false where test users cannot be created or made administrator; the "$admin" rows are
  // then skipped and do not fail.
  bool haveAdmin = false;
  if (tessaband::test::canCreateUsers()) {
    tessaband::test::ensureTestUser("tblog_admin");
    haveAdmin = tessaband::test::makeAdministrator("tblog_admin", "tblogadm");
    tessaband::test::ensureTestUser("tblog_user");
  }
  const HandlerCase cases[] = {
      {"missing key", true, Value::none, "root", 1, "request_key_not_exists_error", nullptr},
      {"string value", true, Value::text, "root", 65535, "unspecified_error", nullptr},
      {"root consents", true, Value::boolTrue, "root", 0, nullptr, L"POST"},
      {"administrator withdraws", true, Value::boolFalse, "$admin", 0, nullptr, L"DELETE"},
      {"ordinary account", true, Value::boolTrue, "tblog_user", 65535, "unspecified_error", nullptr},
      {"unknown account", true, Value::boolTrue, "nosuchaccount_lidra", 65535, "unspecified_error", nullptr},
      {"install type missing", false, Value::none, "root", 1, "request_key_not_exists_error", nullptr},
      {"install type of another kind", false, Value::boolTrue, "root", 65535, "unspecified_error", nullptr},
      {"install type by an ordinary account", false, Value::integer, "tblog_user", 65535, "unspecified_error",
       nullptr},
      {"install type by the administrator", false, Value::integer, "$admin", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = c.user;
    if (user == "$admin") {
      if (!haveAdmin) continue;
      user = "tblog_admin";
    }
    // The row with the unknown account needs no user to be created, so it runs everywhere.
    if (user == "tblog_user" && !tessaband::test::canCreateUsers()) continue;
    // Rows build on each other's state. After "root consents" the stored value is 1, so a refused
    // row has to leave whatever is there, not an empty registry.
    const auto participateBefore = dword("participate");
    const auto typeBefore = dword("tessaband_install_type");
    const int armedBefore = armed;
    const int disarmedBefore = disarmed;
    Recorder recorder;
    const Message m = c.participate
                          ? request(L"/log_transmission_participate", L"log_transmission_participate",
                                    c.value, StringUtl::fromUtf8(user))
                          : request(L"/resource_log_transmission_tessaband_install_type",
                                    L"tessaband_install_type", c.value, StringUtl::fromUtf8(user));
    if (c.participate)
      lidra::handleLogTransmissionParticipateRequest(context, m, recorder);
    else
      lidra::handleLogTransmissionTessabandInstallTypeRequest(context, m, recorder);
    ASSERT_EQ(finalCode(recorder), c.code);
    if (c.details) {
      EXPECT_EQ(StringUtl::toUtf8(recorder.answers[1].error->getDetails()), c.details);
    }
    // A refused request must have no effect: nothing stored and neither timer callback called.
    if (c.code != 0) {
      EXPECT_EQ(dword("participate"), participateBefore) << "nothing stored";
      EXPECT_EQ(dword("tessaband_install_type"), typeBefore) << "nothing stored";
      EXPECT_EQ(armed, armedBefore);
      EXPECT_EQ(disarmed, disarmedBefore);
      continue;
    }
    if (c.participate) {
      // Consent stores 1, arms the timer once and sets a next transmission date; withdrawal stores
      // 0 and disarms once.
      const bool value = c.value == Value::boolTrue;
      EXPECT_EQ(dword("participate"), std::optional<std::uint32_t>(value ? 1 : 0));
      EXPECT_EQ(armed, armedBefore + (value ? 1 : 0));
      EXPECT_EQ(disarmed, disarmedBefore + (value ? 0 : 1));
      if (value) {
        EXPECT_TRUE(reg::getString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time"));
      }
    } else {
      EXPECT_EQ(dword("tessaband_install_type"), std::optional<std::uint32_t>(2));
    }
    // The request is awaited for up to 5 s at the service, as it travels there through the
    // framework.
    if (c.autorunMethodWord) {
      const auto method =
          std::wstring(c.autorunMethodWord) == L"POST" ? Message::METHOD_POST : Message::METHOD_DELETE;
      EXPECT_TRUE(service->nextRequest(method, L"/system/plugin/process/reservation/", 5s))
          << "the autorun request was sent";
    }
  }
  // Consenting requests were also refused in the table; a reservation sent for one of them would
  // turn up here.
  EXPECT_FALSE(service->nextRequest(Message::METHOD_POST, L"/system/plugin/process/reservation/", 200ms))
      << "no other reservation";
}

}  // namespace

namespace {

// The transmission action when the package cannot be built (an installation id that is no file
// name): no upload, a failed attempt stored, the temporary folder removed all the same.
TEST_F(HandlersTest, APackageThatCannotBeBuiltIsAFailedAttempt) {
  // Consent is given, so the failure has to come from the installation id and not from a missing
  // consent.
  ASSERT_EQ(reg::setDword(reg::Hive::LocalMachine, kKeyPath, "participate", 1), reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "guid", "not/a/name"), reg::Status::Ok);
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time",
                           "2020-Jan-10 10:30:00"),
            reg::Status::Ok);
  const std::string folder = StringUtl::toUtf8(lidra::LogTransmissionData::temporaryFolder());
  ASSERT_FALSE(folder.empty());
  // Put there beforehand to show that files the action did not write go as well. The name is
  // appended directly, so the folder path has to end in a separator.
  std::ofstream(folder + "left_over.zip") << "x";
  const auto actions = lidra::makeTransmissionActions(model, *framework, 2s);
  actions.transmitImmediately();
  // 0 is the stored result of a failed attempt.
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(reg::getString(reg::Hive::LocalMachine, kKeyPath, "last_transmission_date_and_time"));
  EXPECT_EQ(reg::getString(reg::Hive::LocalMachine, kKeyPath, "next_transmission_date_and_time"),
            std::optional<std::string>("2020-Jan-10 10:30:00"))
      << "the date stays after a failure";
  EXPECT_FALSE(std::filesystem::exists(folder + "left_over.zip")) << "the temporary folder is removed";
  EXPECT_FALSE(service->next(
      [](const Message& m) {
        // Answers are left out, and the resource is compared by its beginning, so a form with a
        // slash at the end matches too.
        return !m.hasResponse() && m.resource().rfind(L"/send_log_transmission", 0) == 0;
      },
      300ms))
      << "no upload was sent";
}

// Without consent the action stores a failed attempt and sends nothing.
TEST_F(HandlersTest, WithoutConsentNothingIsBuiltOrSent) {
  // SetUp has deleted the registry tree, so consent is missing here, not stored as 0.
  const auto actions = lidra::makeTransmissionActions(model, *framework, 2s);
  actions.transmitImmediately();
  EXPECT_EQ(dword("last_transmission_result"), std::optional<std::uint32_t>(0));
  // The absence of an upload can only be seen by waiting, here for 300 ms.
  EXPECT_FALSE(service->next(
      [](const Message& m) {
        return !m.hasResponse() && m.resource().rfind(L"/send_log_transmission", 0) == 0;
      },
      300ms));
}

}  // namespace
