// The handler table and the request/answer bookkeeping over a real queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/CommonDirectory.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "testsupport/machine_root.h"

namespace tessaband::plugin::internal {
namespace {

namespace fs = std::filesystem;

// Passed as the first actor of createRequest. The tests expect it back as to() of an answer, and
// kSource as from().
const MessageActor kTarget(L"mtessntf", L"alice");

// Narrows each wide character on its own, which is right for ASCII only; that is enough for
// resources such as /one/.
std::string narrowOf(const std::wstring& text) { return std::string(text.begin(), text.end()); }
const MessageActor kSource(L"mtessman", L"alice");

// The manager's sender and the receiver share one queue, so whatever the manager sends comes back
// into m_inbox, where sent() and nothingSent() look at it. Traffic towards the manager does not
// use the queue: the tests hand requests and answers straight to dispatch().
class MessageManagerTest : public ::testing::Test {
 protected:
  MessageManagerTest()
      : m_receiver(kName), m_sender(std::make_shared<msg_queue::Sender>(kName)), m_manager(m_sender) {
    // Started in the body rather than in the initialiser list, when every member the callback
    // touches has been built.
    m_receiver.start(
        [this](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials&) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_inbox.push_back(bytes);
          m_arrived.notify_all();
        },
        nullptr);
  }

  // The next message the manager put into its queue.
  Message sent() {
    // Waits because a message arrives some time after send() returns. A timeout throws, which
    // fails the test instead of handing back an empty message.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !m_inbox.empty(); }))
      throw std::runtime_error("nothing was sent");
    std::vector<std::uint8_t> bytes = std::move(m_inbox.front());
    m_inbox.pop_front();
    // A marker can still be here when an earlier nothingSent() found a real message in front of
    // it. It has been taken out by now, so it cannot disturb a later call.
    if (bytes == kMarker) throw std::runtime_error("nothing was sent");
    return Message::fromBytes(bytes);
  }
  // Nothing is waiting: a marker sent behind everything else (first in, first out) arrives first.
  bool nothingSent() {
    // The marker must go through the manager's own sender to line up behind its messages. A failed
    // send or a timeout gives false, so a queue that does not work is not mistaken for an empty
    // one.
    if (!m_sender->send(kMarker)) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !m_inbox.empty(); })) return false;
    // A real message in front stays in the inbox, where sent() can still fetch it; only the marker
    // is removed.
    bool empty = m_inbox.front() == kMarker;
    if (empty) m_inbox.pop_front();
    return empty;
  }

  // Only builds the request: nothing is sent, and it becomes pending only through
  // createRequestSender. Given to dispatch() instead, it plays a request coming in from outside.
  Message requestTo(const std::wstring& resource, Message::Method method = Message::METHOD_GET) {
    return m_manager.createRequest(kTarget, kSource, method, resource);
  }

  // Starts from the request's own createResponse(), so the answer carries what dispatch() needs to
  // find the pending request.
  static Message answerTo(const Message& request, std::shared_ptr<MessageResponse> response) {
    Message answer = request.createResponse();
    answer.setResponse(std::move(response));
    return answer;
  }

  // The order of these members matters. The machine root is built before the queue and destroyed
  // after it, kName is ready when the receiver and sender are initialised with it, and the mutex,
  // condition and inbox outlive the receiver whose callback uses them.
  test::MachineRoot m_machine;
  const std::wstring kName = L"marvu_tsb__mgrtest";
  const std::vector<std::uint8_t> kMarker{0xc1};  // never a message: 0xc1 is no MessagePack byte
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::deque<std::vector<std::uint8_t>> m_inbox;
  msg_queue::Receiver m_receiver;
  std::shared_ptr<msg_queue::Sender> m_sender;
  MessageManager m_manager;
};

// "system/plugin" and "/system/plugin/" are the same key, so the second handler replaces the
// first: calls ends at 10, where 1 would mean the first had won and 11 that both had run.
TEST_F(MessageManagerTest, HandlersAreFoundByNormalisedResourceAndTheLastRegistrationWins) {
  int calls = 0;
  m_manager.registerRequestHandler(Message::METHOD_GET, L"system/plugin",
                                   [&](const Message&, ResponseSender&) { calls += 1; });
  m_manager.registerRequestHandler(Message::METHOD_GET, L"/system/plugin/",
                                   [&](const Message& request, ResponseSender& responder) {
                                     calls += 10;
                                     Message answer = request.createResponse();
                                     answer.setStringData(L"k", L"v");
                                     EXPECT_TRUE(responder.sendComplete(answer));
                                   });
  m_manager.dispatch(requestTo(L"/system/plugin/"));
  EXPECT_EQ(calls, 10);
  const Message answer = sent();
  ASSERT_TRUE(answer.hasResponse());
  EXPECT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_COMPLETE);
  EXPECT_EQ(answer.getStringData(L"k"), L"v");
  EXPECT_EQ(answer.to(), kTarget);
  EXPECT_EQ(answer.from(), kSource);
}

TEST_F(MessageManagerTest, UnknownResourceOrMethodIsAnsweredWithAnError) {
  // Registering GET alone separates the two errors: another method on this resource gives 405,
  // while an unregistered resource gives 404 whatever the method.
  m_manager.registerRequestHandler(Message::METHOD_GET, L"/only/get/",
                                   [](const Message&, ResponseSender&) {});
  // The second row shows that the details quote the normalised resource, x becoming /x/. In the
  // last row 7 has no method name, so the name is empty and two spaces remain in the text.
  const struct {
    std::wstring resource;
    std::int32_t method;
    std::uint16_t code;
    std::wstring details;
  } cases[] = {
      {L"/x/", Message::METHOD_GET, 404, L"Resource /x/ is not found"},
      {L"x", Message::METHOD_POST, 404, L"Resource /x/ is not found"},
      {L"/only/get/", Message::METHOD_POST, 405, L"Method POST is not allowed for resource /only/get/"},
      {L"/only/get/", Message::METHOD_DELETE, 405, L"Method DELETE is not allowed for resource /only/get/"},
      {L"/only/get/", 7, 405, L"Method  is not allowed for resource /only/get/"},
  };
  for (const auto& c : cases) {
    const Message request = requestTo(c.resource, static_cast<Message::Method>(c.method));
    m_manager.dispatch(request);
    const Message answer = sent();
    ASSERT_TRUE(answer.hasResponse());
    ASSERT_EQ(answer.getResponse()->getType(), MessageResponse::TYPE_ERROR);
    // The cast is valid only because the assertion above has ended the test for any other response
    // type.
    const MessageError& error = static_cast<const MessageResponseError&>(*answer.getResponse()).getError();
    EXPECT_EQ(error.getCode(), c.code) << c.details;
    EXPECT_EQ(error.getDetails(), c.details);
    EXPECT_EQ(error.getDomain(), MessageError::makeDomain(L"pluginframework"));
    EXPECT_EQ(answer.requestId(), request.requestId());
    EXPECT_EQ(answer.to(), kTarget);
    // Each request gets exactly one answer; this also leaves the queue empty for the next case.
    EXPECT_TRUE(nothingSent());
  }
}

TEST_F(MessageManagerTest, AnswersReachTheirCallbacksInOrderUntilTheFinalOne) {
  Message request = requestTo(L"/work/", Message::METHOD_POST);
  request.setIntegerData(L"n", 1);
  std::vector<std::string> log;
  // The sender keeps the request as it is at this moment, so n is sent and a field set afterwards
  // is not.
  RequestSender sender = m_manager.createRequestSender(request);
  request.setIntegerData(L"late", 2);  // not sent
  sender.onAccepted([&](const Message&) { log.push_back("accept"); })
      .onProgress([&](const Message&, std::uint8_t p) { log.push_back("progress " + std::to_string(p)); })
      .onCompleted([&](const Message&) { log.push_back("complete"); })
      .onError([&](const Message&, const MessageError&) { log.push_back("error"); });
  ASSERT_TRUE(sender.send());
  const Message wire = sent();
  EXPECT_EQ(wire.requestId(), request.requestId());
  EXPECT_EQ(wire.getIntegerData(L"n"), 1);
  EXPECT_EQ(wire.getDataType(L"late"), Message::DATA_NONE);
  EXPECT_TRUE(sender.send());  // the same bytes again
  EXPECT_EQ(sent().toBytes(), wire.toBytes());

  // Sending twice did not add a second entry: the request is pending once, from the creation of
  // its sender.
  EXPECT_EQ(m_manager.pendingCount(), 1u);
  // dispatch() runs the callbacks before it returns, so the log needs no lock and its order is the
  // order of the calls.
  m_manager.dispatch(answerTo(request, MessageResponse::createAccept()));
  m_manager.dispatch(answerTo(request, MessageResponse::createProgress(10)));
  m_manager.dispatch(answerTo(request, MessageResponse::createProgress(20)));
  EXPECT_EQ(m_manager.pendingCount(), 1u);
  m_manager.dispatch(answerTo(request, MessageResponse::createComplete()));
  EXPECT_EQ(m_manager.pendingCount(), 0u);
  // Neither this answer nor the next has a pending request, so both are dropped without a callback
  // or an exception.
  m_manager.dispatch(answerTo(request, MessageResponse::createComplete()));  // after the final answer
  m_manager.dispatch(answerTo(requestTo(L"/other/"), MessageResponse::createComplete()));  // never pending
  EXPECT_EQ(log, (std::vector<std::string>{"accept", "progress 10", "progress 20", "complete"}));
}

TEST_F(MessageManagerTest, AnErrorAnswerCallsOnlyTheErrorCallbackAndEndsTheRequest) {
  const Message request = requestTo(L"/work/");
  std::vector<std::string> log;
  // The returned sender is discarded after the callbacks are set, yet they still run: the manager
  // keeps them with the pending request. Nothing has to be sent for that.
  m_manager.createRequestSender(request)
      .onCompleted([&](const Message&) { log.push_back("complete"); })
      .onError([&](const Message&, const MessageError& e) {
        log.push_back("error " + std::to_string(e.getCode()) + " " + e.what());
      });
  // The third argument of MessageError, its details, is what what() returns, hence "error 5002
  // bad".
  m_manager.dispatch(answerTo(request, MessageResponse::createError(MessageError(L"d", 5002, L"bad"))));
  EXPECT_EQ(log, std::vector<std::string>{"error 5002 bad"});
  EXPECT_EQ(m_manager.pendingCount(), 0u);
}

TEST_F(MessageManagerTest, DataStreamFilesOfTheFinalAnswerAreDeletedAfterItsCallback) {
  const Message request = requestTo(L"/file/");
  const fs::path file(TempStorage::createTemporaryPath(L"mgrtest"));
  ASSERT_FALSE(file.empty());
  std::ofstream(file) << "result";
  bool existedInCallback = false;
  m_manager.createRequestSender(request)
      .onAccepted([&](const Message& answer) {
        existedInCallback = fs::exists(answer.getDataStream(L"f").getPath());
      })
      .onCompleted([&](const Message& answer) {
        // Overwrites the value from the accept callback, so the check at the end speaks for the
        // final answer.
        existedInCallback = fs::exists(answer.getDataStream(L"f").getPath());
      });
  Message accept = answerTo(request, MessageResponse::createAccept());
  accept.setDataStream(L"f", DataStream(file.wstring()));
  m_manager.dispatch(accept);
  EXPECT_TRUE(fs::exists(file));  // not a final answer
  Message complete = answerTo(request, MessageResponse::createComplete());
  complete.setDataStream(L"f", DataStream(file.wstring()));
  m_manager.dispatch(complete);
  EXPECT_TRUE(existedInCallback);
  // The file was still there inside the callback, so dispatch() deletes it only once the callback
  // has returned.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MessageManagerTest, ACallbackThatThrowsLeavesTheRequestPending) {
  const Message request = requestTo(L"/work/");
  m_manager.createRequestSender(request).onCompleted(
      [](const Message&) { throw std::runtime_error("boom"); });
  // The exception passes through dispatch() to the caller. The entry is removed only after its
  // callback returns normally, so a throwing one leaves it in place.
  EXPECT_THROW(m_manager.dispatch(answerTo(request, MessageResponse::createComplete())), std::runtime_error);
  EXPECT_EQ(m_manager.pendingCount(), 1u);
}

TEST_F(MessageManagerTest, HandlersRunWithoutTheLockAndMayUseTheManager) {
  // The handler changes both the handler table and the pending requests while dispatch() is still
  // running. If dispatch() held a non-recursive lock around the handler, these calls would
  // deadlock.
  m_manager.registerRequestHandler(Message::METHOD_GET, L"/outer/", [&](const Message&, ResponseSender&) {
    m_manager.registerRequestHandler(Message::METHOD_GET, L"/inner/", [](const Message&, ResponseSender&) {});
    m_manager.createRequestSender(requestTo(L"/inner/")).send();
  });
  m_manager.dispatch(requestTo(L"/outer/"));
  // The one pending request is the /inner/ request made inside the handler; dispatched requests
  // are not counted.
  EXPECT_EQ(m_manager.pendingCount(), 1u);
  // The new handler is found but answers nothing, so the queue holds only the /inner/ request sent
  // from the outer handler.
  m_manager.dispatch(requestTo(L"/inner/"));
  EXPECT_EQ(sent().resource(), L"/inner/");
  EXPECT_TRUE(nothingSent());
}

TEST_F(MessageManagerTest, RequestsGetFreshUuids) {
  // Lower-case 8-4-4-4-12.
  const auto isUuid = [](const std::wstring& id) {
    // 32 hex digits and 4 dashes make 36 characters. The dashes follow groups of 8, 4, 4 and 4,
    // which puts them at 8, 13, 18 and 23 and leaves 12 digits at the end.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // At a dash position only "-" passes; elsewhere only 0-9 and a-f do, so upper-case digits
      // are refused.
      if (dash ? id[i] != L'-' : !((id[i] >= L'0' && id[i] <= L'9') || (id[i] >= L'a' && id[i] <= L'f')))
        return false;
    }
    return true;
  };
  const Message a = requestTo(L"r");
  const Message b = requestTo(L"r");
  EXPECT_TRUE(isUuid(a.requestId())) << a.requestId();
  EXPECT_NE(a.requestId(), b.requestId());
  // The resource is normalised when the request is created, before any dispatch.
  EXPECT_EQ(a.resource(), L"/r/");
  EXPECT_FALSE(a.hasResponse());
  EXPECT_TRUE(a.getDataKeys().empty());
}

// Closed when no answer can come any more: each pending request gets the error as its final
// answer (once dispatched, after what came before), and a request made or sent afterwards is not
// sent at all.
TEST_F(MessageManagerTest, ClosingAnswersEveryPendingRequestWithTheErrorAndStopsLaterSends) {
  const Message first = requestTo(L"/one/");
  const Message second = requestTo(L"/two/");
  std::vector<std::string> log;
  auto sender = m_manager.createRequestSender(first);
  sender.onAccepted([&](const Message&) { log.push_back("accept one"); })
      .onError([&](const Message& answer, const MessageError& e) {
        // The made-up answer still carries the resource of its request, so a callback can tell
        // which one failed.
        log.push_back("error one " + std::to_string(e.getCode()) + " " + narrowOf(answer.resource()));
      });
  m_manager.createRequestSender(second).onError(
      [&](const Message&, const MessageError& e) { log.push_back("error two " + std::string(e.what())); });
  m_manager.dispatch(answerTo(first, MessageResponse::createAccept()));
  // closePending() only returns the error answers; the callbacks run when these are dispatched.
  // That lets the caller deliver them behind answers that arrived earlier, such as the accept
  // above.
  const auto answers = m_manager.closePending(MessageError(L"d", 5006, L"gone"));
  ASSERT_EQ(answers.size(), 2u);
  for (const Message& answer : answers) m_manager.dispatch(answer);
  // Sorted so that the test does not depend on the order in which closePending() lists the
  // requests.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"accept one", "error one 5006 /one/", "error two gone"}));
  EXPECT_EQ(m_manager.pendingCount(), 0u);
  // This sender was created before the closing, the one below after it; both must refuse.
  EXPECT_FALSE(sender.send());
  EXPECT_FALSE(m_manager.createRequestSender(requestTo(L"/three/")).send());
  // A request made after the closing is not recorded as pending either, so nothing waits for an
  // answer that cannot come.
  EXPECT_EQ(m_manager.pendingCount(), 0u);
  EXPECT_TRUE(nothingSent());
}

// Failing what is pending now (its answers are no longer awaited) ends those requests alone: each
// gets the error as its final answer, and a request made afterwards is sent and answered as ever.
TEST_F(MessageManagerTest, FailingThePendingRequestsLeavesLaterRequestsToBeSentAndAnswered) {
  const Message first = requestTo(L"/one/");
  std::vector<std::string> log;
  auto sender = m_manager.createRequestSender(first);
  sender.onError([&](const Message&, const MessageError& e) {
    log.push_back("error one " + std::to_string(e.getCode()));
  });
  // Unlike closePending(), this leaves the manager open: only the requests pending at this moment
  // are failed.
  const auto answers = m_manager.failPending(MessageError(L"d", 6006, L"not awaited"));
  ASSERT_EQ(answers.size(), 1u);
  m_manager.dispatch(answers.front());
  EXPECT_EQ(log, (std::vector<std::string>{"error one 6006"}));
  EXPECT_EQ(m_manager.pendingCount(), 0u);
  // Its request has had its final answer, so the old sender refuses, although the manager still
  // sends for others.
  EXPECT_FALSE(sender.send());

  const Message later = requestTo(L"/two/");
  auto laterSender = m_manager.createRequestSender(later);
  laterSender.onCompleted([&](const Message&) { log.push_back("completed two"); });
  ASSERT_TRUE(laterSender.send());
  // The first message in the queue is /two/, which also shows that the refused send above put
  // nothing there.
  EXPECT_EQ(sent().resource(), L"/two/");
  m_manager.dispatch(answerTo(later, MessageResponse::createComplete()));
  EXPECT_EQ(log, (std::vector<std::string>{"error one 6006", "completed two"}));
  EXPECT_EQ(m_manager.pendingCount(), 0u);
}

}  // namespace
}  // namespace tessaband::plugin::internal
