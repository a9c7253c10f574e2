// Delivery of queued messages: the 46-second window on an injected steady clock, the order of the
// readiness and time checks, revalidation of a dead target, and sending loops that survive errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/Message.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "service/InFlightRequests.h"
#include "service/MessageDestination.h"
#include "service/MessageSender.h"
#include "testsupport/machine_root.h"
#include "testsupport/manual_clock.h"
#include "testsupport/poll.h"

using namespace tessaband::helmswardk;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using Clock = std::chrono::steady_clock;
using tessaband::test::ManualClock;
using namespace std::chrono_literals;

namespace {

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = MessageDestinationManager::create();
    destination = MessageDestination::create(target);
    ASSERT_TRUE(manager->addDestination(destination));
  }

  std::shared_ptr<MessageSender> forward(std::int64_t processId = 0) {
    Message m(target, MessageActor(L"tbsrc", L""), L"id-1", Message::METHOD_GET, L"/echo/");
    if (processId) m.setIntegerData(L"process_id", processId);
    return MessageSender::create(target, m, MessageSender::eForwardToPlugin, m.toBytes(), manager, clock);
  }
  void advance(std::chrono::milliseconds d) { clock->advance(d); }

  tessaband::test::MachineRoot root;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MessageActor target{L"tbtarget", L""};
  std::shared_ptr<MessageDestinationManager> manager;
  std::shared_ptr<MessageDestination> destination;
};

TEST_F(SenderTest, RequestTimesOutAfter46WholeSecondsAndTheDestinationGoes) {
  auto sender = forward();
  EXPECT_EQ(sender->send(), MessageSender::eNeedRetry);
  advance(std::chrono::milliseconds(45900));
  EXPECT_EQ(sender->send(), MessageSender::eNeedRetry);
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(sender->send(), MessageSender::eTimeout);
  EXPECT_FALSE(manager->findDestination(target));
  EXPECT_EQ(sender->send(), MessageSender::eDestinationDoesNotExist);
}

TEST_F(SenderTest, DestinationReadyWhenTheWindowClosesIsStillServed) {
  tessaband::msg_queue::Receiver targetQueue(destination->queueName());
  auto sender = forward();
  EXPECT_EQ(sender->send(), MessageSender::eNeedRetry);
  advance(std::chrono::seconds(50));
  ASSERT_TRUE(destination->setReady(std::make_shared<ProcessId>(static_cast<std::uint32_t>(::getpid()))));
  EXPECT_EQ(sender->send(), MessageSender::eSuccess);
  EXPECT_TRUE(manager->findDestination(target));
}

TEST_F(SenderTest, DeadTargetNeverAdoptsTheRequestersProcessId) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto dead = std::make_shared<ProcessId>(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(destination->setReady(dead));
  // The request carries the (live) requester's id: the dead target is dropped, not re-pointed.
  auto sender = forward(::getpid());
  EXPECT_EQ(sender->send(), MessageSender::eDestinationDoesNotExist);
  EXPECT_EQ(dead->getId(), static_cast<std::uint32_t>(child));
  EXPECT_FALSE(manager->findDestination(target));
}

// A target that is ready but whose end point takes nothing (here nobody receives on it) is tried
// again, never given up after a few rounds: a request while its target takes nothing for its
// delivery window, then it is answered as timed out (the target stays in the table); an answer
// for five seconds. Each message the target takes in the meantime starts the window anew.
TEST_F(SenderTest, AMessageThatFindsNoRoomIsTriedAgainWhileItsTargetReads) {
  ASSERT_TRUE(destination->setReady(std::make_shared<ProcessId>(static_cast<std::uint32_t>(::getpid()))));
  auto request = forward();
  EXPECT_EQ(request->send(), MessageSender::eQueueFull);
  advance(45000ms);
  {
    tessaband::msg_queue::Receiver reading(destination->queueName());
    EXPECT_EQ(forward()->send(), MessageSender::eSuccess);
  }
  EXPECT_EQ(request->send(), MessageSender::eQueueFull);
  advance(45900ms);
  EXPECT_EQ(request->send(), MessageSender::eQueueFull);
  advance(100ms);
  EXPECT_EQ(request->send(), MessageSender::eTimeout);
  EXPECT_TRUE(manager->findDestination(target));

  Message m(target, MessageActor(L"tbsrc", L""), L"id-2", Message::METHOD_GET, L"/echo/");
  m.setResponse(tessaband::plugin::MessageResponse::createComplete());
  auto answer =
      MessageSender::create(target, m, MessageSender::eForwardToPlugin, m.toBytes(), manager, clock);
  EXPECT_EQ(answer->send(), MessageSender::eQueueFull);
  advance(4900ms);
  EXPECT_EQ(answer->send(), MessageSender::eQueueFull);
  advance(100ms);
  EXPECT_EQ(answer->send(), MessageSender::eSendFailed);
}

// A forwarded request is in the table of requests in flight only once its bytes have gone: one that
// finds no room leaves no record, one that went stays until its final answer.
TEST_F(SenderTest, AForwardedRequestIsInFlightOnlyOnceItsBytesWent) {
  auto inFlight = std::make_shared<InFlightRequests>([](const Message&) {});
  ASSERT_TRUE(destination->setReady(std::make_shared<ProcessId>(static_cast<std::uint32_t>(::getpid()))));
  auto noRoom = forward();
  noRoom->setInFlight(inFlight);
  EXPECT_EQ(noRoom->send(), MessageSender::eQueueFull);
  EXPECT_EQ(inFlight->size(), 0u);
  {
    tessaband::msg_queue::Receiver reading(destination->queueName());
    auto sent = forward();
    sent->setInFlight(inFlight);
    EXPECT_EQ(sent->send(), MessageSender::eSuccess);
    EXPECT_EQ(inFlight->size(), 1u);
    inFlight->answered(sent->message().createResponse());
    EXPECT_EQ(inFlight->size(), 0u);
  }
  inFlight->stop();
}

// A sender whose delivery can be scripted.
class ScriptedSender : public MessageSender {
 public:
  ScriptedSender(const std::shared_ptr<MessageDestinationManager>& m, bool throws,
                 SendResult_E result = eSuccess, std::function<void()> onSend = nullptr, bool answer = false)
      : MessageSender(MessageActor(L"x", L""), scripted(answer), eForwardToPlugin, {}, m),
        m_throws(throws),
        m_result(result),
        m_onSend(std::move(onSend)) {}
  SendResult_E send() override {
    ++sends;
    if (m_onSend) m_onSend();
    if (m_throws) throw std::runtime_error("broken handler");
    return m_result;
  }
  void responseError(const tessaband::plugin::MessageError& e) override { errorCode = e.getCode(); }
  std::atomic<int> sends{0};
  std::atomic<int> errorCode{0};

 private:
  static Message scripted(bool answer) {
    Message m(MessageActor(L"x", L""), MessageActor(L"y", L""), L"id", Message::METHOD_GET, L"/r/");
    if (answer) m.setResponse(tessaband::plugin::MessageResponse::createComplete());
    return m;
  }
  bool m_throws;
  SendResult_E m_result;
  std::function<void()> m_onSend;
};

TEST_F(SenderTest, SendingLoopsSurviveExceptions) {
  for (auto type : {SendingMessageChannel::eRequestChannel, SendingMessageChannel::eResponseChannel}) {
    auto channel = SendingMessageChannel::create(type, SendTiming{nullptr, 1ms});
    ASSERT_TRUE(channel);
    auto bad = std::make_shared<ScriptedSender>(manager, true);
    auto good = std::make_shared<ScriptedSender>(manager, false);
    EXPECT_FALSE(channel->push(nullptr));
    ASSERT_TRUE(channel->push(bad));
    ASSERT_TRUE(channel->push(good));
    ASSERT_TRUE(channel->start());
    EXPECT_FALSE(channel->start());
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (good->sends == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bad->sends, 1);
    EXPECT_EQ(good->sends, 1) << "the loop ended after the exception";
    if (type == SendingMessageChannel::eRequestChannel) {
      EXPECT_EQ(bad->errorCode, 5006);
    }
    channel->stop();
    EXPECT_FALSE(channel->pop());
  }
}

// A request that could not be handed over to its target's queue is answered with the
// destination's error; an answer that could not be delivered is not answered in turn.
TEST_F(SenderTest, ARequestThatCannotBeHandedOverIsAnsweredAndAnAnswerIsNot) {
  auto channel =
      SendingMessageChannel::create(SendingMessageChannel::eRequestChannel, SendTiming{nullptr, 1ms});
  ASSERT_TRUE(channel);
  auto request = std::make_shared<ScriptedSender>(manager, false, MessageSender::eSendFailed);
  auto answer = std::make_shared<ScriptedSender>(manager, false, MessageSender::eSendFailed, nullptr, true);
  ASSERT_TRUE(channel->push(answer));
  ASSERT_TRUE(channel->push(request));
  ASSERT_TRUE(channel->start());
  EXPECT_TRUE(tessaband::test::eventually([&] { return request->errorCode != 0; }, 5s));
  EXPECT_EQ(request->errorCode, 5006);
  EXPECT_EQ(answer->sends, 1);
  EXPECT_EQ(answer->errorCode, 0);
  channel->stop();
}

// Answers waiting in the response channel: a Progress gives way to a newer one of the same request
// to the same actor; Accept, Complete and Error stay, in order. A Progress that found no room is
// dropped when a newer one waits.
TEST_F(SenderTest, AWaitingProgressAnswerGivesWayToANewerOneOfItsRequest) {
  auto channel =
      SendingMessageChannel::create(SendingMessageChannel::eResponseChannel, SendTiming{clock, 50ms});
  ASSERT_TRUE(channel);
  const MessageActor requester(L"tbsrc", L"");
  const auto answer = [&](const std::wstring& id,
                          std::shared_ptr<tessaband::plugin::MessageResponse> response,
                          const MessageActor& to) {
    Message m(to, target, id, Message::METHOD_GET, L"/echo/");
    m.setResponse(std::move(response));
    return MessageSender::create(to, m, MessageSender::eForwardToPlugin, m.toBytes(), manager, clock);
  };
  using tessaband::plugin::MessageResponse;
  auto accept = answer(L"id-1", MessageResponse::createAccept(), requester);
  auto p1 = answer(L"id-1", MessageResponse::createProgress(1), requester);
  auto p2 = answer(L"id-1", MessageResponse::createProgress(2), requester);
  auto elsewhere = answer(L"id-1", MessageResponse::createProgress(3), MessageActor(L"tbother", L""));
  auto p4 = answer(L"id-1", MessageResponse::createProgress(4), requester);
  auto complete = answer(L"id-1", MessageResponse::createComplete(), requester);
  auto error =
      answer(L"id-2", MessageResponse::createError(SendingMessageThread::makeTimeoutError(L"x")), requester);
  for (const auto& s : {accept, p1, p2, elsewhere, p4, complete, error}) ASSERT_TRUE(channel->push(s));
  EXPECT_EQ(channel->size(), 5u);
  EXPECT_EQ(channel->pop(), accept);
  EXPECT_EQ(channel->pop(), p4);  // in the place of p1
  EXPECT_EQ(channel->pop(), elsewhere);
  EXPECT_EQ(channel->pop(), complete);
  EXPECT_EQ(channel->pop(), error);
  EXPECT_EQ(channel->pop(), nullptr);
  auto p5 = answer(L"id-3", MessageResponse::createProgress(5), requester);
  auto p6 = answer(L"id-3", MessageResponse::createProgress(6), requester);
  ASSERT_TRUE(channel->push(p6));
  EXPECT_FALSE(channel->requeue(p5));
  EXPECT_EQ(channel->pop(), p6);
  EXPECT_TRUE(channel->requeue(p6));
  EXPECT_EQ(channel->pop(), p6);
}

// A requester whose end point is full: its request's Accept, Progress and Complete find no room
// and are put back, twice, each time with the later answers of their request behind them. Once
// the requester reads again they arrive in the order they were sent.
TEST_F(SenderTest, AnswersThatFindNoRoomKeepTheOrderOfTheirRequest) {
  ASSERT_TRUE(destination->setReady(std::make_shared<ProcessId>(static_cast<std::uint32_t>(::getpid()))));
  std::mutex mutex;
  int fillersRead = 0;
  std::vector<int> answerTypes;
  tessaband::msg_queue::Receiver reader(destination->queueName());
  tessaband::msg_queue::Sender filler(destination->queueName());
  // The queue's size: what the kernel holds and what the (stopped) reader keeps.
  const int filled = static_cast<int>(tessaband::msg_queue::constants::kMaxMessages);
  for (int i = 0; i < filled; ++i) ASSERT_TRUE(filler.send(std::vector<std::uint8_t>(8, 0))) << i;
  ASSERT_EQ(filler.trySend(std::vector<std::uint8_t>(8, 0)), tessaband::msg_queue::Sender::Attempt::eNoRoom);
  auto channel =
      SendingMessageChannel::create(SendingMessageChannel::eResponseChannel, SendTiming{clock, 0ms});
  ASSERT_TRUE(channel);
  using tessaband::plugin::MessageResponse;
  const auto answer = [&](std::shared_ptr<MessageResponse> response) {
    Message m(target, MessageActor(L"tbsrc", L""), L"id-1", Message::METHOD_GET, L"/echo/");
    m.setResponse(std::move(response));
    return MessageSender::create(target, m, MessageSender::eForwardToPlugin, m.toBytes(), manager, clock);
  };
  for (auto response : {MessageResponse::createAccept(), MessageResponse::createProgress(50),
                        MessageResponse::createComplete()})
    ASSERT_TRUE(channel->push(answer(response)));
  ASSERT_TRUE(channel->start());
  // Each attempt that finds no room leaves the channel waiting the no-room pause.
  ASSERT_TRUE(tessaband::test::eventually([&] { return clock->waits() == 1; }));
  advance(MessageSender::kNoRoomRetryPause);
  ASSERT_TRUE(tessaband::test::eventually([&] { return clock->waits() == 2; }));
  reader.start(
      [&](const std::vector<std::uint8_t>& bytes, const tessaband::msg_queue::SenderCredentials&) {
        std::lock_guard<std::mutex> lock(mutex);
        if (bytes.size() == 8) {
          ++fillersRead;
          return;
        }
        const Message m = Message::fromBytes(bytes);
        answerTypes.push_back(m.getResponse() ? static_cast<int>(m.getResponse()->getType()) : -1);
      },
      nullptr);
  ASSERT_TRUE(tessaband::test::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return fillersRead == filled;
  }));
  advance(MessageSender::kNoRoomRetryPause);
  ASSERT_TRUE(tessaband::test::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answerTypes.size() == 3;
  }));
  channel->stop();
  reader.stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(answerTypes, (std::vector<int>{MessageResponse::TYPE_ACCEPT, MessageResponse::TYPE_PROGRESS,
                                           MessageResponse::TYPE_COMPLETE}));
}

// Three requests waiting for targets that are not ready take turns in queue order, one attempt per
// 50 ms of the channel's clock; each is thus tried every 150 ms.
TEST_F(SenderTest, WaitingRequestsTakeTurnsFiftyMillisecondsApart) {
  auto channel =
      SendingMessageChannel::create(SendingMessageChannel::eRequestChannel, SendTiming{clock, 50ms});
  ASSERT_TRUE(channel);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::shared_ptr<ScriptedSender>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::make_shared<ScriptedSender>(manager, false, MessageSender::eNeedRetry, [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }));
    ASSERT_TRUE(channel->push(senders.back()));
  }
  auto attempts = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  };
  ASSERT_TRUE(channel->start());
  for (std::size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(tessaband::test::eventually(
        [&] { return attempts() == n && clock->waits() == static_cast<int>(n); }));
    EXPECT_EQ(clock->lastWaitAhead(), 50ms) << "attempt " << n;
    if (n < 6) advance(50ms);
  }
  channel->stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST_F(SenderTest, TableOrderAndRevalidation) {
  for (const wchar_t* user : {L"bob", L"alice"})
    ASSERT_TRUE(manager->addDestination(MessageDestination::create(MessageActor(L"P", user))));
  EXPECT_FALSE(manager->addDestination(MessageDestination::create(MessageActor(L"P", L"bob"))));
  std::wstring user;
  ASSERT_TRUE(manager->findUserOfPlugin(L"P", user));
  EXPECT_EQ(user, L"alice");
  std::uint32_t status = 0;
  EXPECT_FALSE(manager->getDestinationStatus(MessageActor(L"Q", L""), status));
  EXPECT_EQ(status, 2u);
  // A not-ready destination is never removed by revalidation.
  EXPECT_EQ(manager->updateDestination(MessageActor(L"P", L"bob"), 0), MessageDestinationManager::eNoChange);
  EXPECT_TRUE(manager->findDestination(MessageActor(L"P", L"bob")));
  EXPECT_EQ(destination->queueName(), L"marvu_tsb__tbtarget");
  EXPECT_EQ(MessageDestination::create(MessageActor(L"P", L"bob"))->queueName(), L"marvu_tsb__P__bob");
}

}  // namespace
