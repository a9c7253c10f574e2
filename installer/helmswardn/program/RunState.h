#pragma once
// The run-wide record of the main program: what `start` creates and keeps until it returns, and
// what set-up shares with the served requests. `start` owns it; it outlives every handler call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/NamedMutex.h"
#include "common/ThreadAnnotations.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "pluginframework/PluginFramework.h"
#include "programhelpers/Destination.h"
#include "wording/LangDBManager.h"

namespace tessaband::helmswardn {

class ModelAPI;
class ServiceManager;

// The notify mutex record, shared by the start-up thread and the handler threads. A record that
// holds its handle keeps it until the run ends.
class NotifyRecord {
 public:
  NotifyRecord() : m_mutex(kNotifyMutexName) {}
  // NamedMutex::create under the guard: true when this call created it.
  bool create() {
    MutexLock lock(m_guard);
    return m_mutex.create();
  }
  // The record itself, for the start-up check (no handler runs yet, so no lock is needed).
  NamedMutex& record() NO_THREAD_SAFETY_ANALYSIS { return m_mutex; }

 private:
  Mutex m_guard;
  NamedMutex m_mutex GUARDED_BY(m_guard);
};

struct RunState {
  SetupHelper::Options options;
  NamedMutex launched{kLaunchedMutexName};
  NotifyRecord notify;
  std::atomic<bool> resume{false};

  // Filled by set-up; read by the handlers.
  std::shared_ptr<DESTINATION::Destination> destination;
  std::shared_ptr<LangDBManager> wording;
  std::shared_ptr<ServiceManager> serviceManager;

  // The program's own user as its framework names it: set with the framework, before any request
  // is served, and kept when the framework passes into the model.
  std::wstring userName;

  // The model slot and the framework slot, under SetupHelper's model lock.
  std::shared_ptr<ModelAPI> model;
  std::unique_ptr<plugin::PluginFrameworkForN> framework;

  // The handled flag: set by atomic exchange when a served request ends, on every path.
  std::atomic<bool> handled{false};
  // Set when a served request has reached its handler (it then runs to its own end).
  std::atomic<bool> arrived{false};
  // Set by the framework's terminate callback (the service's stop request).
  std::atomic<bool> terminated{false};

  // Marks the handler calls in progress, so that the run does not end beneath an answer.
  class HandlerCall {
   public:
    explicit HandlerCall(RunState& state) : m_state(state) {
      {
        MutexLock lock(m_state.m_callsMutex);
        ++m_state.m_calls;
        m_state.arrived.store(true);
      }
      m_state.m_changed.notify_all();
    }
    ~HandlerCall() {
      {
        MutexLock lock(m_state.m_callsMutex);
        --m_state.m_calls;
      }
      m_state.m_changed.notify_all();
    }
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;

   private:
    RunState& m_state;
  };

  // Sets the handled flag and wakes the request-mode wait.
  void markHandled() {
    handled.exchange(true);
    wake();
  }
  void markTerminated() {
    terminated.exchange(true);
    wake();
  }
  // Waits until a request has arrived (or was handled already) or the service stopped the
  // program, at most `limit`; true when one of them happened. A request that arrived is not waited
  // for here: it runs to its own end, bounded by its own limits.
  bool waitForRequest(std::chrono::milliseconds limit) {
    MutexLock lock(m_callsMutex);
    return m_changed.wait_for(lock.native(), limit,
                              [&] { return arrived.load() || handled.load() || terminated.load(); });
  }
  // Waits until no served request is in progress. Each one is bounded by its own limits; once the
  // service has stopped the program (its requests in flight then end with an error) at most
  // `afterTermination` more. True when none is left.
  bool waitForServedRequests(std::chrono::milliseconds afterTermination) {
    MutexLock lock(m_callsMutex);
    while (m_calls != 0 && !terminated.load()) m_changed.wait(lock.native());
    const auto deadline = std::chrono::steady_clock::now() + afterTermination;
    while (m_calls != 0)
      if (m_changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) return m_calls == 0;
    return true;
  }

 private:
  void wake() {
    { MutexLock lock(m_callsMutex); }
    m_changed.notify_all();
  }

  Mutex m_callsMutex;
  std::condition_variable m_changed;
  int m_calls GUARDED_BY(m_callsMutex) = 0;
};

}  // namespace tessaband::helmswardn
