#pragma once
// The one worker primitive: a first-in-first-out queue of shared items (WorkQueue) served by
// worker threads (Worker) that block on the queue while it holds nothing they may take.
//
//  - A worker takes the oldest item it may take, runs its handler without the queue's lock, and
//    goes back to the queue. Idle, it sleeps on a condition variable: nothing polls an empty queue.
//  - Pacing: a worker may leave a minimum pause between two items (the pause starts when its
//    handler returns). The pause is waited on a WorkClock, which tests replace.
//  - Order keys: items that share a non-empty key are handed out one at a time and in queue
//    order; the next one waits until the worker that holds the key has finished with it.
//  - Shares: with a share function, the queue hands out the shares' items in turn (round robin in
//    the order of the share numbers), each share's own items in queue order, so that one share's
//    many items never hold back another share's few.
//  - Superseding: with a supersede function, an item pushed while an item of the same non-empty
//    supersede key still waits takes that item's place in the queue (the older one is dropped);
//    an item in hand is never touched. requeue() gives an item a further turn unless a newer one
//    of its key waits already.
//  - Put-back passes: a worker made with Worker::PutBack runs one pass of an item at a time; a
//    pass that answers true puts the item back at the end of the queue, behind everything queued
//    meanwhile, so that unfinished items take turns in queue order. An item put back (or
//    requeued) while later items of its order key wait takes them to the end with it, in their
//    order behind it: the items of one key keep their order, however often one is put back.
//  - A stop wakes the worker and joins its thread. A stop from the worker's own thread only asks
//    (a thread never joins itself); a destruction there hands the join to the owner thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/ThreadAnnotations.h"
#include "platform/system.h"

namespace tessaband {

// Time as a worker sees it.
class WorkClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WorkClock() = default;
  virtual TimePoint now() = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until `deadline` has come on this clock or the
  // variable is notified. May return earlier: callers check their condition again.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;

  // The machine's steady clock (shared; setting the system clock does not move it).
  static std::shared_ptr<WorkClock> steady();
};

// The owner thread: one thread of the process that runs, in order, what objects hand it because
// they cannot do it on their own thread (joining a thread from that very thread, destroying an
// object from one of its own workers). It is made on first use and joined, after it has run what
// it was handed, when the process ends its static objects. False when no thread can be had (the
// task is then not run).
bool handToOwnerThread(std::function<void()> task);
// Joins `thread` on the owner thread; true for a thread that is not joinable.
bool joinOnOwnerThread(std::thread thread);

namespace work_internal {
// Logs an exception that escaped a handler (the worker then goes on).
void logEscapedException(const char* what);
}  // namespace work_internal

template <typename T>
class Worker;

template <typename T>
class WorkQueue {
 public:
  using Item = std::shared_ptr<T>;
  // The order key of an item; empty: no order with any other item.
  using KeyOf = std::function<std::wstring(const T&)>;

  // The share of an item (for example the account that sent it).
  using ShareOf = std::function<std::uint64_t(const T&)>;
  // The supersede key of an item; empty: it neither replaces nor is replaced.
  using SupersedeOf = std::function<std::wstring(const T&)>;

  explicit WorkQueue(KeyOf keyOf = nullptr, ShareOf shareOf = nullptr, SupersedeOf supersedeOf = nullptr)
      : m_keyOf(std::move(keyOf)), m_shareOf(std::move(shareOf)), m_supersedeOf(std::move(supersedeOf)) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False for a null item; otherwise appends it at the back (or puts it in the place of the waiting
  // item it supersedes) and wakes the workers.
  bool push(Item item) EXCLUDES(m_mutex) {
    if (!item) return false;
    Item dropped;  // released outside the lock
    const std::wstring supersede = m_supersedeOf ? m_supersedeOf(*item) : std::wstring();
    {
      MutexLock lock(m_mutex);
      auto waiting = supersede.empty() ? m_waitingBySupersede.end() : m_waitingBySupersede.find(supersede);
      if (waiting != m_waitingBySupersede.end()) {
        for (auto& queued : m_items) {
          if (queued.get() != waiting->second) continue;
          dropped = std::move(queued);
          queued = item;
          break;
        }
        waiting->second = item.get();
      } else {
        if (!supersede.empty()) m_waitingBySupersede.emplace(supersede, item.get());
        m_items.push_back(std::move(item));
      }
    }
    m_wake.notify_all();
    return true;
  }

  // Appends an item that had its turn and is to have another (the waiting items of its order key,
  // if any, move to the end behind it), unless a newer item of its supersede key waits already: the
  // item is then dropped (false).
  bool requeue(Item item) EXCLUDES(m_mutex) {
    if (!item) return false;
    const std::wstring supersede = m_supersedeOf ? m_supersedeOf(*item) : std::wstring();
    const std::wstring key = m_keyOf ? m_keyOf(*item) : std::wstring();
    {
      MutexLock lock(m_mutex);
      if (!supersede.empty()) {
        if (m_waitingBySupersede.count(supersede) != 0) return false;
        m_waitingBySupersede.emplace(supersede, item.get());
      }
      const auto later =
          key.empty() ? m_items.end()
                      : std::stable_partition(m_items.begin(), m_items.end(),
                                              [&](const Item& queued) { return m_keyOf(*queued) != key; });
      m_items.insert(later, std::move(item));
    }
    m_wake.notify_all();
    return true;
  }

  // The oldest item that may be taken now (its key, if any, is then held until done()); null
  // when there is none.
  Item tryPop() EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return takeLocked();
  }

  // Releases the key of a taken item, so that the next item with that key may be taken.
  void done(const Item& item) EXCLUDES(m_mutex) {
    if (!item || !m_keyOf) return;
    const std::wstring key = m_keyOf(*item);
    if (key.empty()) return;
    {
      MutexLock lock(m_mutex);
      m_keysInHand.erase(key);
    }
    m_wake.notify_all();
  }

  std::size_t size() const EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    return m_items.size();
  }

  // Drops every queued item.
  void clear() EXCLUDES(m_mutex) {
    std::deque<Item> dropped;
    MutexLock lock(m_mutex);
    dropped.swap(m_items);
    m_waitingBySupersede.clear();
  }

 private:
  friend class Worker<T>;

  // Appends an item that a worker has had in hand (its key, if any, is still held).
  void putBack(Item item) EXCLUDES(m_mutex) { requeue(std::move(item)); }

  Item takeLocked() REQUIRES(m_mutex) {
    auto it = m_shareOf ? nextShareLocked() : firstTakeableLocked();
    if (it == m_items.end()) return nullptr;
    if (m_keyOf) {
      std::wstring key = m_keyOf(**it);
      if (!key.empty()) m_keysInHand.insert(std::move(key));
    }
    Item item = std::move(*it);
    m_items.erase(it);
    if (!m_waitingBySupersede.empty()) {
      const std::wstring supersede = m_supersedeOf(*item);
      auto waiting = m_waitingBySupersede.find(supersede);
      if (waiting != m_waitingBySupersede.end() && waiting->second == item.get())
        m_waitingBySupersede.erase(waiting);
    }
    return item;
  }

  bool takeableLocked(const Item& item) REQUIRES(m_mutex) {
    if (!m_keyOf) return true;
    const std::wstring key = m_keyOf(*item);
    return key.empty() || m_keysInHand.count(key) == 0;  // else an earlier item of that key is in hand
  }

  typename std::deque<Item>::iterator firstTakeableLocked() REQUIRES(m_mutex) {
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
      if (takeableLocked(*it)) return it;
    return m_items.end();
  }

  // The oldest takeable item of the share that follows the last one served.
  typename std::deque<Item>::iterator nextShareLocked() REQUIRES(m_mutex) {
    std::map<std::uint64_t, typename std::deque<Item>::iterator> oldest;
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
      if (takeableLocked(*it)) oldest.emplace(m_shareOf(**it), it);
    if (oldest.empty()) return m_items.end();
    auto next = m_servedAny ? oldest.upper_bound(m_lastShare) : oldest.begin();
    if (next == oldest.end()) next = oldest.begin();
    m_lastShare = next->first;
    m_servedAny = true;
    return next->second;
  }

  bool hasTakeableLocked() REQUIRES(m_mutex) {
    if (!m_keyOf || m_keysInHand.empty()) return !m_items.empty();
    for (const auto& item : m_items) {
      std::wstring key = m_keyOf(*item);
      if (key.empty() || m_keysInHand.count(key) == 0) return true;
    }
    return false;
  }

  mutable Mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Item> m_items GUARDED_BY(m_mutex);
  std::set<std::wstring> m_keysInHand GUARDED_BY(m_mutex);
  // The waiting item of each supersede key.
  std::map<std::wstring, const T*> m_waitingBySupersede GUARDED_BY(m_mutex);
  std::uint64_t m_lastShare GUARDED_BY(m_mutex) = 0;
  bool m_servedAny GUARDED_BY(m_mutex) = false;
  const KeyOf m_keyOf;
  const ShareOf m_shareOf;
  const SupersedeOf m_supersedeOf;
};

template <typename T>
class Worker {
 public:
  using Item = std::shared_ptr<T>;
  // Runs one taken item on the worker's thread. An exception that escapes is logged and the
  // worker goes on with its next item.
  using Handler = std::function<void(const Item&)>;
  // Runs one pass of a taken item; true puts the item back at the end of the queue. An exception
  // that escapes is logged and the item is not put back.
  using PassHandler = std::function<bool(const Item&)>;
  struct PutBack {};
  struct Pacing {
    // The least time between the end of one item and the start of the next.
    std::chrono::milliseconds pause{0};
    // Null: the steady clock.
    std::shared_ptr<WorkClock> clock;
    // True: an item that finds the queue empty is taken at once, whatever the pause (the pause
    // then only spaces items that were queued behind one another).
    bool noPauseAfterEmpty = false;
    // The least time after an item that was put back (its target could not take it yet) before the
    // next item, when longer than the pause: a busy target is tried again no sooner, whatever the
    // pause, and the worker never spins on it.
    std::chrono::milliseconds putBackPause{0};
    // The worker thread's name (at most 15 bytes; null: the process's).
    const char* threadName = nullptr;
  };

  Worker(std::shared_ptr<WorkQueue<T>> queue, Handler handler, Pacing pacing = Pacing())
      : m_queue(std::move(queue)), m_handler(wrap(std::move(handler))), m_pacing(std::move(pacing)) {
    if (!m_pacing.clock) m_pacing.clock = WorkClock::steady();
  }
  Worker(PutBack, std::shared_ptr<WorkQueue<T>> queue, PassHandler handler, Pacing pacing = Pacing())
      : m_queue(std::move(queue)), m_handler(std::move(handler)), m_pacing(std::move(pacing)) {
    if (!m_pacing.clock) m_pacing.clock = WorkClock::steady();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Stops the worker. On the worker's own thread the join goes to the owner thread.
  ~Worker() {
    stop();
    MutexLock control(m_controlMutex);
    if (m_thread.joinable()) joinOnOwnerThread(std::move(m_thread));
  }

  // Starts the thread. False while a thread of this worker runs its loop (a loop that has ended
  // after a stop asked from its own thread is joined first), for a worker without queue or
  // handler, or when no thread can be had.
  bool start() {
    MutexLock control(m_controlMutex);
    if (m_thread.joinable() && m_state && !m_state->active.load() &&
        m_thread.get_id() != std::this_thread::get_id())
      m_thread.join();
    if (m_thread.joinable() || !m_queue || !m_handler) return false;
    auto state = std::make_shared<State>(m_queue, m_handler, m_pacing);
    try {
      m_thread = std::thread([state] { run(state); });
    } catch (...) {
      return false;
    }
    state->threadId.store(m_thread.get_id());
    m_state = std::move(state);
    return true;
  }

  // Ends the loop after the item in hand and joins the thread. From the worker's own thread it only
  // asks (the loop ends when the handler returns).
  void stop() {
    std::thread thread;
    {
      MutexLock control(m_controlMutex);
      if (!askLocked()) return;
      thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
  }

  // Asks the loop to end after the item in hand, without waiting (stop() then joins): several
  // workers asked first end in the time of the slowest.
  void askToStop() {
    MutexLock control(m_controlMutex);
    askLocked();
  }

  // True while the thread runs its loop and has not been asked to stop.
  bool isRunning() const {
    MutexLock control(m_controlMutex);
    return m_state && m_state->active.load() && !m_state->stopping.load();
  }

  // True on the thread that runs this worker's loop.
  bool isCurrentThread() const {
    MutexLock control(m_controlMutex);
    return m_state && m_state->threadId.load() == std::this_thread::get_id();
  }

 private:
  // What the thread uses: kept alive by the thread itself, so that a worker destroyed from its own
  // handler leaves the loop nothing freed to touch.
  static PassHandler wrap(Handler handler) {
    if (!handler) return nullptr;
    return [handler = std::move(handler)](const Item& item) {
      handler(item);
      return false;
    };
  }

  struct State {
    State(std::shared_ptr<WorkQueue<T>> q, PassHandler h, Pacing p)
        : queue(std::move(q)), handler(std::move(h)), pacing(std::move(p)) {}
    std::shared_ptr<WorkQueue<T>> queue;
    PassHandler handler;
    Pacing pacing;
    std::atomic<bool> stopping{false};  // written under the queue's lock
    std::atomic<bool> active{true};
    std::atomic<std::thread::id> threadId{};  // set by start(), before any stop can look
  };

  static void run(const std::shared_ptr<State>& state) {
    if (state->pacing.threadName) platform::system::nameCurrentThread(state->pacing.threadName);
    WorkQueue<T>& queue = *state->queue;
    WorkClock& clock = *state->pacing.clock;
    const auto pause = state->pacing.pause;
    bool paced = false;
    WorkClock::TimePoint readyAt{};
    for (;;) {
      Item item;
      {
        MutexLock lock(queue.m_mutex);
        while (!state->stopping.load()) {
          if (state->pacing.noPauseAfterEmpty && queue.m_items.empty()) paced = false;
          if (!queue.hasTakeableLocked()) {
            queue.m_wake.wait(lock.native());
          } else if (paced && clock.now() < readyAt) {
            clock.waitUntil(lock.native(), queue.m_wake, readyAt);
          } else {
            item = queue.takeLocked();
            break;
          }
        }
      }
      if (!item) break;
      bool putBack = false;
      try {
        putBack = state->handler(item);
      } catch (const std::exception& e) {
        work_internal::logEscapedException(e.what());
      } catch (...) {
        work_internal::logEscapedException(nullptr);
      }
      if (putBack) queue.putBack(item);
      queue.done(item);
      item.reset();
      const auto wait = putBack ? std::max(pause, state->pacing.putBackPause) : pause;
      if (wait.count() > 0) {
        paced = true;
        readyAt = clock.now() + wait;
      }
    }
    state->active.store(false);
  }

  // Sets the stop flag and wakes the loop; false when there is no thread to join from here.
  bool askLocked() REQUIRES(m_controlMutex) {
    if (!m_state) return false;
    {
      MutexLock lock(m_queue->m_mutex);
      m_state->stopping = true;
    }
    m_queue->m_wake.notify_all();
    return m_state->threadId.load() != std::this_thread::get_id();
  }

  const std::shared_ptr<WorkQueue<T>> m_queue;
  const PassHandler m_handler;
  Pacing m_pacing;
  mutable Mutex m_controlMutex;
  std::shared_ptr<State> m_state GUARDED_BY(m_controlMutex);
  std::thread m_thread GUARDED_BY(m_controlMutex);
};

}  // namespace tessaband
