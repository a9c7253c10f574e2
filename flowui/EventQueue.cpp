/*
 * Carries posted events from the calling thread to the wxWidgets application object through a
 * single worker. Posting clones the event into a locked deque and wakes the worker, which takes
 * one entry at a time, sleeps its delay and queues it on the application. The outer class catches
 * exceptions from starting and posting and logs them, so a failed post costs one event.
 */
#include "flowui/EventQueue.h"

#include <wx/app.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/ThreadAnnotations.h"

namespace tessaband::flowui {

class EventQueue::Impl {
 public:
  struct Entry {
    std::unique_ptr<wxEvent> event;
    std::int32_t delayMs;
  };

  Impl() {
    m_running = true;  // before the worker exists
    m_worker = std::async(std::launch::async, [this] { run(); });
  }

  // The worker uses the members of this object, so the destructor blocks until it has returned,
  // which includes the rest of a delay already being slept.
  virtual ~Impl() {
    {
      MutexLock lock(m_lock);
      m_running = false;
      m_wake.notify_all();
    }
    if (m_worker.valid()) m_worker.wait();
  }

  void post(const wxEvent& event, std::int32_t delayMs) {
    // Cloned before the lock is taken, so copying does not hold up the worker or other posters.
    std::unique_ptr<wxEvent> copy(event.Clone());
    if (!copy) {
      TB_LOG_ERROR(L"the event could not be copied; dropped");
      return;
    }
    MutexLock lock(m_lock);
    m_entries.push_back(Entry{std::move(copy), delayMs});
    m_wake.notify_one();
  }

  std::size_t waiting() EXCLUDES(m_lock) {
    MutexLock lock(m_lock);
    return m_entries.size();
  }

 private:
  // The lock is never held while the worker sleeps a delay or hands an event over.
  void run() {
    for (;;) {
      Entry entry;
      {
        MutexLock lock(m_lock);
        // An idle worker blocks until an event or the end arrives.
        while (m_entries.empty() && m_running) m_wake.wait(lock.native());
        // Tested before the deque, so entries still waiting at shutdown are discarded even if
        // there are many.
        if (!m_running) return;
        entry = std::move(m_entries.front());
        m_entries.pop_front();
      }
      // Delays add up: entries of 100 ms and 50 ms posted together leave after about 100 ms and
      // 150 ms.
      if (entry.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(entry.delayMs));
      handOver(std::move(entry.event));
    }
  }

  static void handOver(std::unique_ptr<wxEvent> event) {
    wxAppConsole* app = wxTheApp;
    if (!app) {
      TB_LOG_ERROR(L"no application object; an event was dropped");
      return;
    }
    // QueueEvent takes ownership and may be called from a thread other than the GUI thread, hence
    // the release.
    app->QueueEvent(event.release());
  }

  Mutex m_lock;
  bool m_running GUARDED_BY(m_lock) = false;
  std::deque<Entry> m_entries GUARDED_BY(m_lock);
  std::condition_variable m_wake;
  std::future<void> m_worker;
};

EventQueue::EventQueue() {
  try {
    m_impl = std::make_unique<Impl>();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the event queue could not start: " + StringUtl::fromUtf8(e.what()));
    m_impl.reset();
  }
}

EventQueue::EventQueue(WithoutState) {}

EventQueue::~EventQueue() = default;

void EventQueue::post(const wxEvent& event, std::int32_t delayMs) {
  if (!m_impl) {
    TB_LOG_ERROR(L"the event queue has no state; an event was dropped");
    return;
  }
  try {
    m_impl->post(event, delayMs);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"an event could not be queued: " + StringUtl::fromUtf8(e.what()));
  }
}

std::size_t EventQueue::waitingEvents() const { return m_impl ? m_impl->waiting() : 0; }

}  // namespace tessaband::flowui
