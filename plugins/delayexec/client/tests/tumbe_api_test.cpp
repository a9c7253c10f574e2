// The delayed-execution client against a stand-in service in the same process: what it sends to
// mtessdly, how it reads the answers, and how it ends a wait that gets no answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/StringUtl.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "plugins/delayexec/client/DelayProcessExecutionRequest.h"
#include "plugins/delayexec/client/TumbeAPI.h"
#include "plugins/delayexec/client/tumbe_defs.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

using namespace std::chrono_literals;
using tessaband::pandrelo::DelayProcessExecutionRequest;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFramework;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;
using tessaband::test::Reply;
using tessaband::tumbe::TumbeAPI;
namespace tumbe = tessaband::tumbe;

namespace {

// The call is made during static initialization, ahead of the tests; the variable gives it a place
// to run and is not read again.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"tumbeapitest");

// The domain of mtessdly's refusals.
constexpr wchar_t kRefusal[] = L"com.test.mtessdly";

class TumbeApiTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  TumbeApiTest() : ConnectedFrameworkTest("tbtumbeapi", 2000ms) {}
  // A fatal assertion inside connect() leaves only connect(). The wrapper passes it on to SetUp,
  // and GoogleTest then skips the test body instead of running it unconnected.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect({})); }

  // Gives an empty optional when no matching POST turns up within the wait. Checks that expect no
  // request pass a short wait, since there the full time is spent.
  std::optional<Message> sent(const wchar_t* resource, std::chrono::milliseconds wait = 10s) {
    return service->nextRequest(Message::METHOD_POST, resource, wait);
  }
};

// Needs no fixture, because the null check comes before anything that would use a connection. The
// preset 7 must survive all three calls.
TEST(TumbeApiNullTest, NullFrameworkAnswersFalseAndLogs) {
  std::uint16_t code = 7;
  EXPECT_FALSE(TumbeAPI::sendRegistrationOfExecutingProcessRequest(nullptr, L"id", L"/p", L"", 1, code));
  EXPECT_FALSE(TumbeAPI::sendExecutingRegisteredRequest(nullptr, L"id", code));
  EXPECT_FALSE(TumbeAPI::sendUnregistrationOfRequest(nullptr, L"id", code));
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(LogCapture::contains("framework is NULL."));
}

// The three requests and the three ways their wait ends (silence within a short limit).
constexpr auto kShortLimit = std::chrono::milliseconds(300);

// Runs each of the three requests against each of the four answers, 12 combinations in all, and
// checks the result, the code, the message received and the log lines of each one.
TEST_F(TumbeApiTest, RequestsCarryTheirKeysAndAnswersGiveResultAndCode) {
  using Call = std::function<bool(std::uint16_t&)>;
  // One row per request: where it goes, how to call it, which keys it must carry and the function
  // name expected in its trace lines.
  struct Operation {
    const wchar_t* resource;
    Call call;
    std::vector<const wchar_t*> keys;
    const char* function;
  };
  PluginFramework* f = framework.get();
  const Operation operations[] = {
      {tumbe::resource::registration,
       [f](std::uint16_t& c) {
         return TumbeAPI::sendRegistrationOfExecutingProcessRequest(f, L"id-1", L"/opt/x/setup", L"/A /B",
                                                                    4242, c, kShortLimit);
       },
       {tumbe::key::request_id, tumbe::key::executable_file_path, tumbe::key::arguments,
        tumbe::key::processid},
       "TumbeAPI::sendRegistrationOfExecutingProcessRequest()"},
      {tumbe::resource::execution,
       [f](std::uint16_t& c) { return TumbeAPI::sendExecutingRegisteredRequest(f, L"id-1", c, kShortLimit); },
       {tumbe::key::request_id},
       "TumbeAPI::sendExecutingRegisteredRequest()"},
      {tumbe::resource::unregistration,
       [f](std::uint16_t& c) { return TumbeAPI::sendUnregistrationOfRequest(f, L"id-1", c, kShortLimit); },
       {tumbe::key::request_id},
       "TumbeAPI::sendUnregistrationOfRequest()"},
  };
  struct Answer {
    const char* name;
    std::vector<Reply> replies;  // empty: silence
    bool result;
    std::uint16_t code;
  };
  // The 65535 row leaves out acceptReply: an error that comes first still ends the wait, and the
  // largest 16-bit code must arrive uncut.
  const Answer answers[] = {
      {"complete", {acceptReply, completeReply}, true, 0},
      {"error 2", {acceptReply, errorReply(kRefusal, 2)}, false, 2},
      {"error 65535", {errorReply(kRefusal, 65535)}, false, 65535},
      {"silence", {}, false, 9},  // the caller's code stays
  };
  for (const auto& op : operations) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(StringUtl::toUtf8(op.resource) + " " + answer.name);
      // Has to be set before the call, which blocks this thread until an answer or the limit.
      service->autoAnswer(Message::METHOD_POST, op.resource, answer.replies);
      // 9 differs from the codes of the answered rows (0, 2 and 65535), so a code that was never
      // written shows up there; the silence row expects exactly this 9.
      std::uint16_t code = 9;
      // Limits the log checks to this combination. Without the mark, the "[Error]" line of an
      // earlier silence row would count against the answered rows after it.
      const std::size_t mark = LogCapture::mark();
      EXPECT_EQ(op.call(code), answer.result);
      EXPECT_EQ(code, answer.code);
      // Also holds for the silence row: the service receives the request and merely does not
      // reply.
      auto request = sent(op.resource);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->to().plugin(), L"mtessdly");
      EXPECT_EQ(request->to().user(), L"root");
      for (const auto* key : op.keys)
        EXPECT_NE(request->getDataType(key), Message::DATA_NONE) << StringUtl::toUtf8(key);
      EXPECT_EQ(request->getStringData(tumbe::key::request_id), L"id-1");
      // Four keys occur only in the registration row; the other two requests carry the id alone.
      if (op.keys.size() == 4) {
        EXPECT_EQ(request->getStringData(tumbe::key::executable_file_path), L"/opt/x/setup");
        EXPECT_EQ(request->getStringData(tumbe::key::arguments), L"/A /B");
        EXPECT_EQ(request->getIntegerData(tumbe::key::processid), 4242);
      }
      const std::string logged = LogCapture::since(mark);
      // Compares two conditions: an "[Error]" line must be there exactly when no answer came. A
      // refusal, such as code 2, is a regular answer and logs none.
      EXPECT_EQ(logged.find("[Error]") != std::string::npos, answer.replies.empty()) << logged;
      // The request's own function names its trace lines.
      EXPECT_EQ(tessaband::test::countOf(logged, std::string(op.function) + " in TumbeAPI.cpp, line "), 2u)
          << logged;
      // A trace line written inside the shared helper would carry the helper's name, so its
      // absence shows that tracing stays with the public calls.
      EXPECT_EQ(logged.find("sendRequest()"), std::string::npos) << logged;
    }
  }
}

// No limit is passed, so the default of 60 s applies. The log text checked here comes only from
// the notSent branch, which tells this end from a timeout that would also give false and keep the
// 5.
TEST_F(TumbeApiTest, FailedSendAnswersFalseWithoutWaiting) {
  service.reset();  // nobody receives on the service's queue any more
  std::uint16_t code = 5;
  EXPECT_FALSE(TumbeAPI::sendExecutingRegisteredRequest(framework.get(), L"id", code));
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(LogCapture::contains("the request cannot be sent"));
  // The framework outlives the test body, so a service is put back with replies ready for a DELETE
  // that may still come from it.
  service = std::make_unique<FakeService>();
  service->autoAnswer(Message::METHOD_DELETE, L"/system/plugin/process/launched/",
                      {acceptReply, completeReply});
}

// Follows one launch object through its life: bad input stopped before sending, a registration
// refused by the service, then an accepted one that is executed and cancelled under the same id.
TEST_F(TumbeApiTest, DelayedLaunchRegistersExecutesAndCancels) {
  // Nothing is sent for a process id 0, an empty path or no framework.
  EXPECT_FALSE(DelayProcessExecutionRequest::create(framework.get(), L"/opt/x/setup", L"", 0));
  EXPECT_FALSE(DelayProcessExecutionRequest::create(framework.get(), L"", L"", 4242));
  EXPECT_FALSE(DelayProcessExecutionRequest::create(nullptr, L"/opt/x/setup", L"", 4242));
  // One wait covers all three calls above; here the passing case is the one that uses up the 300
  // ms.
  EXPECT_FALSE(sent(tumbe::resource::registration, 300ms));

  // A refused registration makes no request object.
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::registration,
                      {acceptReply, errorReply(kRefusal, 2)});
  EXPECT_FALSE(DelayProcessExecutionRequest::create(framework.get(), L"/opt/x/setup", L"", 4242));
  // Shows that this request did go out, so the empty result comes from the service's refusal and
  // not from the input checks tried before.
  ASSERT_TRUE(sent(tumbe::resource::registration));

  // Replaces the refusal set for the same resource, so that the next registration completes.
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::registration, {acceptReply, completeReply});
  auto launch = DelayProcessExecutionRequest::create(framework.get(), L"/opt/x/setup", L"--go", 4242);
  ASSERT_TRUE(launch);
  auto registration = sent(tumbe::resource::registration);
  ASSERT_TRUE(registration);
  // The test never chooses the id: create() makes it, and the message must carry the one that the
  // object reports.
  EXPECT_EQ(registration->getStringData(tumbe::key::request_id), launch->getRequestId());
  EXPECT_EQ(launch->getRequestId().size(), 36u);

  service->autoAnswer(Message::METHOD_POST, tumbe::resource::execution, {acceptReply, completeReply});
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::unregistration,
                      {acceptReply, errorReply(kRefusal, 2)});
  // Shared by both calls to show that each answer overwrites it: 9 becomes 0 after execute(), then
  // 2 after the refused cancel().
  std::uint16_t code = 9;
  EXPECT_TRUE(launch->execute(code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(launch->cancel(code));
  EXPECT_EQ(code, 2);
  // The registered id is what ties the later requests to the launch, so both must repeat it, the
  // refused unregistration included.
  for (const auto* resource : {tumbe::resource::execution, tumbe::resource::unregistration}) {
    auto request = sent(resource);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getStringData(tumbe::key::request_id), launch->getRequestId());
  }
}

}  // namespace
