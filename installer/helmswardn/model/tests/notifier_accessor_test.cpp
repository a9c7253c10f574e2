// The notifier accessor against a stand-in service that answers for the notifier: the keys of each
// request, the answers and their ends, and the limits of the waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/StringUtl.h"
#include "installer/helmswardn/cipher/Cipher.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "plugins/notifier/shared/NotificationEvent.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"
#include "plugins/notifier/shared/notifier_defs.h"
#include "programhelpers/ModuleUtl.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"
#include "testsupport/standin_staging.h"

using namespace std::chrono_literals;
using namespace tessaband::helmswardn;
using tessaband::pandrelo::ProxyAuthInfo;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;
namespace key = tessaband::pandrelo::key;
namespace resource = tessaband::pandrelo::resource;

namespace {

// Most tests script the answer first with autoAnswer, make the blocking accessor call on the test
// thread, then fetch the recorded request with next() and compare its keys. Where the answer
// differs from row to row, the call runs on a second thread and the test thread answers the
// request by hand. The fixture connects the framework, writes the cipher settings and builds an
// accessor with short limits before each test, in that order. Log checks take a mark before the
// call and read only what was written after it.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"notifieraccessortest");

// The accessor with its protected steps in reach.
class OpenAccessor : public TessabandNotifierAccessor {
 public:
  OpenAccessor(PluginFrameworkForN* framework, Limits limits)
      : TessabandNotifierAccessor(framework, limits) {}
  using TessabandNotifierAccessor::sendNotificationRequest;
};

// The lines that the accessor wrote since the mark.
std::string accessorLog(std::size_t mark) {
  // Filtering by source file name matters for the negative checks: a find("error=") that must fail
  // would otherwise also trip over lines that other parts wrote to the same log.
  std::istringstream in(LogCapture::since(mark));
  std::string lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("TessabandNotifierAccessor.cpp") != std::string::npos) lines += line + "\n";
  return lines;
}

class NotifierAccessorTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  NotifierAccessorTest() : ConnectedFrameworkTest("tbnotifyaccess", 2000ms) {}
  void SetUp() override {
    // A failed ASSERT inside connect() returns only from connect(). The macro makes SetUp return
    // as well, so no accessor is built on an unconnected framework.
    ASSERT_NO_FATAL_FAILURE(connect({}));
    // The credential test encrypts a password with its own Cipher and expects the accessor to
    // decrypt it, so both have to find usable settings.
    tessaband::test::writeTestCipherSettings(std::getenv("TESSABAND_ROOT"));
    TessabandNotifierAccessor::Limits limits;
    // In tests that script a final answer these limits are just a bound on a hang: a lost answer
    // fails the call after 20 s. Tests of the waits themselves build their own accessor with
    // shorter limits.
    limits.notification = 20s;
    limits.proxy = 20s;
    accessor = std::make_unique<OpenAccessor>(framework.get(), limits);
  }
  void TearDown() override {
    // The accessor was built on the raw pointer framework.get(), so it goes before the base
    // fixture takes its own state down.
    accessor.reset();
    ConnectedFrameworkTest::TearDown();
  }

  std::optional<Message> next(const wchar_t* what) {
    // The result is empty when no matching POST turns up, so callers ASSERT on it before they
    // dereference it.
    return service->nextRequest(Message::METHOD_POST, what);
  }

  std::unique_ptr<OpenAccessor> accessor;
};

TEST_F(NotifierAccessorTest, NotificationsCarryTheirActionAndProcess) {
  // Registered before the calls, because each call blocks this thread until a final answer. One
  // registration serves repeated requests: the update resource is used by two rows.
  for (const auto* r : {resource::update, resource::updatabledriver})
    service->autoAnswer(Message::METHOD_POST, r, {acceptReply, completeReply});
  const std::wstring own = ModuleUtl::getModuleFileNameOrEmpty(nullptr);
  ASSERT_FALSE(own.empty());
  // The expected path is built from the running executable's directory, one level up and then down
  // into modules, so the check holds wherever the build tree lies.
  const std::wstring driverProgram = StringUtl::fromUtf8(
      (std::filesystem::path(StringUtl::toUtf8(ModuleUtl::getExecutableDirectory())).parent_path() /
       "modules" / "mtessaxa" / "mtessaxa")
          .string());
  // The fields after call are expectations: the resource the request must reach and the values its
  // keys must hold.
  struct Row {
    const char* name;
    std::function<bool()> call;
    const wchar_t* resource;
    std::int64_t type;
    std::wstring path;
    std::wstring arguments;
    std::int64_t pid;
  };
  // The two update notifications name this very program, without arguments and with its own
  // process id. The driver notification names another program, and its pid is the caller's
  // argument, here 4242.
  const Row rows[] = {
      {"update available", [&] { return accessor->notifyExistUpdate(); }, resource::update, 0, own, L"",
       ::getpid()},
      {"update done", [&] { return accessor->notifyDoneUpdate(); }, resource::update, 1, own, L"",
       ::getpid()},
      {"updatable drivers", [&] { return accessor->notifyUpdatableDriver(4242); }, resource::updatabledriver,
       2, driverProgram, L"-l updatedriver", 4242},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t mark = LogCapture::mark();
    EXPECT_TRUE(row.call());
    auto sent = next(row.resource);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->to().plugin(), L"mtessntf");
    EXPECT_EQ(sent->to().user(), L"");
    // Two process ids travel in one request. This one is the sender's and equals getpid() in every
    // row, while key::processid below is the one the notification is about: for the driver row
    // that is 4242.
    EXPECT_EQ(sent->getIntegerData(L"process_id"), ::getpid());
    EXPECT_EQ(sent->getIntegerData(key::notification_type), row.type);
    EXPECT_EQ(sent->getIntegerData(key::notification_event), 0);
    EXPECT_EQ(sent->getStringData(key::executable_file_path), row.path);
    EXPECT_EQ(sent->getStringData(key::arguments), row.arguments);
    EXPECT_EQ(sent->getIntegerData(key::processid), row.pid);
    const std::string logged = accessorLog(mark);
    EXPECT_NE(logged.find("Trace::In"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Trace::Out result=1"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("error="), std::string::npos) << logged;
  }
}

TEST_F(NotifierAccessorTest, RefusedNotificationLogsItsCode) {
  // The accept is not the end of the request; the error after it is. Its code 7 has to come out in
  // the log, as the bool result cannot carry it.
  service->autoAnswer(Message::METHOD_POST, resource::update,
                      {acceptReply, errorReply(L"com.test.mtessntf", 7)});
  const std::size_t mark = LogCapture::mark();
  EXPECT_FALSE(accessor->notifyExistUpdate());
  const std::string logged = accessorLog(mark);
  EXPECT_NE(logged.find("[Error]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("error=7"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Trace::Out result=0"), std::string::npos) << logged;
}

TEST_F(NotifierAccessorTest, SilentNotifierEndsTheWaitAtItsLimit) {
  // Only an accept is sent. It must not count as the final answer, so the wait runs on to the
  // limit.
  service->autoAnswer(Message::METHOD_POST, resource::updatabledriver, {acceptReply});
  TessabandNotifierAccessor::Limits limits;
  limits.notification = 1500ms;
  OpenAccessor impatient(framework.get(), limits);
  const std::size_t mark = LogCapture::mark();
  EXPECT_FALSE(impatient.notifyUpdatableDriver(1));
  EXPECT_NE(LogCapture::since(mark).find("got no final answer within 1500 ms"), std::string::npos);
  // A Complete after the limit changes nothing.
  auto sent = next(resource::updatabledriver);
  // The request is still at hand after its wait has ended, which lets the test answer it late
  // while the accessor that sent it is still alive. No expectation is tied to the answer itself;
  // the steps below have to work regardless.
  ASSERT_TRUE(sent);
  FakeService::answer(*sent, MessageResponse::createComplete());

  // The credential request has a limit of its own.
  service->autoAnswer(Message::METHOD_POST, resource::proxy, {acceptReply});
  limits.proxy = 1000ms;
  OpenAccessor waiting(framework.get(), limits);
  // Filled beforehand on purpose: an empty pointer afterwards then shows that the accessor cleared
  // it, not that it was never set.
  std::shared_ptr<ProxyAuthInfo> result = std::make_shared<ProxyAuthInfo>(L"a", L"b", L"c", false);
  EXPECT_FALSE(waiting.requestProxyAuthInfo(L"http://proxy:8080", nullptr, result));
  EXPECT_FALSE(result);
  // The mark is still the one from before the first call, but the two limits differ, so the
  // earlier 1500 ms line cannot satisfy this search.
  EXPECT_NE(LogCapture::since(mark).find("got no final answer within 1000 ms"), std::string::npos);
}

TEST_F(NotifierAccessorTest, KindsAndTypesThatAreNoNotificationSendNothing) {
  std::uint16_t code = 0;
  auto event = std::make_shared<tessaband::pandrelo::ExecuteProcessEvent>(L"/p", L"");
  // The protected step is called directly because the public calls give no way to pass such
  // values. 3 and -1 lie just outside the types 0 to 2 that the notifications above use.
  EXPECT_FALSE(accessor->sendNotificationRequest(3, event, 1, code));
  EXPECT_FALSE(accessor->sendNotificationRequest(-1, event, 1, code));
  EXPECT_FALSE(accessor->sendNotificationRequest(0, nullptr, 1, code));
  // The type is valid here, but the event is a plain NotificationEvent and not an
  // ExecuteProcessEvent, so there is no program to put into the request.
  EXPECT_FALSE(accessor->sendNotificationRequest(
      0, std::make_shared<tessaband::pandrelo::NotificationEvent>(1), 1, code));
  // Proving that nothing was sent takes a real wait. After these 300 ms a stray request would have
  // arrived on the other resource too, so 10 ms are enough there.
  EXPECT_FALSE(service->nextRequest(Message::METHOD_POST, resource::update, 300ms));
  EXPECT_FALSE(service->nextRequest(Message::METHOD_POST, resource::updatabledriver, 10ms));
}

TEST_F(NotifierAccessorTest, ProxyRequestKeysFirstTryAndWithLastCredentials) {
  service->autoAnswer(Message::METHOD_POST, resource::proxy,
                      {acceptReply, errorReply(L"com.test.mtessntf", 1)});
  std::shared_ptr<ProxyAuthInfo> result = std::make_shared<ProxyAuthInfo>(L"a", L"b", L"c", true);
  // Null for the last credentials is what makes this a first try: the flag is true, and the
  // last-user keys are still sent, as an empty string and false.
  EXPECT_FALSE(accessor->requestProxyAuthInfo(L"http://proxy:8080", nullptr, result));
  EXPECT_FALSE(result);  // emptied by the error answer
  auto first = next(resource::proxy);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to().plugin(), L"mtessntf");
  EXPECT_EQ(first->getStringData(key::proxy_url), L"http://proxy:8080");
  EXPECT_EQ(first->getBooleanData(key::proxy_auth_first_try), true);
  EXPECT_EQ(first->getStringData(key::last_proxy_user_id), L"");
  EXPECT_EQ(first->getBooleanData(key::last_need_proxy_registration), false);
  EXPECT_EQ(first->getStringData(key::proxy_request_function), L"key_proxy_request_function_auto_update");

  auto last = std::make_shared<ProxyAuthInfo>(L"logon", L"lastuser", L"secret", true);
  // The same scripted error answers this call too. Only the last credentials differ, so the
  // changed keys below come from them.
  EXPECT_FALSE(accessor->requestProxyAuthInfo(L"http://proxy:8080", last, result));
  auto second = next(resource::proxy);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getBooleanData(key::proxy_auth_first_try), false);
  EXPECT_EQ(second->getStringData(key::last_proxy_user_id), L"lastuser");
  EXPECT_EQ(second->getBooleanData(key::last_need_proxy_registration), true);
  EXPECT_EQ(second->getDataKeys().size(), 7u);  // the five keys, process id and owner: no password
}

TEST_F(NotifierAccessorTest, ProxyRepliesGiveCredentialsOrAnEmptyRecord) {
  const auto cipher = tessaband::Cipher::create();
  ASSERT_TRUE(cipher);
  const std::wstring encrypted = cipher->encryptString(L"Pw-4711");
  ASSERT_FALSE(encrypted.empty());
  struct Row {
    const char* name;
    // Compared with the key constants by address, so a row has to name the constant itself; a
    // literal with the same text would omit nothing.
    const wchar_t* omitted;  // a reply key left out; null: all four
    bool filled;
    std::wstring password = L"";  // sent in place of the encrypted password when not empty
  };
  // One complete reply, three that each lack one key, and one whose keys are all there but whose
  // password is unusable. Anything short of complete must give no record at all, never a
  // half-filled one.
  const Row rows[] = {{"all four keys", nullptr, true},
                      {"no registration flag", key::result_need_proxy_registration, false},
                      {"no password", key::result_proxy_encrypted_password, false},
                      {"no logon user", key::result_logonusename, false},
                      {"a password that does not decrypt", nullptr, false, L"bm55WUThB4C1mDMcDP=="}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<ProxyAuthInfo> result = std::make_shared<ProxyAuthInfo>(L"a", L"b", L"c", false);
    // The call blocks until it is answered, so it needs its own thread while this one plays the
    // notifier. It writes result by reference: result is declared before the future, whose
    // destructor waits for the call, and is read only after call.get().
    auto call = std::async(std::launch::async, [&] {
      return accessor->requestProxyAuthInfo(L"http://proxy:8080", nullptr, result);
    });
    auto sent = next(resource::proxy);
    ASSERT_TRUE(sent);
    FakeService::answer(*sent, MessageResponse::createComplete(), [&](Message& reply) {
      if (row.omitted != key::result_logonusename) reply.setStringData(key::result_logonusename, L"alice");
      reply.setStringData(key::result_proxy_user_id, L"proxyuser");
      if (row.omitted != key::result_proxy_encrypted_password)
        reply.setStringData(key::result_proxy_encrypted_password,
                            row.password.empty() ? encrypted : row.password);
      if (row.omitted != key::result_need_proxy_registration)
        reply.setBooleanData(key::result_need_proxy_registration, true);
    });
    // True even for the incomplete replies: the return value says that the notifier completed the
    // request, and result says whether usable credentials came. A caller has to check both.
    EXPECT_TRUE(call.get());
    if (row.filled) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->getLogonUserName(), L"alice");
      EXPECT_EQ(result->getUserId(), L"proxyuser");
      EXPECT_EQ(result->getPassword(), L"Pw-4711");
      EXPECT_TRUE(result->isNeedRegistration());
    } else {
      EXPECT_FALSE(result);
    }
  }
  // Nothing of the reply reaches the log.
  EXPECT_EQ(LogCapture::since(0).find("Pw-4711"), std::string::npos);
  // The encrypted form must stay out of the log as well. Reading from 0 instead of a local mark
  // covers every row of the loop.
  EXPECT_EQ(LogCapture::since(0).find(StringUtl::toUtf8(encrypted)), std::string::npos);
}

TEST_F(NotifierAccessorTest, UnsentRequestsAnswerFalseAtOnce) {
  service.reset();  // nobody receives: every send fails
  // With the real limits: a call that waited for an answer would outlast the test's time-out.
  auto patient = TessabandNotifierAccessor::create(framework.get());
  ASSERT_TRUE(patient);
  std::shared_ptr<ProxyAuthInfo> result = std::make_shared<ProxyAuthInfo>(L"a", L"b", L"c", false);
  const std::size_t mark = LogCapture::mark();
  EXPECT_FALSE(patient->notifyExistUpdate());
  EXPECT_FALSE(patient->notifyUpdatableDriver(1));
  EXPECT_FALSE(patient->requestProxyAuthInfo(L"http://proxy:8080", nullptr, result));
  // A failed send clears the old credentials just as an error answer and a timeout do, so a caller
  // never goes on with stale ones after false.
  EXPECT_FALSE(result);
  EXPECT_NE(LogCapture::since(mark).find("could not be sent"), std::string::npos);
}

// A plain TEST, as no connected service is needed: the null framework has to be turned down by
// create() itself.
TEST(NotifierAccessorCreateTest, NeedsAFramework) {
  EXPECT_FALSE(TessabandNotifierAccessor::create(nullptr));
}

}  // namespace
