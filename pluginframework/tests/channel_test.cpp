/*
 * Tests how HandlingMessageChannel queues dispatchers, hands them to its workers and keeps the
 * answers of one request in order, and how MessageManager turns a handler's outcome into answers.
 * The queue tests drive push, pop and done by hand on a channel that was not started; later ones
 * start it and let workers run the handlers and callbacks registered in the manager. What the
 * manager sends passes through a message queue into the fixture's answers list, guarded by a mutex
 * because it fills while a test reads it. Answers therefore arrive with a delay, and tests poll
 * with eventually before checking them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/HandlingMessageChannel.h"
#include "testsupport/fake_service.h"
#include "testsupport/machine_root.h"

using namespace std::chrono_literals;
using tessaband::plugin::HandlingMessageChannel;
using tessaband::plugin::HandlingMessageThread;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageDispatcher;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::ResponseSender;
using tessaband::plugin::internal::MessageManager;
using tessaband::test::eventually;

namespace {

// Each call makes a fresh UUID, so two calls with the same resource are still two separate
// requests to the channel and the manager.
Message request(const std::wstring& resource) {
  return Message(MessageActor(L"to", L""), MessageActor(L"from", L""), UuidUtl::createUuidString(),
                 Message::METHOD_GET, resource);
}

// A manager whose answers go into a queue that the test reads back.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest()
      : outbox(std::make_shared<tessaband::msg_queue::Receiver>(L"channel_test_outbox")),
        manager(std::make_shared<tessaband::msg_queue::Sender>(L"channel_test_outbox")) {
    // Started in the constructor body, when the mutex and the answers list already exist, since
    // the callback uses both.
    outbox->start(
        [this](const std::vector<std::uint8_t>& bytes, const tessaband::msg_queue::SenderCredentials&) {
          Message m = Message::fromBytes(bytes);
          std::lock_guard<std::mutex> lock(mutex);
          answers.push_back(m);
        },
        [](const tessaband::msg_queue::Error&) {});
  }
  // The receiver must stop here: answers and mutex are declared after outbox and so are destroyed
  // before it, and a callback still running would touch dead members.
  ~ChannelTest() override { outbox->stop(); }

  // Returns copies taken under the lock, so the caller can walk the result while more answers come
  // in. A message without a response is skipped.
  std::vector<Message> answersOfType(MessageResponse::Type type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Message> out;
    for (const auto& a : answers)
      if (a.getResponse() && a.getResponse()->getType() == type) out.push_back(a);
    return out;
  }

  // Declared first, so it is set up before the queue and the manager and torn down after both.
  tessaband::test::MachineRoot machine;
  std::shared_ptr<tessaband::msg_queue::Receiver> outbox;
  MessageManager manager;
  std::mutex mutex;
  std::vector<Message> answers;
};

}  // namespace

TEST(HandlingMessageChannelTest, QueueBasics) {
  EXPECT_EQ(HandlingMessageChannel::create(L""), nullptr);
  auto channel = HandlingMessageChannel::create(L"request");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name(), L"request");
  EXPECT_FALSE(channel->push(nullptr));
  std::vector<std::shared_ptr<MessageDispatcher>> pushed;
  for (int i = 0; i < 3; ++i) {
    // The manager may be null here because the dispatchers are only moved through the queue and
    // never dispatched.
    pushed.push_back(
        std::make_shared<MessageDispatcher>(request(L"/r" + std::to_wstring(i) + L"/"), nullptr));
    EXPECT_TRUE(channel->push(pushed.back()));
  }
  // No done call is needed between these pops: the three requests have different ids, so none
  // holds back another.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(channel->pop(), pushed[i]);
  // On an empty queue pop returns null at once instead of waiting.
  EXPECT_EQ(channel->pop(), nullptr);
}

TEST(HandlingMessageChannelTest, AnswersOfOneRequestArePoppedOneAtATimeInOrder) {
  auto channel = HandlingMessageChannel::create(L"response");
  Message base = request(L"/x/");
  Message accept = base.createResponse();
  accept.setResponse(MessageResponse::createAccept());
  Message complete = base.createResponse();
  complete.setResponse(MessageResponse::createComplete());
  Message other = request(L"/y/").createResponse();
  other.setResponse(MessageResponse::createComplete());
  auto a = std::make_shared<MessageDispatcher>(accept, nullptr);
  auto c = std::make_shared<MessageDispatcher>(complete, nullptr);
  auto o = std::make_shared<MessageDispatcher>(other, nullptr);
  channel->push(a);
  channel->push(c);
  channel->push(o);
  EXPECT_EQ(channel->pop(), a);
  EXPECT_EQ(channel->pop(), o);  // the Complete waits while its Accept is in hand
  // Null does not mean empty: c is still queued, but nothing may be handed out until done(a)
  // releases its request.
  EXPECT_EQ(channel->pop(), nullptr);
  channel->done(a);
  EXPECT_EQ(channel->pop(), c);
}

// A Progress still waiting gives way to a newer one of its request; Accept and Complete stay, in
// order, and another request's Progress is its own.
TEST(HandlingMessageChannelTest, AWaitingProgressGivesWayToANewerOneOfItsRequest) {
  auto channel = HandlingMessageChannel::create(L"response");
  const Message base = request(L"/x/");
  // Builds an answer to the given request; answers made from the same message share its request
  // id, which is what the channel groups them by.
  const auto answer = [&](const Message& of, std::shared_ptr<MessageResponse> response) {
    Message m = of.createResponse();
    m.setResponse(std::move(response));
    return std::make_shared<MessageDispatcher>(m, nullptr);
  };
  auto accept = answer(base, MessageResponse::createAccept());
  auto p10 = answer(base, MessageResponse::createProgress(10));
  auto p20 = answer(base, MessageResponse::createProgress(20));
  auto p30 = answer(base, MessageResponse::createProgress(30));
  auto complete = answer(base, MessageResponse::createComplete());
  auto other = answer(request(L"/y/"), MessageResponse::createProgress(50));
  // Push reports true for p20 and p30 as well, although each takes the place of the Progress
  // waiting before it. What remains is accept, p30 and complete for one request, and other for the
  // second.
  for (const auto& d : {accept, p10, other, p20, p30, complete}) ASSERT_TRUE(channel->push(d));
  EXPECT_EQ(channel->pop(), accept);
  EXPECT_EQ(channel->pop(), other);
  EXPECT_EQ(channel->pop(), nullptr);
  channel->done(accept);
  // Only the newest Progress is left, and it still comes out ahead of the Complete that was pushed
  // after it.
  EXPECT_EQ(channel->pop(), p30);
  // In hand, a Progress is not replaced: the next one waits behind it.
  auto p40 = answer(base, MessageResponse::createProgress(40));
  ASSERT_TRUE(channel->push(p40));
  channel->done(p30);
  // p40 was pushed after complete, so it has to wait for both p30 and complete to be done; the
  // order is that of the queue, not of the answer type.
  EXPECT_EQ(channel->pop(), complete);
  channel->done(complete);
  EXPECT_EQ(channel->pop(), p40);
}

TEST(HandlingMessageChannelTest, ThreadStartsOnceAndIdleChannelStopsFast) {
  auto channel = HandlingMessageChannel::create(L"request");
  ASSERT_TRUE(channel->start());
  // The thread gets a raw pointer to the channel; being declared later, it is destroyed first,
  // while the channel still exists.
  HandlingMessageThread thread(L"t", channel.get());
  EXPECT_TRUE(thread.start());
  EXPECT_FALSE(thread.start());
  thread.stop();
  // A stopped thread cannot be started again, just as a running one cannot be started twice.
  EXPECT_FALSE(thread.start());
  auto begin = std::chrono::steady_clock::now();
  channel->stop();
  // An idle worker waits on its queue, not on a clock: the stop is at once (the bound is for a
  // loaded machine; a missed wake-up would never end).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST_F(ChannelTest, ThrowingHandlersNeverEndTheirWorkersAndAreAnsweredWithAnError) {
  std::atomic<int> good{0};
  manager.registerRequestHandler(
      Message::METHOD_GET, L"/message_error/", [](const Message&, ResponseSender&) {
        throw MessageError(MessageError::frameworkDomain(), 4242, L"handler says no");
      });
  manager.registerRequestHandler(Message::METHOD_GET, L"/std_error/",
                                 [](const Message&, ResponseSender&) { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so only a catch-all handler can keep this throw from ending
  // the worker.
  manager.registerRequestHandler(Message::METHOD_GET, L"/other/",
                                 [](const Message&, ResponseSender&) { throw 7; });
  manager.registerRequestHandler(Message::METHOD_GET, L"/good/", [&](const Message& m, ResponseSender& r) {
    Message answer = m.createResponse();
    r.sendComplete(answer);
    ++good;
  });
  auto channel = HandlingMessageChannel::create(L"request");
  ASSERT_TRUE(channel->start());
  // More throws than workers: with a worker lost per throw nothing would be left for the rest.
  for (int i = 0; i < 4; ++i) {
    channel->push(std::make_shared<MessageDispatcher>(request(L"/message_error/"), &manager));
    channel->push(std::make_shared<MessageDispatcher>(request(L"/std_error/"), &manager));
    channel->push(std::make_shared<MessageDispatcher>(request(L"/other/"), &manager));
  }
  for (int i = 0; i < 5; ++i)
    channel->push(std::make_shared<MessageDispatcher>(request(L"/good/"), &manager));
  EXPECT_TRUE(eventually([&] { return good == 5; }));
  // Four rounds of three throwing requests make 12 errors: 4 keep the MessageError's own code
  // 4242, and the other 8 become the generic code 500.
  ASSERT_TRUE(eventually([&] { return answersOfType(MessageResponse::TYPE_ERROR).size() == 12; }));
  int own = 0, generic = 0;
  for (const auto& answer : answersOfType(MessageResponse::TYPE_ERROR)) {
    auto error =
        std::static_pointer_cast<tessaband::plugin::MessageResponseError>(answer.getResponse())->getError();
    if (error.getCode() == 4242) {
      ++own;
      EXPECT_EQ(error.getDetails(), L"handler says no");
    } else {
      ++generic;
      EXPECT_EQ(error.getCode(), 500);
      EXPECT_EQ(error.getDomain(), MessageError::frameworkDomain());
    }
  }
  EXPECT_EQ(own, 4);
  EXPECT_EQ(generic, 8);
  channel->stop();
}

TEST_F(ChannelTest, AcceptIsHandledBeforeCompleteOfTheSameRequest) {
  Message req = request(L"/slow/");
  std::atomic<int> order{0};
  std::atomic<int> acceptAt{0}, completeAt{0};
  auto sender = manager.createRequestSender(req);
  sender.onAccepted([&](const Message&) {
    // The pause gives another worker ample time to overtake with the Complete. If it did,
    // completeAt would become 1 and both order checks below would fail.
    std::this_thread::sleep_for(150ms);  // a slow accept callback
    acceptAt = ++order;
  });
  sender.onCompleted([&](const Message&) { completeAt = ++order; });
  auto channel = HandlingMessageChannel::create(L"response");
  ASSERT_TRUE(channel->start());
  Message accept = req.createResponse();
  accept.setResponse(MessageResponse::createAccept());
  Message complete = req.createResponse();
  complete.setResponse(MessageResponse::createComplete());
  channel->push(std::make_shared<MessageDispatcher>(accept, &manager));
  channel->push(std::make_shared<MessageDispatcher>(complete, &manager));
  ASSERT_TRUE(eventually([&] { return completeAt != 0; }, 5s));
  EXPECT_EQ(acceptAt, 1);
  EXPECT_EQ(completeAt, 2);
  // The wait above can end while the Complete callback is still running, so the request must
  // already be off the pending list by the time that callback is called.
  EXPECT_EQ(manager.pendingCount(), 0u);
  channel->stop();
}

TEST_F(ChannelTest, ThrowingAnswerCallbackIsLoggedAndTheWorkerGoesOn) {
  auto channel = HandlingMessageChannel::create(L"response");
  ASSERT_TRUE(channel->start());
  std::atomic<int> completed{0};
  for (int i = 0; i < 8; ++i) {
    Message req = request(L"/r/");
    auto sender = manager.createRequestSender(req);
    // The loop index is captured by value because the callback can run after the loop has moved
    // on. Requests 0, 2, 4 and 6 throw, yet all 8 must be counted.
    sender.onCompleted([&, i](const Message&) {
      ++completed;
      if (i % 2 == 0) throw std::runtime_error("callback fails");
    });
    Message complete = req.createResponse();
    complete.setResponse(MessageResponse::createComplete());
    channel->push(std::make_shared<MessageDispatcher>(complete, &manager));
  }
  EXPECT_TRUE(eventually([&] { return completed == 8; }));
  EXPECT_TRUE(answersOfType(MessageResponse::TYPE_ERROR).empty());  // answers are never answered
  channel->stop();
}

TEST_F(ChannelTest, FiveWorkersHandleFiveRequestsAtOnce) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  manager.registerRequestHandler(Message::METHOD_GET, L"/held/", [&](const Message& m, ResponseSender& r) {
    int now = ++inside;
    // Raises most to now without losing a higher value from another worker: a failed exchange
    // reloads seen, so with now 4 and a rival's 5 the loop ends and 5 stays.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock<std::mutex> lock(gate);
    // Waiting releases the gate, so the other workers can get in too. The time limit lets handlers
    // finish even if the test never opens it.
    opened.wait_for(lock, 10s, [&] { return open; });
    // Counted down before the handler returns, so a worker taking its next request is not counted
    // twice.
    --inside;
    Message answer = m.createResponse();
    r.sendComplete(answer);
  });
  auto channel = HandlingMessageChannel::create(L"request");
  ASSERT_TRUE(channel->start());
  for (int i = 0; i < 7; ++i)
    channel->push(std::make_shared<MessageDispatcher>(request(L"/held/"), &manager));
  EXPECT_TRUE(eventually([&] { return inside == 5; }));
  EXPECT_EQ(channel->busyCount(), 5);
  // Of 7 requests, 5 are held inside handlers and the remaining 2 wait in the queue.
  EXPECT_EQ(channel->queuedCount(), 2u);
  {
    // The flag is set under the gate, so a worker that has just found it false cannot miss the
    // notification before it sleeps.
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(eventually([&] { return answersOfType(MessageResponse::TYPE_COMPLETE).size() == 7; }));
  EXPECT_EQ(most, 5);
  channel->stop();
}

// A request gets one final answer: what a handler sends after its Complete or Error, or throws
// after it, is only logged; a throw before it leaves the answer to the caller.
TEST_F(ChannelTest, RequestGetsOneFinalAnswerWhateverItsHandlerDoesAfterwards) {
  using Type = MessageResponse::Type;
  struct Case {
    const wchar_t* resource;
    std::function<void(const Message&, ResponseSender&)> handler;
    // An exception leaves dispatch only when the handler had sent no final answer yet.
    bool dispatchThrows;
    std::vector<Type> answers;
  } cases[] = {
      {L"/complete_then_throw/",
       [](const Message& m, ResponseSender& r) {
         Message a = m.createResponse();
         r.sendAccept(a);
         r.sendComplete(a);
         throw std::runtime_error("terminate callback broke");
       },
       false,
       {MessageResponse::TYPE_ACCEPT, MessageResponse::TYPE_COMPLETE}},
      {L"/error_then_throw/",
       [](const Message& m, ResponseSender& r) {
         Message a = m.createResponse();
         r.sendError(a, MessageError(MessageError::frameworkDomain(), 4000, L"no"));
         throw 1;
       },
       false,
       {MessageResponse::TYPE_ERROR}},
      {L"/complete_twice/",
       [](const Message& m, ResponseSender& r) {
         Message a = m.createResponse();
         EXPECT_TRUE(r.sendComplete(a));
         EXPECT_FALSE(r.sendComplete(a));
         EXPECT_FALSE(r.sendError(a, MessageError(MessageError::frameworkDomain(), 500, L"late")));
         EXPECT_FALSE(r.sendProgress(a, 50));
       },
       false,
       {MessageResponse::TYPE_COMPLETE}},
      {L"/throw_before_final/",
       [](const Message& m, ResponseSender& r) {
         Message a = m.createResponse();
         r.sendAccept(a);
         // Only the Accept is expected: dispatch is called directly here, so there is no channel
         // worker to turn the exception into an Error.
         throw std::runtime_error("broke early");
       },
       true,
       {MessageResponse::TYPE_ACCEPT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StringUtl::toUtf8(c.resource));
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.clear();
    }
    manager.registerRequestHandler(Message::METHOD_GET, c.resource, c.handler);
    Message req = request(c.resource);
    bool threw = false;
    try {
      manager.dispatch(req);
    } catch (...) {
      // The catch-all is needed because one handler throws an int.
      threw = true;
    }
    EXPECT_EQ(threw, c.dispatchThrows);
    // A marker behind the answers: once it is read, everything sent before it has been read.
    Message marker = request(L"/marker/").createResponse();
    // The marker goes through the same queue as the handler's answers, which is why its arrival
    // proves that they have been read.
    ResponseSender markerSender = manager.createResponseSender();
    ASSERT_TRUE(markerSender.sendProgress(marker, 1));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !answers.empty() && answers.back().requestId() == marker.requestId();
    }));
    std::vector<Type> seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& a : answers)
        if (a.requestId() == req.requestId()) seen.push_back(a.getResponse()->getType());
    }
    // Compares the whole sequence, so an extra, missing or reordered answer fails the case.
    EXPECT_EQ(seen, c.answers);
  }
}
