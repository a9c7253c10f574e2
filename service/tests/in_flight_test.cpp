// The requests in flight to plug-in processes: each gets its error once its serving process has
// ended without a final answer, whatever the record of that process names meanwhile, and a serving
// record that names no process counts as ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "messaging/Message.h"
#include "service/InFlightRequests.h"
#include "service/MessageDestination.h"
#include "testsupport/poll.h"

using namespace tessaband::helmswardk;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using namespace std::chrono_literals;

namespace {

// A child that sleeps until it is killed.
class Child {
 public:
  Child() {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t id() const { return static_cast<std::uint32_t>(m_pid); }
  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

class InFlightTest : public ::testing::Test {
 protected:
  static Message request(const std::string& id) {
    return Message(MessageActor(L"tbtarget", L""), MessageActor(L"tbsrc", L""),
                   std::wstring(id.begin(), id.end()), Message::METHOD_GET, L"/echo/");
  }
  std::set<std::wstring> ended() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_ended;
  }
  bool endedSoon(const std::wstring& id) {
    return tessaband::test::eventually([&] { return ended().count(id) != 0; }, 10s);
  }

  InFlightRequests::EndedCallback record() {
    return [this](const Message& m) {
      std::lock_guard<std::mutex> l(m_mutex);
      m_ended.insert(m.requestId());
    };
  }

  std::mutex m_mutex;
  std::set<std::wstring> m_ended;
  InFlightRequests inFlight{record(), 100ms};
};

TEST_F(InFlightTest, ARequestWhoseProcessEndsUnansweredGetsItsErrorAndAnAnsweredOneDoesNot) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  inFlight.delivered(request("answered"), serving);
  inFlight.delivered(request("orphan"), serving);
  inFlight.answered(L"answered");
  child.kill();
  EXPECT_TRUE(endedSoon(L"orphan"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended(), std::set<std::wstring>{L"orphan"});
  EXPECT_EQ(inFlight.size(), 0u);

  // Delivered to the same ended process afterwards: its watch ended with the first sweep, and a new
  // one answers this request too.
  inFlight.delivered(request("late"), serving);
  EXPECT_TRUE(endedSoon(L"late"));
}

TEST_F(InFlightTest, ARecordThatNamesNoProcessCountsAsEndedUnlessOneIsPinnedInTime) {
  auto none = std::make_shared<ProcessId>(0);
  inFlight.delivered(request("nobody"), none);
  EXPECT_TRUE(endedSoon(L"nobody"));

  // Pinned within the grace (a long one here): the request waits for that process.
  InFlightRequests patient(record(), 1000ms);
  Child child;
  auto late = std::make_shared<ProcessId>(0);
  patient.delivered(request("pinned"), late);
  late->setId(child.id());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ended().count(L"pinned"), 0u);
  child.kill();
  EXPECT_TRUE(endedSoon(L"pinned"));
}

TEST_F(InFlightTest, ARecordThatNamesANewerProcessKeepsItsRequestsApart) {
  Child first, second;
  auto serving = std::make_shared<ProcessId>(first.id());
  inFlight.delivered(request("to-first"), serving);
  first.kill();
  // The end point's process started anew under the same record before the watch saw the end.
  serving->setId(second.id());
  inFlight.delivered(request("to-second"), serving);
  EXPECT_TRUE(endedSoon(L"to-first"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ended().count(L"to-second"), 0u);
  second.kill();
  EXPECT_TRUE(endedSoon(L"to-second"));
}

TEST_F(InFlightTest, StopEndsEveryWatchAndNoErrorFollows) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  inFlight.delivered(request("stopped"), serving);
  inFlight.delivered(request("none"), std::make_shared<ProcessId>(0));
  inFlight.stop();
  child.kill();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ended().empty());
}

}  // namespace
