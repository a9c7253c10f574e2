#pragma once
// The requests the router has delivered to a plug-in process and that have no final answer yet.
// Each serving process that has one is watched; when it ends, every request still in flight to it
// gets an error answer (after a short while in which answers already on their way pass first).
// A request's record is made before the request can reach its target and goes with its final
// answer, so an answer that passes before the delivery is recorded leaves nothing to watch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "platform/process.h"
#include "service/MessageDestination.h"

namespace tessaband::helmswardk {

class InFlightRequests {
 public:
  // Called on a watching thread with the request whose process has ended.
  using EndedCallback = std::function<void(const plugin::Message& request)>;

  explicit InFlightRequests(EndedCallback ended,
                            std::chrono::milliseconds answerGrace = std::chrono::milliseconds(2000));
  ~InFlightRequests();
  InFlightRequests(const InFlightRequests&) = delete;
  InFlightRequests& operator=(const InFlightRequests&) = delete;

  // The request is about to go into its target's queue: recorded now, before its answer can come.
  void expect(const plugin::Message& request);
  // It did not go (the attempt failed or found no room): its record goes.
  void withdraw(const plugin::Message& request);
  // The request went into the queue of the process that `serving` has pinned now: that process is
  // watched, whatever the record names later. A record that has pinned none counts as ended,
  // unless it pins one within the grace (which is then watched); one whose process had ended when
  // it was pinned has ended. A request answered meanwhile, or never expected, is not watched.
  void delivered(const plugin::Message& request, const std::shared_ptr<ProcessId>& serving);
  // A final answer to the request passed the router (an answer keeps its request's source and id).
  void answered(const plugin::Message& answer);
  // Ends the watching threads (no callback runs afterwards); idempotent.
  void stop();

  std::size_t size() const;

 private:
  // What a watch waits for: the pinned process, or (none pinned) the record.
  using WatchKey = const void*;
  struct Entry {
    plugin::Message request;
    WatchKey watch = nullptr;  // null while the request is on its way
  };
  // A request's key: its source end point and its id.
  static std::wstring keyOf(const plugin::Message& message);
  struct Watch {
    std::thread thread;
    platform::WaitWake wake;
  };
  void watch(WatchKey key, std::shared_ptr<ProcessId> serving, std::uint32_t id,
             std::shared_ptr<platform::ProcessHandle> process, const std::shared_ptr<Watch>& state);

  const EndedCallback m_ended;
  const std::chrono::milliseconds m_grace;
  mutable Mutex m_mutex;
  bool m_stopped GUARDED_BY(m_mutex) = false;
  std::map<std::wstring, Entry> m_requests GUARDED_BY(m_mutex);
  // One watch per serving process with a request in flight.
  std::map<WatchKey, std::shared_ptr<Watch>> m_watches GUARDED_BY(m_mutex);
  // Watches that have ended, joined later.
  std::vector<std::shared_ptr<Watch>> m_finished GUARDED_BY(m_mutex);
};

}  // namespace tessaband::helmswardk
