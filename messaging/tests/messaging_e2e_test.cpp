// Two real processes talking through named queues: requests with every kind of answer, callbacks
// both ways, data streams for payloads above the message size, and senders killed mid-burst.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/StringUtl.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/MessageResponse.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "testsupport/test_users.h"

namespace tessaband::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output the test reads line by line.
class Child {
 public:
  // Runs as `user` when one is given (the test runs as root then).
  explicit Child(const std::vector<std::string>& argv, const test::TestUser* user = nullptr) {
    int fds[2], in[2];
    // Close-on-exec matters once several children run at the same time: without it a later child
    // would inherit the write end of an earlier child's input, and closeInput() would no longer
    // give that earlier child an end of input. The dup2 copies on descriptors 0 and 1 do not carry
    // the flag, so they survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(in[0], 0);
      // Groups go first and the user id last, because a process that has given up root may no
      // longer change its groups. If a step fails the child exits with 126 instead of running the
      // tool with root's rights.
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                   ::setresuid(user->uid, user->uid, user->uid) != 0))
        ::_exit(126);
      // execv wants a null-terminated array of non-const pointers. The strings belong to `argv`,
      // which stays alive in the forked copy until the program is replaced.
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    // The parent has closed its copies of the child's ends, so a read on m_out reports end of file
    // once the child is gone, instead of blocking.
    m_out = fds[0];
    m_in = in[1];
  }
  // Ends the child's input.
  void closeInput() {
    if (m_in >= 0) ::close(m_in);
    // Resetting to -1 makes a second call harmless; the destructor calls this again after a test
    // has already closed the input.
    m_in = -1;
  }
  ~Child() {
    // wait() sets m_pid to -1, so a child that was already reaped is not signalled again; its
    // number may belong to another process by then.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    ::close(m_out);
    closeInput();
  }
  // The next line of output, or "" when none comes before the deadline.
  std::string readLine(std::chrono::milliseconds limit = 10000ms) {
    // One deadline covers the whole line, so output that trickles in does not extend the limit.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // The buffer is searched before the pipe is polled, because one read can bring several
      // lines. After "ok\ngot 0\n" the first call returns "ok" and the next returns "got 0"
      // without reading.
      const auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[256];
      const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
      // End of output gives "" as well, and text without a closing newline stays in the buffer. An
      // empty line cannot be told from a timeout, so the tools print text on each line they send.
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void kill() { ::kill(m_pid, SIGKILL); }
  // Exit status (128 + signal when killed).
  int wait() {
    int status = 0;
    // A repeated call returns the stored status, so a test may wait itself and leave the
    // destructor nothing to do.
    if (m_pid <= 0) return m_status;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, the way a shell reports it.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_in = -1;
  int m_status = -1;
  std::string m_buffer;
};

// execv does not search PATH, so the tool has to be named with its folder.
std::string tool(const char* name) { return std::string(TB_TOOLS_DIR) + "/" + name; }

class MessagingE2eTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this is set up before the test body opens its
  // first queue and torn down after the body's locals are gone.
  test::MachineRoot m_machine;
  const std::wstring kPeerQueue = L"marvu_tsb__msgpeer";
  const std::wstring kOwnQueue = L"marvu_tsb__requester";
};

// Everything one request's answers did, in order.
struct Outcome {
  std::mutex mutex;
  std::vector<std::string> events;
  // A promise hands out its future once, so an Outcome serves a single request; each exchange
  // below makes its own.
  std::promise<Message> final;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
};

// One manager plays both roles here: it sends requests and matches their answers, and it serves
// the /pong/ request the peer sends back. The blocks run in order against the same peer process,
// and the last one shuts it down.
TEST_F(MessagingE2eTest, TwoProcessesExchangeRequestsAndEveryKindOfAnswer) {
  const MessageActor peer(L"msgpeer", L"");
  const MessageActor self(L"requester", L"");
  auto toPeer = std::make_shared<msg_queue::Sender>(kPeerQueue);
  internal::MessageManager manager(toPeer);
  std::atomic<int> pongs{0};
  // Registered before the receiver starts, so a request from the peer cannot arrive ahead of its
  // handler.
  manager.registerRequestHandler(
      Message::METHOD_GET, L"/pong/", [&](const Message& request, ResponseSender& responder) {
        ++pongs;
        Message answer = request.createResponse();
        answer.setStringData(L"reply", L"pong to " + request.getStringData(L"from"));
        responder.sendComplete(answer);
      });
  // Declared after the manager and `pongs`, which its callbacks use, so it is destroyed before
  // them.
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start(
      [&](const std::vector<std::uint8_t>& bytes, const tessaband::msg_queue::SenderCredentials&) {
        // Answers to our requests and requests from the peer come in through the same queue;
        // dispatch() sorts them out.
        manager.dispatch(Message::fromBytes(bytes));
      },
      [](const msg_queue::Error& e) { ADD_FAILURE() << e.what(); });

  Child child({tool("msg_peer"), StringUtl::toUtf8(kPeerQueue), StringUtl::toUtf8(kOwnQueue)});
  // The peer prints this after its receiver has started, so the first request finds an end point
  // to go to.
  ASSERT_EQ(child.readLine(), "ready");

  // Sends a request and waits for its final answer.
  const auto exchange = [&](Message request, Outcome& outcome) -> Message {
    std::future<Message> done = outcome.final.get_future();
    manager.createRequestSender(request)
        .onAccepted([&](const Message&) { outcome.add("accept"); })
        .onProgress([&](const Message&, std::uint8_t p) { outcome.add("progress " + std::to_string(p)); })
        .onCompleted([&](const Message& a) {
          // The event is recorded before the promise is fulfilled. The waiting thread reads
          // `events` without the mutex afterwards, and it relies on this order to see the complete
          // list.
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
    // The resource is given without slashes, yet it reaches the handler the peer registered as
    // "/echo/".
    Message request = manager.createRequest(peer, self, Message::METHOD_POST, L"echo");
    request.setStringData(L"text", L"h\u00e9llo \U0001F600");
    // The peer doubles this, so -21 must come back as -42; the sign has to survive both
    // directions.
    request.setIntegerData(L"n", -21);
    request.setBooleanData(L"b", true);
    Outcome outcome;
    const Message answer = exchange(request, outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "progress 30", "progress 60", "complete"}));
    EXPECT_EQ(answer.getStringData(L"echo"), L"h\u00e9llo \U0001F600");
    EXPECT_EQ(answer.getIntegerData(L"twice"), -42);
    EXPECT_FALSE(answer.getBooleanData(L"not"));
    EXPECT_EQ(answer.requestId(), request.requestId());
    // to() still holds the actor passed first to createRequest: the answer is recognised by its
    // request id, and the test expects no other address here.
    EXPECT_EQ(answer.to(), peer);
  }
  {
    Outcome outcome;
    const Message answer =
        exchange(manager.createRequest(peer, self, Message::METHOD_GET, L"/fail/"), outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "error 6001"}));
    const MessageError& error = static_cast<const MessageResponseError&>(*answer.getResponse()).getError();
    EXPECT_EQ(error.getDomain(), MessageError::makeDomain(L"msgpeer"));
    EXPECT_EQ(error.getDetails(), L"went wrong \u00e9");
  }
  {
    Outcome outcome;
    const Message answer =
        exchange(manager.createRequest(peer, self, Message::METHOD_GET, L"/nothing/"), outcome);
    // The peer has no handler for this path, so the error is the sole event, with no accept before
    // it.
    EXPECT_EQ(outcome.events, std::vector<std::string>{"error 404"});
  }
  {
    // The payload is read in the callback; the file is gone once the final answer is handled.
    Outcome outcome;
    std::string content;
    Message request = manager.createRequest(peer, self, Message::METHOD_GET, L"/big/");
    // exchange() is not used, since its callback does not read the file. No onError is set either,
    // so an error answer would show up as the wait below running out.
    std::future<Message> done = outcome.final.get_future();
    manager.createRequestSender(request)
        .onCompleted([&](const Message& a) {
          std::ifstream file(StringUtl::toUtf8(a.getDataStream(L"payload").getPath()), std::ios::binary);
          // The content is stored before the promise is fulfilled, so the test thread can compare
          // it once the wait returns.
          content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
          outcome.final.set_value(a);
        })
        .send();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const fs::path path(done.get().getDataStream(L"payload").getPath());
    ASSERT_EQ(content.size(), 20000u);
    EXPECT_EQ(content.substr(0, 5), "abcde");
    // The file goes away after the callback, which has already released this thread, so its
    // removal is polled for instead of checked once.
    EXPECT_TRUE(tessaband::test::eventually([&] { return !fs::exists(path); }, 5s)) << path;
    EXPECT_EQ(manager.pendingCount(), 0u);
  }
  {
    // The peer asks us something before it answers.
    Outcome outcome;
    const Message answer =
        exchange(manager.createRequest(peer, self, Message::METHOD_POST, L"/ping-back/"), outcome);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"accept", "complete"}));
    EXPECT_EQ(answer.getStringData(L"pong"), L"pong to peer");
    // Exactly one call: the peer's request was neither lost nor delivered twice.
    EXPECT_EQ(pongs, 1);
  }
  {
    Outcome outcome;
    // The peer sends this answer before it lets its main thread go, so the exchange completes and
    // the exit status can then be collected.
    exchange(manager.createRequest(peer, self, Message::METHOD_DELETE, L"/quit/"), outcome);
    EXPECT_EQ(child.wait(), 0);
  }
  // The peer removed its queue at its clean stop.
  EXPECT_FALSE(fs::exists(msg_queue::endpointPath(kPeerQueue)));
}

// Checks the pattern of a flood message (see msg_burst).
bool isWhole(const std::vector<std::uint8_t>& m) {
  // Bytes 0 to 3 hold the counter and bytes 4 to 99 repeat its low byte, which is m[0] on a
  // little-endian machine. Counter 258 is 02 01 00 00 followed by 96 times 02; parts of two
  // messages with different low bytes would not match.
  if (m.size() != 100) return false;
  for (std::size_t i = 4; i < 100; ++i)
    if (m[i] != m[0]) return false;
  return true;
}

// SIGKILL gives a sender no chance to clean up, so whatever it had under way stays as it was.
// Twelve senders die this way, three at a time, and the receiver must go on taking whole messages.
TEST_F(MessagingE2eTest, SendersKilledMidBurstLeaveTheQueueWorking) {
  std::mutex mutex;
  std::size_t received = 0;
  std::size_t torn = 0;
  std::vector<std::uint8_t> last;
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start(
      [&](const std::vector<std::uint8_t>& m, const msg_queue::SenderCredentials&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++received;
        // Flood messages have 100 bytes, so a single byte can be nothing but the probe sent at the
        // end.
        if (m.size() == 1)
          last = m;
        else if (!isWhole(m))
          ++torn;
      },
      [](const msg_queue::Error& e) { ADD_FAILURE() << e.what(); });

  // A fixed seed repeats the same pauses in each run; where a kill lands in a burst still depends
  // on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::make_unique<Child>(
          std::vector<std::string>{tool("msg_burst"), StringUtl::toUtf8(kOwnQueue), "flood"}));
      ASSERT_EQ(senders.back()->readLine(), "flooding");
    }
    for (auto& s : senders) {
      // Pauses run from 5 to 44 ms, and the senders not yet killed go on flooding meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
      s->kill();
      EXPECT_EQ(s->wait(), 128 + SIGKILL);
    }
  }
  EXPECT_TRUE(receiver.isRunning());
  msg_queue::Sender sender(kOwnQueue);
  ASSERT_TRUE(sender.send(std::vector<std::uint8_t>{42}));
  // The result is not checked here because a probe that never arrives leaves `last` empty and
  // fails the comparison below. The lock is taken anew for each try, so the callback can get in
  // between.
  tessaband::test::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !last.empty();
  });
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(last, std::vector<std::uint8_t>{42});
  EXPECT_EQ(torn, 0u);
  // Guards against an empty success: with next to nothing received, zero torn messages would prove
  // little.
  EXPECT_GT(received, 100u);
}

// What a receiver got, with who sent it.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::uint8_t>, msg_queue::SenderCredentials>> messages;
  // The callback keeps a pointer to this object, so a Received must outlive its receiver; the
  // tests declare it first for that reason.
  msg_queue::QueueDataCallback callback() {
    return [this](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials& from) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(bytes, from);
    };
  }
  // Takes the mutex itself, so it must not be called by a thread that already holds it.
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in place of the end point shows up as a
  // different inode. A missing file gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs one mode of msg_attack as the given account and returns the line it printed: "ok",
// "refused", or "" when nothing came in time.
std::string attack(const test::TestUser& user, const std::string& mode, const std::string& target) {
  Child child({tool("msg_attack"), mode, target}, &user);
  std::string line = child.readLine();
  child.wait();
  return line;
}

TEST_F(MessagingE2eTest, AnotherAccountCanOnlySendToRootsOpenEndPoint) {
  if (!test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const test::TestUser user = test::ensureTestUser("tbqueue_intruder");
  Received got;
  // Opened to every account for sending, which is the one thing the cases below expect to succeed.
  msg_queue::Receiver service(kOwnQueue, msg_queue::Senders::eEveryAccount);
  service.start(got.callback(), nullptr);
  const fs::path endpoint = msg_queue::endpointPath(kOwnQueue);
  // Comparing inodes afterwards reveals an end point that was removed and made again under the
  // same name, which a check for existence would miss.
  const ino_t before = inodeOf(endpoint);
  const std::string rootsName = msg_queue::endpointPath(L"marvu_tsb__mtessdly__root").string();
  struct Case {
    const char* mode;
    std::string target;
    const char* outcome;
  } cases[] = {
      {"truncate", endpoint.string(), "refused"},
      {"replace", endpoint.string(), "refused"},
      {"squat", rootsName, "refused"},
      {"listen", "marvu_tsb__mtessdly__root", "refused"},
      {"listen", StringUtl::toUtf8(kOwnQueue), "refused"},
      {"send", StringUtl::toUtf8(kOwnQueue), "ok"},
  };
  // The single permitted send is the last case. If a refused one delivered something after all, it
  // would take the place of messages[0] below.
  for (const Case& c : cases)
    EXPECT_EQ(attack(user, c.mode, c.target), c.outcome) << c.mode << " " << c.target;
  EXPECT_EQ(inodeOf(endpoint), before);
  EXPECT_FALSE(fs::exists(rootsName));
  msg_queue::Sender root(kOwnQueue);
  ASSERT_TRUE(root.send(std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(tessaband::test::eventually([&] { return got.count() >= 2; }));
  std::lock_guard<std::mutex> lock(got.mutex);
  // The kernel names the sender: the account's message is its own, root's is root's.
  EXPECT_EQ(got.messages[0].second.uid, user.uid);
  // 7 is the byte msg_attack sends in its "send" mode.
  EXPECT_EQ(got.messages[0].first, std::vector<std::uint8_t>{7});
  EXPECT_EQ(got.messages[1].second.uid, 0u);
  // This sender lives in the test process itself, so the process id must be our own.
  EXPECT_EQ(got.messages[1].second.pid, ::getpid());
}

TEST_F(MessagingE2eTest, AUsersEndPointTakesOnlyItsUserAndRoot) {
  if (!test::canCreateUsers()) GTEST_SKIP() << "needs root";
  const test::TestUser owner = test::ensureTestUser("tbqueue_owner");
  const test::TestUser other = test::ensureTestUser("tbqueue_intruder");
  const std::wstring name = L"marvu_tsb__tbplug__" + StringUtl::fromUtf8(owner.name);
  const std::string nameUtf8 = StringUtl::toUtf8(name);
  // The folder is prepared here, while the test runs as root, before a process of the owner asks
  // for an end point in it.
  ASSERT_TRUE(msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(owner.name)));
  // Another account tries to take the plug-in's name first, then to reach its end point.
  EXPECT_EQ(attack(other, "listen", nameUtf8), "refused");
  Child plugin({tool("msg_attack"), "listen", nameUtf8}, &owner);
  ASSERT_EQ(plugin.readLine(), "ok");
  const fs::path endpoint = msg_queue::endpointPath(name);
  // Taken while the plug-in listens, so it identifies the end point that the attempts below must
  // leave in place.
  const ino_t before = inodeOf(endpoint);
  struct Case {
    const test::TestUser* who;
    const char* mode;
    std::string target;
    const char* outcome;
  } cases[] = {
      {&other, "send", nameUtf8, "refused"},
      {&other, "truncate", endpoint.string(), "refused"},
      {&other, "replace", endpoint.string(), "refused"},
      {&other, "listen", nameUtf8, "refused"},
      {&owner, "send", nameUtf8, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(attack(*c.who, c.mode, c.target), c.outcome) << c.mode;
  EXPECT_EQ(inodeOf(endpoint), before);
  msg_queue::Sender root(name);
  ASSERT_TRUE(root.send(std::vector<std::uint8_t>{1}));
  // The owner's message has to be the first one reported. Had one of the other account's attempts
  // got through, a line with that account's id would come before it.
  EXPECT_EQ(plugin.readLine(), "got " + std::to_string(owner.uid));
  EXPECT_EQ(plugin.readLine(), "got 0");
  // End of input ends the tool's read loop; it then leaves main normally, and its receiver removes
  // the end point.
  plugin.closeInput();
  EXPECT_EQ(plugin.wait(), 0);
  EXPECT_FALSE(fs::exists(endpoint));
}

TEST_F(MessagingE2eTest, AStoppingInstanceNeverRemovesItsSuccessorsEndPoint) {
  const std::string name = StringUtl::toUtf8(kPeerQueue);
  // Made before anything listens and kept for all 30 rounds, so it has to reach whichever instance
  // currently owns the name.
  msg_queue::Sender sender(kPeerQueue);
  auto previous = std::make_unique<Child>(std::vector<std::string>{tool("msg_attack"), "listen", name});
  ASSERT_EQ(previous->readLine(), "ok");
  for (int round = 0; round < 30; ++round) {
    // The old instance stops while its successor starts.
    previous->closeInput();
    // Started without waiting for the old instance to finish, so that one's clean-up and the new
    // one's set-up can overlap in any order.
    auto next = std::make_unique<Child>(std::vector<std::string>{tool("msg_attack"), "listen", name});
    ASSERT_EQ(next->readLine(), "ok") << round;
    // Once the old process has ended, its clean-up is over. Had it removed the new end point, the
    // send that follows would fail.
    EXPECT_EQ(previous->wait(), 0);
    ASSERT_TRUE(sender.send(std::vector<std::uint8_t>{static_cast<std::uint8_t>(round)})) << round;
    // The number is the sender's user id, not the round.
    EXPECT_EQ(next->readLine(), "got 0") << round;
    previous = std::move(next);
  }
}

TEST_F(MessagingE2eTest, ABurstOf1000FromSeveralSendersArrivesWholeAndInOrderPerSender) {
  Received got;
  msg_queue::Receiver receiver(kOwnQueue);
  receiver.start(got.callback(), nullptr);
  std::vector<std::unique_ptr<Child>> senders;
  // All four are started before the first is waited for, so their bursts overlap: 4 x 250 = 1000
  // messages.
  for (int i = 0; i < 4; ++i)
    senders.push_back(std::make_unique<Child>(
        std::vector<std::string>{tool("msg_burst"), StringUtl::toUtf8(kOwnQueue), "count", "250"}));
  for (auto& s : senders) {
    EXPECT_EQ(s->readLine(), "sent 250");
    EXPECT_EQ(s->wait(), 0);
  }
  ASSERT_TRUE(tessaband::test::eventually([&] { return got.count() >= 1000; }));
  // The count has reached 1000 already; the pause gives surplus deliveries time to arrive and
  // break the exact comparison below.
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(got.mutex);
  ASSERT_EQ(got.messages.size(), 1000u);
  std::map<std::int32_t, std::uint32_t> next;
  for (const auto& [bytes, from] : got.messages) {
    ASSERT_TRUE(isWhole(bytes));
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof(n));
    // A sender seen for the first time starts at 0, the map's default, and each message moves its
    // expected number on by one. Receiving 0, 1, 3 fails at 3, where 2 was expected; interleaving
    // between senders does not matter.
    EXPECT_EQ(n, next[from.pid]++) << "sender " << from.pid;
  }
  EXPECT_EQ(next.size(), 4u);
}

}  // namespace
}  // namespace tessaband::plugin
