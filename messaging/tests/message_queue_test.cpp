// The queue transport inside one process: limits, retries, permissions, ownership of the name,
// and the receive thread's life.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "messaging/MessageQueue.h"
#include "messaging/SharedQueue.h"
#include "testsupport/machine_root.h"

namespace tessaband::msg_queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// Polls `done` until it holds or the deadline passes.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Collects what a receiver gets.
struct Inbox {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::atomic<int> errors{0};
  QueueDataCallback data() {
    return [this](const std::vector<std::uint8_t>& bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(bytes);
    };
  }
  QueueErrorCallback error() {
    return [this](const Error&) { ++errors; };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

class MessageQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { removeQueue(kName); }
  test::MachineRoot m_machine;
  const std::wstring kName = L"marvu_tsb__qtest";
};

TEST_F(MessageQueueTest, NamesCarryTheMachinePrefix) {
  EXPECT_NE(queueObjectName(kName), "marvu_tsb__qtest");
  EXPECT_EQ(queueObjectName(kName).substr(queueObjectName(kName).size() - 16), "marvu_tsb__qtest");
  Sender sender(kName);
  EXPECT_TRUE(std::filesystem::exists(queueObjectPath(kName)));
}

TEST_F(MessageQueueTest, FullQueueGivesUpAfterFourPausesAndAFreedSlotLetsTheSendThrough) {
  Sender sender(kName);
  for (std::size_t i = 0; i < constants::kMaxMessages; ++i) ASSERT_TRUE(sender.send(payload(8)));
  auto start = Clock::now();
  EXPECT_FALSE(sender.send(payload(8)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 2000ms);

  auto queue = internal::SharedQueue::openOrCreate(queueObjectName(kName), constants::kModeEveryone);
  std::thread freeOne([&] {
    std::this_thread::sleep_for(250ms);
    std::vector<std::uint8_t> buffer;
    queue->tryPop(buffer);
  });
  start = Clock::now();
  EXPECT_TRUE(sender.send(payload(8)));
  EXPECT_LT(Clock::now() - start, 1000ms);
  freeOne.join();
  EXPECT_EQ(queue->size(), constants::kMaxMessages);
}

TEST_F(MessageQueueTest, MessagesUpTo4096BytesArriveExactly) {
  Sender sender(kName);
  EXPECT_TRUE(sender.send(payload(0)));
  EXPECT_TRUE(sender.send(payload(1, 7)));
  EXPECT_TRUE(sender.send(payload(4096, 3)));
  EXPECT_FALSE(sender.send(payload(4097)));
  Inbox inbox;
  Receiver receiver(kName);
  receiver.start(inbox.data(), inbox.error());
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 3; }));
  EXPECT_EQ(inbox.messages[0], payload(0));
  EXPECT_EQ(inbox.messages[1], payload(1, 7));
  EXPECT_EQ(inbox.messages[2], payload(4096, 3));
}

TEST_F(MessageQueueTest, ModesAreSetExactlyWhateverTheUmask) {
  const mode_t previous = ::umask(077);
  {
    Sender open(kName);
    Sender ownerOnly(kName + L"_private", constants::kModeOwnerOnly);
  }
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(queueObjectPath(kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat(queueObjectPath(kName + L"_private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  removeQueue(kName + L"_private");
}

TEST_F(MessageQueueTest, SendersNeverRemoveTheQueue) {
  { Sender first(kName); ASSERT_TRUE(first.send(payload(3))); }
  EXPECT_TRUE(std::filesystem::exists(queueObjectPath(kName)));
  { Sender second(kName); ASSERT_TRUE(second.send(payload(4))); }
  Inbox inbox;
  Receiver receiver(kName);  // opens the queue left behind
  receiver.start(inbox.data(), inbox.error());
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 2; }));
  EXPECT_EQ(inbox.messages[0], payload(3));
  EXPECT_EQ(inbox.messages[1], payload(4));
}

TEST_F(MessageQueueTest, AfterItsOwnerRemovedTheQueueSendersReachTheNextOne) {
  Sender sender(kName);
  {
    Receiver owner(kName);  // removes the name at destruction
  }
  EXPECT_FALSE(std::filesystem::exists(queueObjectPath(kName)));
  Inbox inbox;
  Receiver next(kName);
  next.start(inbox.data(), inbox.error());
  ASSERT_TRUE(sender.send(payload(5)));
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 1; }));
}

TEST_F(MessageQueueTest, ABurstIsTakenAtOnceInOrder) {
  Inbox inbox;
  Receiver receiver(kName);
  Sender sender(kName);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(payload(4, static_cast<std::uint8_t>(i))));
  const auto start = Clock::now();
  receiver.start(inbox.data(), inbox.error());
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 1000; }, 5000ms));
  EXPECT_LT(Clock::now() - start, 3000ms);  // one message per poll would take 100 s
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(inbox.messages[static_cast<std::size_t>(i)], payload(4, static_cast<std::uint8_t>(i)));
  // An idle receiver still takes a new message.
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 1001; }));
}

TEST_F(MessageQueueTest, TwoReceiversShareOneQueueAndEachMessageReachesOne) {
  Inbox a, b;
  Receiver first(kName, constants::kModeEveryone, false);
  Receiver second(kName, constants::kModeEveryone, false);
  first.start(a.data(), a.error());
  second.start(b.data(), b.error());
  Sender sender(kName);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(sender.send(m));
  }
  ASSERT_TRUE(waitFor([&] { return a.count() + b.count() == 300; }));
  std::this_thread::sleep_for(50ms);
  std::set<std::vector<std::uint8_t>> seen(a.messages.begin(), a.messages.end());
  seen.insert(b.messages.begin(), b.messages.end());
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(a.count() + b.count(), 300u);
}

TEST_F(MessageQueueTest, ThrowingCallbackStopsTheReceiverAfterItsErrorCallbackAndItCanStartAgain) {
  Receiver receiver(kName);
  Sender sender(kName);
  std::atomic<int> errors{0};
  std::string errorText;
  receiver.start([](const std::vector<std::uint8_t>&) { throw std::runtime_error("handler broke"); },
                 [&](const Error& e) {
                   errorText = e.what();
                   ++errors;
                 });
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(waitFor([&] { return errors == 1 && !receiver.isRunning(); }));
  EXPECT_EQ(errorText, "handler broke");

  Inbox inbox;
  std::thread([&] { receiver.start(inbox.data(), inbox.error()); }).join();
  EXPECT_TRUE(receiver.isRunning());
  ASSERT_TRUE(sender.send(payload(2)));
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 1; }));
}

TEST_F(MessageQueueTest, RestartFromItsOwnErrorCallback) {
  Receiver receiver(kName);
  Sender sender(kName);
  Inbox inbox;
  std::atomic<bool> first{true};
  QueueDataCallback data = [&](const std::vector<std::uint8_t>& bytes) {
    if (first.exchange(false)) throw std::runtime_error("once");
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.messages.push_back(bytes);
  };
  receiver.start(data, [&](const Error&) { receiver.start(data, nullptr); });
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(sender.send(payload(2)));
  ASSERT_TRUE(waitFor([&] { return inbox.count() == 1; }));
  EXPECT_TRUE(receiver.isRunning());
  EXPECT_EQ(inbox.messages[0], payload(2));
}

TEST_F(MessageQueueTest, StopOrDestroyFromItsOwnCallback) {
  Sender sender(kName);
  {
    Receiver receiver(kName, constants::kModeEveryone, false);
    std::atomic<int> calls{0};
    receiver.start([&](const std::vector<std::uint8_t>&) {
      ++calls;
      receiver.stop();
    }, nullptr);
    ASSERT_TRUE(sender.send(payload(1)));
    ASSERT_TRUE(sender.send(payload(2)));
    ASSERT_TRUE(waitFor([&] { return calls == 1 && !receiver.isRunning(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);  // the second message stays queued
  }
  std::atomic<bool> destroyed{false};
  auto* receiver = new Receiver(kName);
  receiver->start([&](const std::vector<std::uint8_t>&) {
    delete receiver;
    destroyed = true;
  }, nullptr);
  ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(20ms);
}

TEST_F(MessageQueueTest, StartOnARunningReceiverKeepsTheFirstCallbacks) {
  Receiver receiver(kName);
  Inbox first, second;
  receiver.start(first.data(), first.error());
  receiver.start(second.data(), second.error());
  Sender sender(kName);
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(waitFor([&] { return first.count() == 1; }));
  EXPECT_EQ(second.count(), 0u);
}

TEST_F(MessageQueueTest, DestroyingWaitsForTheMessageInHand) {
  Sender sender(kName);
  std::atomic<bool> entered{false}, finished{false};
  {
    Receiver receiver(kName);
    receiver.start([&](const std::vector<std::uint8_t>&) {
      entered = true;
      std::this_thread::sleep_for(150ms);
      finished = true;
    }, nullptr);
    ASSERT_TRUE(sender.send(payload(1)));
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tessaband::msg_queue
