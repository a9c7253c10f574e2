// The upload request to the download module over a framework connected to the service stand-in:
// what it sends, how each answer ends the wait, and the wait's silence limit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "messaging/MessageResponse.h"
#include "plugins/logtransmission/LogTransmissionRequest.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::sorvo::LogTransmissionRequest;
using tessaband::test::LogCapture;
using namespace std::chrono_literals;

namespace {

// Registers the environment during static initialization, before the tests run; the pointer itself
// is not used afterwards.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"mtesslog");

// Leaves out answers, which carry a response, and compares only the beginning of the resource, so
// the path is found with and without a closing slash.
bool isUpload(const Message& m) {
  return !m.hasResponse() && m.method() == Message::METHOD_POST &&
         m.resource().rfind(L"/send_log_transmission", 0) == 0;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class UploadRequestTest : public tessaband::test::ConnectedFrameworkTest<> {
 protected:
  UploadRequestTest() : ConnectedFrameworkTest("lidrau", 2000ms) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect({"-l", "start_from_k"})); }

  std::future<bool> upload(std::chrono::milliseconds limit = 10s) {
    // request() blocks until an answer or the silence limit ends it, so it needs a thread of its
    // own. The future of std::async waits in its destructor, so a test that fails early still lets
    // the call end before the fixture and its framework go.
    return std::async(std::launch::async, [this, limit] {
      return LogTransmissionRequest::request(*framework, L"/data/_temp/mtesslog/pkg.zip", limit);
    });
  }
  // Empty if no upload arrives within five seconds; callers must check it before use.
  std::optional<Message> nextUpload() { return service->next(isUpload, 5s); }
};

TEST_F(UploadRequestTest, SendsTheTwoKeysToTheOwnUsersModule) {
  auto result = upload();
  const auto request = nextUpload();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->to().plugin(), L"mtessaxb");
  // The user in the address is empty; the own user's name travels under process_owner instead.
  EXPECT_EQ(request->to().user(), L"");
  EXPECT_EQ(request->getStringData(L"process_owner"), framework->getUserName());
  // Exactly two keys beside what the framework puts into every request.
  const Message plain =
      framework->createRequestMessageForOwnUser(L"mtessaxb", Message::METHOD_POST, L"/send_log_transmission");
  std::set<std::wstring> added;
  for (const auto& key : request->getDataKeys()) added.insert(key);
  for (const auto& key : plain.getDataKeys()) added.erase(key);
  EXPECT_EQ(added, (std::set<std::wstring>{L"log_transmission_file_path", L"proxy_url"}));
  EXPECT_EQ(request->getStringData(L"log_transmission_file_path"), L"/data/_temp/mtesslog/pkg.zip");
  EXPECT_EQ(request->getDataType(L"proxy_url"), Message::DATA_STRING);
  // Both answers are sent before get(); otherwise the call would stay silent until its limit of
  // ten seconds and return false.
  tessaband::test::FakeService::answer(*request, MessageResponse::createAccept());
  tessaband::test::FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(result.get());
}

// How each answer sequence ends the call.
struct AnswerCase {
  const char* name;
  std::vector<tessaband::test::Reply> replies;
  bool expected;
  const char* lastCallback;
};

TEST_F(UploadRequestTest, AnswersTable) {
  const auto error = tessaband::test::errorReply(L"mtessaxb", 500);
  // Complete and Error each end the wait, with or without an Accept before them. Accept alone does
  // not, so no row ends with it.
  const AnswerCase cases[] = {
      {"Complete at once", {tessaband::test::completeReply}, true, "onCompleted"},
      {"Accept then Complete",
       {tessaband::test::acceptReply, tessaband::test::completeReply},
       true,
       "onCompleted"},
      {"Accept then Error", {tessaband::test::acceptReply, error}, false, "onError"},
      {"Error alone", {error}, false, "onError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answered as soon as the request arrives: mostly before the caller has begun to wait.
    service->autoAnswer(Message::METHOD_POST, L"/send_log_transmission/", c.replies);
    // The answers are registered for both spellings of the resource, with and without the closing
    // slash.
    service->autoAnswer(Message::METHOD_POST, L"/send_log_transmission", c.replies);
    const auto mark = LogCapture::mark();
    EXPECT_EQ(upload().get(), c.expected);
    const std::string in =
        std::string("Trace::In Send: POST/resource_send_log_transmission @") + c.lastCallback;
    const std::string out =
        std::string("Trace::Out Send: POST/resource_send_log_transmission @") + c.lastCallback;
    // The callback writes its closing line after it has woken the caller.
    std::string log;
    // Polls for up to 200 times 10 ms, two seconds in all, and goes on as soon as the closing line
    // is there. If it never comes, the counts below fail and print the log.
    for (int i = 0; i < 200; ++i) {
      log = LogCapture::since(mark);
      if (count(log, out) > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(count(log, in), 1u) << log;
    EXPECT_EQ(count(log, out), 1u) << log;
    ASSERT_TRUE(nextUpload());
  }
}

TEST_F(UploadRequestTest, SilenceEndsTheWaitAndALateAnswerChangesNothing) {
  const auto mark = LogCapture::mark();
  // The Accept restarts the silence but does not end the wait. With nothing after it for 300 ms
  // the call gives up and returns false.
  auto result = upload(300ms);
  const auto request = nextUpload();
  ASSERT_TRUE(request);
  tessaband::test::FakeService::answer(*request, MessageResponse::createAccept());
  EXPECT_FALSE(result.get());
  EXPECT_NE(LogCapture::since(mark).find("[Error]"), std::string::npos);
  EXPECT_NE(LogCapture::since(mark).find("got no answer for 300 ms"), std::string::npos);
  // The call has already returned, so handling this answer must not depend on anything that lived
  // only as long as the call.
  tessaband::test::FakeService::answer(*request, MessageResponse::createComplete());
  std::this_thread::sleep_for(100ms);  // the late answer is handled by the framework's thread
}

TEST_F(UploadRequestTest, AcceptAndProgressRestartTheSilence) {
  auto result = upload(1000ms);
  const auto request = nextUpload();
  ASSERT_TRUE(request);
  // 2 s in all, never 1 s without an answer.
  tessaband::test::FakeService::answer(*request, MessageResponse::createAccept());
  // Six steps of 300 ms and the 250 ms after them make 2050 ms, twice the limit of 1000 ms. A
  // limit counted from the start would have ended the call, while the longest gap between answers
  // stays near 300 ms. The progress runs from 0 to 100 in steps of 20.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    tessaband::test::FakeService::answer(*request,
                                         MessageResponse::createProgress(static_cast<std::uint8_t>(i * 20)));
  }
  std::this_thread::sleep_for(250ms);
  // A wait of 0 ms only asks for the state: timeout means that the call has not returned yet.
  ASSERT_EQ(result.wait_for(0ms), std::future_status::timeout) << "still waiting";
  tessaband::test::FakeService::answer(*request, MessageResponse::createComplete());
  EXPECT_TRUE(result.get());
}

TEST_F(UploadRequestTest, AFailedSendAnswersFalseAtOnce) {
  service.reset();  // nobody receives on the service's queue
  const auto mark = LogCapture::mark();
  const auto started = std::chrono::steady_clock::now();
  // The limit is set far above the 30 seconds allowed below, so a call that began to wait would
  // clearly fail the check, while a slow machine still passes.
  EXPECT_FALSE(upload(60s).get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "no wait began";
  EXPECT_NE(LogCapture::since(mark).find("could not be sent"), std::string::npos);
}

}  // namespace
