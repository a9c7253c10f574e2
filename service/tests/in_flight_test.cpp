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

  // The sending thread's order: recorded, then the bytes go, then the delivery with its process.
  static void deliver(InFlightRequests& table, const Message& request,
                      const std::shared_ptr<ProcessId>& serving) {
    table.expect(request);
    table.delivered(request, serving);
  }
  void deliver(const Message& request, const std::shared_ptr<ProcessId>& serving) {
    deliver(inFlight, request, serving);
  }
  static Message answer(const Message& request) { return request.createResponse(); }

  InFlightRequests::EndedCallback record() {
    return [this](const Message& m) {
      std::lock_guard<std::mutex> l(m_mutex);
      m_ended.insert(m.requestId());
      m_endedBySource.insert(m.from().plugin() + L":" + m.requestId());
    };
  }

  std::mutex m_mutex;
  std::set<std::wstring> m_ended;
  std::set<std::wstring> m_endedBySource;
  InFlightRequests inFlight{record(), 100ms};
};

TEST_F(InFlightTest, ARequestWhoseProcessEndsUnansweredGetsItsErrorAndAnAnsweredOneDoesNot) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  deliver(request("answered"), serving);
  deliver(request("orphan"), serving);
  inFlight.answered(answer(request("answered")));
  child.kill();
  EXPECT_TRUE(endedSoon(L"orphan"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended(), std::set<std::wstring>{L"orphan"});
  EXPECT_EQ(inFlight.size(), 0u);

  // Delivered to the same ended process afterwards: its watch ended with the first sweep, and a new
  // one answers this request too.
  deliver(request("late"), serving);
  EXPECT_TRUE(endedSoon(L"late"));
}

// A request has one final answer, whichever comes first: its answer passing the router (the
// target may answer before the sending thread records the delivery) or the delivery's record.
TEST_F(InFlightTest, AnAnsweredRequestGetsNoErrorWhenItsProcessEndsWhicheverCameFirst) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  inFlight.expect(request("answer-first"));
  inFlight.answered(answer(request("answer-first")));
  inFlight.delivered(request("answer-first"), serving);
  // A request of another source with the same id is another request: its record stays.
  const Message sameId(MessageActor(L"tbtarget", L""), MessageActor(L"tbother", L""), L"record-first",
                       Message::METHOD_GET, L"/echo/");
  deliver(request("record-first"), serving);
  deliver(sameId, serving);
  inFlight.answered(answer(request("record-first")));
  deliver(request("unanswered"), serving);
  EXPECT_EQ(inFlight.size(), 2u);
  child.kill();
  EXPECT_TRUE(endedSoon(L"unanswered"));
  EXPECT_TRUE(endedSoon(L"record-first"));
  inFlight.stop();  // every watch has made its calls
  std::lock_guard<std::mutex> l(m_mutex);
  EXPECT_EQ(m_endedBySource, (std::set<std::wstring>{L"tbsrc:unanswered", L"tbother:record-first"}));
}

// A request whose bytes did not go (no room, a failed attempt) leaves no record behind.
TEST_F(InFlightTest, AWithdrawnRequestIsNotWatched) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  inFlight.expect(request("withdrawn"));
  inFlight.withdraw(request("withdrawn"));
  inFlight.delivered(request("withdrawn"), serving);
  inFlight.expect(request("no-process"));
  inFlight.delivered(request("no-process"), nullptr);
  EXPECT_EQ(inFlight.size(), 0u);
  deliver(request("control"), serving);
  child.kill();
  EXPECT_TRUE(endedSoon(L"control"));
  inFlight.stop();
  EXPECT_EQ(ended(), std::set<std::wstring>{L"control"});
}

TEST_F(InFlightTest, ARecordThatNamesNoProcessCountsAsEndedUnlessOneIsPinnedInTime) {
  auto none = std::make_shared<ProcessId>(0);
  deliver(request("nobody"), none);
  EXPECT_TRUE(endedSoon(L"nobody"));

  // Pinned within the grace (a long one here): the request waits for that process.
  InFlightRequests patient(record(), 1000ms);
  Child child;
  auto late = std::make_shared<ProcessId>(0);
  deliver(patient, request("pinned"), late);
  late->setId(child.id());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ended().count(L"pinned"), 0u);
  child.kill();
  EXPECT_TRUE(endedSoon(L"pinned"));
}

TEST_F(InFlightTest, ARecordThatNamesANewerProcessKeepsItsRequestsApart) {
  Child first, second;
  auto serving = std::make_shared<ProcessId>(first.id());
  deliver(request("to-first"), serving);
  first.kill();
  // The end point's process started anew under the same record before the watch saw the end.
  serving->setId(second.id());
  deliver(request("to-second"), serving);
  EXPECT_TRUE(endedSoon(L"to-first"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ended().count(L"to-second"), 0u);
  second.kill();
  EXPECT_TRUE(endedSoon(L"to-second"));
}

TEST_F(InFlightTest, StopEndsEveryWatchAndNoErrorFollows) {
  Child child;
  auto serving = std::make_shared<ProcessId>(child.id());
  deliver(request("stopped"), serving);
  deliver(request("none"), std::make_shared<ProcessId>(0));
  inFlight.stop();
  child.kill();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ended().empty());
}

}  // namespace
