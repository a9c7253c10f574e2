// Two real processes talking through named queues: requests with every kind of answer, callbacks
// both ways, data streams for payloads above the message size, and senders killed mid-burst.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/StringUtl.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "testsupport/machine_root.h"

namespace tessaband::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output the test reads line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    ::close(m_out);
  }
  // The next line of output, or "" when none comes before the deadline.
  std::string readLine(std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[256];
      const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() { ::kill(m_pid, SIGKILL); }
  // Exit status (128 + signal when killed).
  int wait() {
    int status = 0;
    if (m_pid <= 0) return m_status;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_buffer;
};

std::string tool(const char* name) { return std::string(TB_TOOLS_DIR) + "/" + name; }

class MessagingE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    msg_queue::removeQueue(kPeerQueue);
    msg_queue::removeQueue(kOwnQueue);
  }
  test::MachineRoot m_machine;
  const std::wstring kPeerQueue = L"marvu_tsb__msgpeer";
  const std::wstring kOwnQueue = L"marvu_tsb__requester";
};

// Everything one request's answers did, in order.
struct Outcome {
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<Message> final;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
};

TEST_F(MessagingE2eTest, TwoProcessesExchangeRequestsAndEveryKindOfAnswer) {
  const MessageActor peer(L"msgpeer", L"");
  const MessageActor self(L"requester", L"");
  auto toPeer = std::make_shared<msg_queue::Sender>(kPeerQueue);
  internal::MessageManager manager(toPeer);
  std::atomic<int> pongs{0};
  manager.registerRequestHandler(Message::METHOD_GET, L"/pong/", [&](const Message& request, ResponseSender& responder) {
    ++pongs;
    Message answer = request.createResponse();
    answer.setStringData(L"reply", L"pong to " + request.getStringData(L"from"));
    responder.sendComplete(answer);
  });
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start([&](const std::vector<std::uint8_t>& bytes) { manager.dispatch(Message::fromBytes(bytes)); },
                 [](const msg_queue::Error& e) { ADD_FAILURE() << e.what(); });

  Child child({tool("msg_peer"), StringUtl::toUtf8(kPeerQueue), StringUtl::toUtf8(kOwnQueue)});
  ASSERT_EQ(child.readLine(), "ready");

  // Sends a request and waits for its final answer.
  const auto exchange = [&](Message request, Outcome& outcome) -> Message {
    std::future<Message> done = outcome.final.get_future();
    manager.createRequestSender(request)
        .onAccepted([&](const Message&) { outcome.add("accept"); })
        .onProgress([&](const Message&, std::uint8_t p) { outcome.add("progress " + std::to_string(p)); })
        .onCompleted([&](const Message& a) {
          outcome.add("complete");
          outcome.final.set_value(a);
        })
        .onError([&](const Message& a, const MessageError& e) {
          outcome.add("error " + std::to_string(e.getCode()));
          outcome.final.set_value(a);
        })
        .send();
    if (done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no final answer");
    return done.get();
  };

  {
    Message request = manager.createRequest(peer, self, Message::METHOD_POST, L"echo");
    request.setStringData(L"text", L"h\u00e9llo \U0001F600");
    request.setIntegerData(L"n", -21);
    request.setBooleanData(L"b", true);
    Outcome outcome;
    const Message answer = exchange(request, outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "progress 30", "progress 60", "complete"}));
    EXPECT_EQ(answer.getStringData(L"echo"), L"h\u00e9llo \U0001F600");
    EXPECT_EQ(answer.getIntegerData(L"twice"), -42);
    EXPECT_FALSE(answer.getBooleanData(L"not"));
    EXPECT_EQ(answer.requestId(), request.requestId());
    EXPECT_EQ(answer.to(), peer);
  }
  {
    Outcome outcome;
    const Message answer = exchange(manager.createRequest(peer, self, Message::METHOD_GET, L"/fail/"), outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "error 6001"}));
    const MessageError& error = static_cast<const MessageResponseError&>(*answer.getResponse()).getError();
    EXPECT_EQ(error.getDomain(), MessageError::makeDomain(L"msgpeer"));
    EXPECT_EQ(error.getDetails(), L"went wrong \u00e9");
  }
  {
    Outcome outcome;
    const Message answer = exchange(manager.createRequest(peer, self, Message::METHOD_GET, L"/nothing/"), outcome);
    EXPECT_EQ(outcome.events, std::vector<std::string>{"error 404"});
  }
  {
    // The payload is read in the callback; the file is gone once the final answer is handled.
    Outcome outcome;
    std::string content;
    Message request = manager.createRequest(peer, self, Message::METHOD_GET, L"/big/");
    std::future<Message> done = outcome.final.get_future();
    manager.createRequestSender(request)
        .onCompleted([&](const Message& a) {
          std::ifstream file(StringUtl::toUtf8(a.getDataStream(L"payload").getPath()), std::ios::binary);
          content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
          outcome.final.set_value(a);
        })
        .send();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const fs::path path(done.get().getDataStream(L"payload").getPath());
    ASSERT_EQ(content.size(), 20000u);
    EXPECT_EQ(content.substr(0, 5), "abcde");
    const auto deadline = Clock::now() + 5s;
    while (fs::exists(path) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(manager.pendingCount(), 0u);
  }
  {
    // The peer asks us something before it answers.
    Outcome outcome;
    const Message answer = exchange(manager.createRequest(peer, self, Message::METHOD_POST, L"/ping-back/"), outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "complete"}));
    EXPECT_EQ(answer.getStringData(L"pong"), L"pong to peer");
    EXPECT_EQ(pongs, 1);
  }
  {
    Outcome outcome;
    exchange(manager.createRequest(peer, self, Message::METHOD_DELETE, L"/quit/"), outcome);
    EXPECT_EQ(child.wait(), 0);
  }
  // The peer removed its queue at its clean stop.
  EXPECT_FALSE(fs::exists(msg_queue::queueObjectPath(kPeerQueue)));
}

// Checks the pattern of a flood message (see msg_burst).
bool isWhole(const std::vector<std::uint8_t>& m) {
  if (m.size() != 100) return false;
  for (std::size_t i = 4; i < 100; ++i)
    if (m[i] != m[0]) return false;
  return true;
}

TEST_F(MessagingE2eTest, ASenderKilledHoldingTheQueueLockDoesNotWedgeIt) {
  msg_queue::Sender sender(kOwnQueue);
  ASSERT_TRUE(sender.send(std::vector<std::uint8_t>{1}));
  {
    Child holder({tool("msg_burst"), StringUtl::toUtf8(kOwnQueue), "hold"});
    ASSERT_EQ(holder.readLine(), "locked");
    holder.kill();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(sender.send(std::vector<std::uint8_t>{2}));
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> got;
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start([&](const std::vector<std::uint8_t>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(m);
  }, nullptr);
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (got.size() == 2 || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
}

TEST_F(MessagingE2eTest, SendersKilledMidBurstLeaveTheQueueWorking) {
  std::mutex mutex;
  std::size_t received = 0;
  std::size_t torn = 0;
  std::vector<std::uint8_t> last;
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start([&](const std::vector<std::uint8_t>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    ++received;
    if (m.size() == 1) last = m; else if (!isWhole(m)) ++torn;
  }, [](const msg_queue::Error& e) { ADD_FAILURE() << e.what(); });

  std::mt19937 random(12345);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::make_unique<Child>(std::vector<std::string>{tool("msg_burst"), StringUtl::toUtf8(kOwnQueue), "flood"}));
      ASSERT_EQ(senders.back()->readLine(), "flooding");
    }
    for (auto& s : senders) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
      s->kill();
      EXPECT_EQ(s->wait(), 128 + SIGKILL);
    }
  }
  EXPECT_TRUE(receiver.isRunning());
  msg_queue::Sender sender(kOwnQueue);
  ASSERT_TRUE(sender.send(std::vector<std::uint8_t>{42}));
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!last.empty() || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(last, std::vector<std::uint8_t>{42});
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(received, 100u);
}

}  // namespace
}  // namespace tessaband::plugin
