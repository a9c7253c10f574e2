// The queue transport inside one process: limits, retries, the end points' layout and modes,
// ownership of the name, and the receive thread's life.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/machine.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace tessaband::msg_queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The upper bound of a send that gives up on a queue that takes nothing: below the 10 s that a send
// whose room other senders take may wait, and far above the 400 ms window however loaded the
// machine (one such send took 2 s at load 25).
constexpr auto kGiveUpBound = 8000ms;

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

using tessaband::test::eventually;

// Collects what a receiver gets.
struct Inbox {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::atomic<int> errors{0};
  QueueDataCallback data() {
    return [this](const std::vector<std::uint8_t>& bytes, const SenderCredentials& sender) {
      EXPECT_EQ(sender.uid, ::geteuid());
      EXPECT_EQ(sender.pid, ::getpid());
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
  test::MachineRoot m_machine;
  const std::wstring kName = L"marvu_tsb__qtest";
};

TEST_F(MessageQueueTest, EndPointsLiveUnderTheMachineRootAndGoWithTheirReceiver) {
  const std::filesystem::path path = endpointPath(kName);
  EXPECT_EQ(path, platform::machineRoot() / "queues" / "marvu_tsb__qtest");
  {
    Receiver receiver(kName);
    EXPECT_TRUE(std::filesystem::is_socket(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The end point of a receiver that was killed stays until it is cleared away; a live one stays then.
TEST_F(MessageQueueTest, EndPointsOfKilledReceiversAreRemovedAndLiveOnesStay) {
  const std::wstring liveName = L"marvu_tsb__qlive";
  Receiver live(liveName);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Receiver killed(kName);
    ::_exit(std::filesystem::is_socket(endpointPath(kName)) ? 0 : 1);  // no destructor runs
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(std::filesystem::is_socket(endpointPath(kName)));
  EXPECT_EQ(removeDeadEndpoints(), 1u);
  EXPECT_FALSE(std::filesystem::exists(endpointPath(kName)));
  EXPECT_TRUE(std::filesystem::is_socket(endpointPath(liveName)));
  EXPECT_EQ(removeDeadEndpoints(), 0u);
}

TEST_F(MessageQueueTest, FullQueueGivesUpAfterFourPausesAndAFreedSlotLetsTheSendThrough) {
  Receiver receiver(kName);  // keeps what arrives, hands nothing on yet
  Sender sender(kName);
  for (std::size_t i = 0; i < constants::kMaxMessages; ++i) ASSERT_TRUE(sender.send(payload(8))) << i;
  auto start = Clock::now();
  EXPECT_FALSE(sender.send(payload(8)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, kGiveUpBound);

  // One message is taken after 100 ms, and the receive thread then waits: one slot is free (the
  // send waits 400 ms for it).
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<std::size_t> taken{0};
  std::thread freeOne([&] {
    std::this_thread::sleep_for(100ms);
    receiver.start(
        [&](const std::vector<std::uint8_t>&, const SenderCredentials&) {
          ++taken;
          std::unique_lock<std::mutex> lock(mutex);
          released.wait(lock, [&] { return release; });
        },
        nullptr);
  });
  start = Clock::now();
  EXPECT_TRUE(sender.send(payload(8)));
  EXPECT_LT(Clock::now() - start, kGiveUpBound);
  freeOne.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(eventually([&] { return taken == constants::kMaxMessages + 1; }));
}

// A full queue whose receiver takes one message every 50 ms, and twenty threads that send through
// one sender at once (as a program's requests do): each waits while the queue keeps taking their
// messages, far beyond 400 ms for the last ones, and none gives up.
TEST_F(MessageQueueTest, SendersThatLoseTheFreedSlotsToEachOtherWaitWhileTheQueueTakesMessages) {
  Receiver receiver(kName);
  Sender filler(kName);
  for (std::size_t i = 0; i < constants::kMaxMessages; ++i) ASSERT_TRUE(filler.send(payload(8))) << i;
  std::atomic<std::size_t> taken{0};
  receiver.start(
      [&](const std::vector<std::uint8_t>&, const SenderCredentials&) {
        ++taken;
        std::this_thread::sleep_for(50ms);
      },
      nullptr);
  constexpr int kSenders = 20;
  std::atomic<int> sent{0};
  const auto start = Clock::now();
  Sender sender(kName);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&] {
      if (sender.send(payload(8))) ++sent;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), kSenders);
  EXPECT_GE(Clock::now() - start, 800ms) << "the slots came one per 50 ms";
  receiver.stop();
}

// Threads that send through one sender take turns, but a queue that takes nothing fails them
// all once 400 ms have passed since they came, not one after another: forty waiting sends give
// up together (one after another they would take 16 s).
TEST_F(MessageQueueTest, SendsWaitingInLineForAQueueThatTakesNothingGiveUpTogether) {
  Receiver receiver(kName);
  Sender filler(kName);
  for (std::size_t i = 0; i < constants::kMaxMessages; ++i) ASSERT_TRUE(filler.send(payload(8))) << i;
  constexpr int kSenders = 40;
  std::atomic<int> sent{0};
  Sender sender(kName);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&] {
      if (sender.send(payload(8))) ++sent;
    });
  for (auto& t : senders) t.join();
  const auto took = Clock::now() - start;
  EXPECT_EQ(sent.load(), 0);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, kGiveUpBound + 4000ms) << "the sends gave up one after another (40 x 400 ms)";
}

TEST_F(MessageQueueTest, ASenderCreatesNothingAndAMissingEndPointFailsLikeAFullQueue) {
  Sender sender(kName);
  auto start = Clock::now();
  EXPECT_FALSE(sender.send(payload(3)));
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_FALSE(std::filesystem::exists(endpointPath(kName)));
  // An end point that appears during the attempts gets the message.
  Inbox inbox;
  std::unique_ptr<Receiver> late;
  std::thread appear([&] {
    std::this_thread::sleep_for(150ms);
    late = std::make_unique<Receiver>(kName);
    late->start(inbox.data(), inbox.error());
  });
  EXPECT_TRUE(sender.send(payload(4)));
  appear.join();
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
  EXPECT_EQ(inbox.messages[0], payload(4));
}

// A program's first message to a service still coming up: the send waits for the receiver within
// its window, whether the queue's folder, a dead end point of an earlier receiver or nothing is
// there yet, and fails at the window's end when none comes.
TEST_F(MessageQueueTest, ASendWithAWindowReachesAReceiverThatComesUpSecondsLater) {
  struct Case {
    const char* what;
    bool folderFirst;   // the queue folder exists before the send
    bool deadEndPoint;  // a killed receiver's end point is in the name
  };
  for (const Case& c : {Case{"nothing there", false, false}, Case{"folder there", true, false},
                        Case{"a dead end point there", true, true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(platform::machineRoot() / "queues");
    if (c.folderFirst) std::filesystem::create_directories(platform::machineRoot() / "queues");
    if (c.deadEndPoint) {
      const pid_t child = ::fork();
      if (child == 0) {
        Receiver doomed(kName);
        ::_exit(0);  // its end point stays behind, nobody receiving on it
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(std::filesystem::exists(endpointPath(kName)));
    }
    Sender sender(kName);
    Inbox inbox;
    std::unique_ptr<Receiver> late;
    // Timed from before the receiver's delay starts, so the send cannot seem to end before it.
    const auto start = Clock::now();
    std::thread appear([&] {
      std::this_thread::sleep_for(2500ms);
      late = std::make_unique<Receiver>(kName);
      late->start(inbox.data(), inbox.error());
    });
    EXPECT_TRUE(sender.send(payload(5), 45s));
    const auto took = Clock::now() - start;
    appear.join();
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 20s);
    ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
    EXPECT_EQ(inbox.messages[0], payload(5));
    late.reset();
  }
  // No receiver within the window: the send fails at its end, with the missing queue's line.
  Sender sender(kName);
  const auto start = Clock::now();
  EXPECT_FALSE(sender.send(payload(6), 1500ms));
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_LT(Clock::now() - start, 1500ms + kGiveUpBound);
}

TEST_F(MessageQueueTest, MessagesUpTo4096BytesArriveExactly) {
  Receiver receiver(kName);
  Sender sender(kName);
  EXPECT_TRUE(sender.send(payload(0)));
  EXPECT_TRUE(sender.send(payload(1, 7)));
  EXPECT_TRUE(sender.send(payload(4096, 3)));
  EXPECT_FALSE(sender.send(payload(4097)));
  Inbox inbox;
  receiver.start(inbox.data(), inbox.error());
  ASSERT_TRUE(eventually([&] { return inbox.count() == 3; }));
  EXPECT_EQ(inbox.messages[0], payload(0));
  EXPECT_EQ(inbox.messages[1], payload(1, 7));
  EXPECT_EQ(inbox.messages[2], payload(4096, 3));
}

TEST_F(MessageQueueTest, EndPointModesAndFoldersAreExactWhateverTheUmask) {
  if (!test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const test::TestUser user = test::ensureTestUser("tbqueue_owner");
  const std::wstring own = L"marvu_tsb__qtest__" + StringUtl::fromUtf8(user.name);
  const mode_t previous = ::umask(077);
  {
    Receiver everyone(kName, Senders::eEveryAccount);
    Receiver ownerOnly(kName + L"_private");
    Receiver perUser(own);
    ::umask(previous);
    struct Case {
      std::filesystem::path path;
      bool socket;
      uid_t owner;
      unsigned mode;
    };
    const std::filesystem::path queues = platform::machineRoot() / "queues";
    const Case cases[] = {
        {queues, false, 0, 0755},
        {endpointPath(kName), true, 0, 0666},
        {endpointPath(kName + L"_private"), true, 0, 0600},
        {queues / "users", false, 0, 0755},
        {queues / "users" / std::to_string(user.uid), false, user.uid, 0700},
        {endpointPath(own), true, user.uid, 0600},
    };
    for (const Case& c : cases) {
      struct stat st {};
      ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
      EXPECT_EQ(S_ISSOCK(st.st_mode), c.socket) << c.path;
      EXPECT_EQ(st.st_uid, c.owner) << c.path;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
    EXPECT_EQ(endpointPath(own).parent_path(), queues / "users" / std::to_string(user.uid));
  }
}

TEST_F(MessageQueueTest, AStoppingReceiverLeavesItsSuccessorsEndPoint) {
  Sender sender(kName);
  auto first = std::make_unique<Receiver>(kName);
  Inbox inbox;
  Receiver successor(kName);  // replaces the first one's end point
  successor.start(inbox.data(), inbox.error());
  first.reset();
  ASSERT_TRUE(std::filesystem::is_socket(endpointPath(kName)));
  ASSERT_TRUE(sender.send(payload(5)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
}

TEST_F(MessageQueueTest, AfterItsOwnerRemovedTheQueueSendersReachTheNextOne) {
  Sender sender(kName);
  {
    Receiver owner(kName);  // removes its end point at destruction
  }
  EXPECT_FALSE(std::filesystem::exists(endpointPath(kName)));
  Inbox inbox;
  Receiver next(kName);
  next.start(inbox.data(), inbox.error());
  ASSERT_TRUE(sender.send(payload(5)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
}

TEST_F(MessageQueueTest, ASenderFollowsTheNameToTheReceiverThatNowHoldsIt) {
  Sender sender(kName);
  Inbox older, newer;
  Receiver first(kName);
  first.start(older.data(), older.error());
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(eventually([&] { return older.count() == 1; }));
  // A second receiver takes the name while the first still runs: what follows goes to it.
  Receiver second(kName);
  second.start(newer.data(), newer.error());
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(payload(2, i)));
  ASSERT_TRUE(eventually([&] { return newer.count() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(older.count(), 1u);
}

TEST_F(MessageQueueTest, ASenderThatHasSentBeforeStillNeverSendsThroughALinkOrToAFile) {
  Inbox inbox;
  Receiver receiver(kName);
  receiver.start(inbox.data(), inbox.error());
  Sender sender(kName);
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
  const std::filesystem::path path = endpointPath(kName);
  const std::filesystem::path moved = path.parent_path() / "moved";
  std::filesystem::rename(path, moved);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to the very socket", [&] { std::filesystem::create_symlink(moved, path); }},
      {"a regular file", [&] { std::ofstream(path) << "x"; }},
  };
  for (const Case& c : cases) {
    c.plant();
    EXPECT_FALSE(sender.send(payload(2))) << c.what;
    std::filesystem::remove(path);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inbox.count(), 1u);
  // The socket back under its name is reached again.
  std::filesystem::rename(moved, path);
  ASSERT_TRUE(sender.send(payload(3)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 2; }));
}

TEST_F(MessageQueueTest, ABurstIsTakenAtOnceInOrder) {
  Inbox inbox;
  Receiver receiver(kName);
  Sender sender(kName);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(payload(4, static_cast<std::uint8_t>(i))));
  const auto start = Clock::now();
  receiver.start(inbox.data(), inbox.error());
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1000; }, 60000ms));
  // One message per poll would take 100 s; at once they take milliseconds, seconds when loaded.
  EXPECT_LT(Clock::now() - start, 30000ms);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(inbox.messages[static_cast<std::size_t>(i)], payload(4, static_cast<std::uint8_t>(i)));
  // An idle receiver still takes a new message.
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1001; }));
}

TEST_F(MessageQueueTest, TwoReceiversShareOneQueueAndEachMessageReachesOne) {
  Inbox a, b;
  Receiver first(kName);
  Receiver second(kName);
  first.start(a.data(), a.error());
  second.start(b.data(), b.error());
  Sender sender(kName);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(sender.send(m));
  }
  ASSERT_TRUE(eventually([&] { return a.count() + b.count() == 300; }));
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
  receiver.start(
      [](const std::vector<std::uint8_t>&, const tessaband::msg_queue::SenderCredentials&) {
        throw std::runtime_error("handler broke");
      },
      [&](const Error& e) {
        errorText = e.what();
        ++errors;
      });
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(eventually([&] { return errors == 1 && !receiver.isRunning(); }));
  EXPECT_EQ(errorText, "handler broke");

  Inbox inbox;
  std::thread([&] { receiver.start(inbox.data(), inbox.error()); }).join();
  EXPECT_TRUE(receiver.isRunning());
  ASSERT_TRUE(sender.send(payload(2)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
}

TEST_F(MessageQueueTest, RestartFromItsOwnErrorCallback) {
  Receiver receiver(kName);
  Sender sender(kName);
  Inbox inbox;
  std::atomic<bool> first{true};
  QueueDataCallback data = [&](const std::vector<std::uint8_t>& bytes,
                               const tessaband::msg_queue::SenderCredentials&) {
    if (first.exchange(false)) throw std::runtime_error("once");
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.messages.push_back(bytes);
  };
  receiver.start(data, [&](const Error&) { receiver.start(data, nullptr); });
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(sender.send(payload(2)));
  ASSERT_TRUE(eventually([&] { return inbox.count() == 1; }));
  EXPECT_TRUE(receiver.isRunning());
  EXPECT_EQ(inbox.messages[0], payload(2));
}

TEST_F(MessageQueueTest, StopOrDestroyFromItsOwnCallback) {
  Sender sender(kName);
  {
    Receiver receiver(kName);
    std::atomic<int> calls{0};
    receiver.start(
        [&](const std::vector<std::uint8_t>&, const tessaband::msg_queue::SenderCredentials&) {
          ++calls;
          receiver.stop();
        },
        nullptr);
    ASSERT_TRUE(sender.send(payload(1)));
    ASSERT_TRUE(sender.send(payload(2)));
    ASSERT_TRUE(eventually([&] { return calls == 1 && !receiver.isRunning(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);  // the second message stays queued
  }
  std::atomic<bool> destroyed{false};
  auto* receiver = new Receiver(kName);
  receiver->start(
      [&](const std::vector<std::uint8_t>&, const tessaband::msg_queue::SenderCredentials&) {
        delete receiver;
        destroyed = true;
      },
      nullptr);
  ASSERT_TRUE(sender.send(payload(3)));
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(20ms);
}

TEST_F(MessageQueueTest, StartOnARunningReceiverKeepsTheFirstCallbacks) {
  Receiver receiver(kName);
  Inbox first, second;
  receiver.start(first.data(), first.error());
  receiver.start(second.data(), second.error());
  Sender sender(kName);
  ASSERT_TRUE(sender.send(payload(1)));
  ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
  EXPECT_EQ(second.count(), 0u);
}

TEST_F(MessageQueueTest, DestroyingWaitsForTheMessageInHand) {
  Sender sender(kName);
  std::atomic<bool> entered{false}, finished{false};
  {
    Receiver receiver(kName);
    receiver.start(
        [&](const std::vector<std::uint8_t>&, const tessaband::msg_queue::SenderCredentials&) {
          entered = true;
          std::this_thread::sleep_for(150ms);
          finished = true;
        },
        nullptr);
    ASSERT_TRUE(sender.send(payload(1)));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tessaband::msg_queue
