// The event queue hands events to the running application, in posting order and after their
// delays, from its own worker thread.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flowui/EventQueue.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

using namespace std::chrono_literals;
using tessaband::flowui::EventQueue;
using tessaband::test::gui::runFor;
using tessaband::test::gui::runUntil;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const kLogs = ::testing::AddGlobalTestEnvironment(
    new tessaband::test::LogCaptureEnvironment(L"flowui_event_queue_test"));

wxDEFINE_EVENT(EVT_TEST_QUEUED, wxCommandEvent);

struct Arrival {
  std::string payload;
  Clock::time_point at;
};

// Records every queued event that reaches the application.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { wxTheApp->Bind(EVT_TEST_QUEUED, &EventQueueTest::record, this); }
  void TearDown() override { wxTheApp->Unbind(EVT_TEST_QUEUED, &EventQueueTest::record, this); }

  void record(wxCommandEvent& event) {
    m_arrivals.push_back({event.GetString().ToStdString(), Clock::now()});
  }

  static wxCommandEvent event(const std::string& payload) {
    wxCommandEvent e(EVT_TEST_QUEUED);
    e.SetString(payload);
    return e;
  }

  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& a : m_arrivals) out.push_back(a.payload);
    return out;
  }

  std::vector<Arrival> m_arrivals;
};

class StatelessQueue : public EventQueue {
 public:
  StatelessQueue() : EventQueue(WithoutState{}) {}
};

}  // namespace

TEST_F(EventQueueTest, EventsArriveInPostingOrder) {
  EventQueue queue;
  ASSERT_TRUE(queue.hasState());
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) queue.post(event("t" + std::to_string(i)), 0);
  });
  other.join();
  queue.post(event("m0"), 5);
  queue.post(event("m1"), 0);
  ASSERT_TRUE(runUntil([&] { return m_arrivals.size() == 5; }));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"t0", "t1", "t2", "m0", "m1"}));
}

TEST_F(EventQueueTest, ADelayHoldsBackTheEventsBehindIt) {
  EventQueue queue;
  const auto posted = Clock::now();
  queue.post(event("slow"), 200);
  queue.post(event("fast"), 0);
  ASSERT_TRUE(runUntil([&] { return m_arrivals.size() == 2; }));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"slow", "fast"}));
  EXPECT_GE(m_arrivals[1].at - posted, 200ms);
}

TEST_F(EventQueueTest, AnIdleQueueDeliversSoonAfterTheDelay) {
  EventQueue queue;
  runFor(150ms);  // the worker has been idle
  const auto posted = Clock::now();
  queue.post(event("late"), 50);
  ASSERT_TRUE(runUntil([&] { return m_arrivals.size() == 1; }));
  EXPECT_GE(m_arrivals[0].at - posted, 50ms);
  // About 100 ms plus the delay; the bound is for a loaded machine (an idle worker that waited for
  // the next post would never deliver it).
  EXPECT_LT(m_arrivals[0].at - posted, 20s);
}

TEST_F(EventQueueTest, DestroyingDuringADelayWaitsForItAndDropsTheRest) {
  auto queue = std::make_unique<EventQueue>();
  const auto posted = Clock::now();
  queue->post(event("started"), 0);
  queue->post(event("held"), 200);
  queue->post(event("dropped"), 0);
  // Once the first event has arrived and only the last one waits, the worker has taken the second
  // and is inside its delay, however slowly a loaded machine runs the worker.
  ASSERT_TRUE(runUntil([&] { return !m_arrivals.empty(); }));
  ASSERT_TRUE(tessaband::test::eventually([&] { return queue->waitingEvents() == 1; }));
  queue.reset();
  EXPECT_GE(Clock::now() - posted, 200ms);
  runFor(300ms);
  EXPECT_EQ(payloads(), (std::vector<std::string>{"started", "held"}));
}

TEST_F(EventQueueTest, APostWithoutStateIsDroppedWithOneErrorLine) {
  StatelessQueue queue;
  EXPECT_FALSE(queue.hasState());
  const auto mark = tessaband::test::LogCapture::mark();
  queue.post(event("nowhere"), 0);
  runFor(200ms);
  EXPECT_TRUE(m_arrivals.empty());
  EXPECT_EQ(tessaband::test::countOf(tessaband::test::LogCapture::since(mark), "[Error]"), 1u);
}
