#pragma once
// The service's end points: one destination per plug-in instance (plug-in name and user), the
// table of destinations and the process id shared between a destination and its process record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"
#include "platform/process.h"

namespace tessaband::helmswardk {

// A process id behind its own lock; 0 means no process. The process is pinned (a pidfd) when the id
// is set, so liveness, the forced end and the wait always concern that process, never a later
// owner of its pid.
class ProcessId {
 public:
  ProcessId() = default;
  explicit ProcessId(std::uint32_t id) { setId(id); }
  // False for 0; otherwise whether the pinned process is alive (a zombie counts as ended).
  bool isRunning();
  void setId(const std::uint32_t& id);
  // The id of a process pinned by whoever started it (an invalid pin: it has ended already).
  void setPinned(std::uint32_t id, platform::ProcessHandle pinned);
  std::uint32_t getId();
  // The id and the pinned process together (null: none pinned, or it had ended when pinned).
  std::pair<std::uint32_t, std::shared_ptr<platform::ProcessHandle>> pinned();
  // When `announcer` is another running process than this one's (an end point's newer process that
  // announced itself), takes its id and pin in place (whoever shares this object sees it) and
  // returns the id it held; none when it changed nothing.
  std::optional<std::uint32_t> giveWayTo(const std::shared_ptr<ProcessId>& announcer);
  // Ends the pinned process with SIGKILL; false when it has ended already.
  bool forceEnd();
  // Waits until the pinned process has ended; true when it has.
  bool waitForExit(std::chrono::milliseconds timeout);
  // Waits until the pinned process has ended, the wake is raised or the timeout ran out. For id 0
  // the wait is for the wake alone; a process that could not be pinned has ended.
  platform::ExitWait waitForExitOrWake(const platform::WaitWake& wake, std::chrono::milliseconds timeout);

 private:
  Mutex m_mutex;
  std::uint32_t m_id GUARDED_BY(m_mutex) = 0;
  std::shared_ptr<platform::ProcessHandle> m_handle GUARDED_BY(m_mutex);
};

class MessageDestination {
 public:
  enum Status_E : std::uint32_t { eNotReady = 0, eReady = 1 };
  using RequestHandler = std::function<void(const plugin::Message&, plugin::ResponseSender&)>;

  static std::shared_ptr<MessageDestination> create(const plugin::MessageActor& actor);

  plugin::MessageActor getActor() const { return m_actor; }
  std::shared_ptr<ProcessId> getProcessId();
  Status_E getStatus();
  // The process the service started for this end point, before it has announced itself (null
  // when none was started for it): one that has ended will never make it ready.
  void setStartedProcess(const std::shared_ptr<ProcessId>& started);
  // True when a process was started for the end point, the end point is not ready and that
  // process has ended.
  bool startedProcessEnded();

  // Opens the queue and becomes ready with the given process id; false when already ready, for an
  // empty id or when the queue cannot be opened safely. A failure of the queue library throws.
  bool setReady(const std::shared_ptr<ProcessId>& processId);

  // Throws 5006 "Destination not ready" when not ready.
  void registerRequestHandler(plugin::Message::Method method, const std::wstring& resource,
                              RequestHandler handler);
  plugin::Message createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                                       plugin::Message::Method method, const std::wstring& resource);
  plugin::RequestSender createRequestSender(const plugin::Message& request);

  // Never throw for a missing or unready destination; they return false.
  // senderUid: the account that sent an answer (its data-stream files alone are deleted); without
  // it, the service's own.
  bool dispatchMessage(const plugin::Message& message, std::optional<std::uint32_t> senderUid = std::nullopt);
  bool sendBytes(const std::vector<std::uint8_t>& bytes);
  // One attempt that never waits (eFailed for a missing or unready destination).
  msg_queue::Sender::Attempt trySendBytes(const std::vector<std::uint8_t>& bytes);
  // How many messages the end point has taken: a target whose count moves reads its queue.
  std::uint64_t taken() const { return m_taken.load(); }
  bool sendErrorResponse(const plugin::Message& request, const plugin::MessageError& error);

  // The queue name of the destination.
  std::wstring queueName() const;

 private:
  explicit MessageDestination(const plugin::MessageActor& actor) : m_actor(actor) {}
  bool openQueue() REQUIRES(m_mutex);
  std::shared_ptr<plugin::internal::MessageManager> manager();

  const plugin::MessageActor m_actor;
  Mutex m_mutex;
  std::shared_ptr<plugin::internal::MessageManager> m_messageManager GUARDED_BY(m_mutex);
  std::shared_ptr<msg_queue::Sender> m_sender GUARDED_BY(m_mutex);
  std::shared_ptr<ProcessId> m_processId GUARDED_BY(m_mutex);
  std::shared_ptr<ProcessId> m_started GUARDED_BY(m_mutex);
  Status_E m_status GUARDED_BY(m_mutex) = eNotReady;
  std::atomic<std::uint64_t> m_taken{0};
};

class MessageDestinationManager {
 public:
  enum UpdateDestinationResult_E : std::uint32_t { eNoChange = 0, eProcessIdUpdated = 1, eRemoved = 2 };
  using UpdateCallback = std::function<void(const plugin::MessageActor&, const UpdateDestinationResult_E&)>;

  static std::shared_ptr<MessageDestinationManager> create();

  // Called after every removal by a revalidation (`updateDestination` answering eRemoved), from
  // whichever thread revalidated; set once, before the table is used.
  using RemovedCallback = std::function<void(const plugin::MessageActor&)>;
  void setRemovedCallback(RemovedCallback callback) { m_removedCallback = std::move(callback); }

  bool addDestination(const std::shared_ptr<MessageDestination>& destination);
  bool removeDestination(const plugin::MessageActor& actor);
  std::shared_ptr<MessageDestination> findDestination(const plugin::MessageActor& actor);
  bool getDestinationStatus(const plugin::MessageActor& actor, std::uint32_t& status);
  bool findUserOfPlugin(const std::wstring& pluginName, std::wstring& userName);

  bool sendBytes(const plugin::MessageActor& actor, const std::vector<std::uint8_t>& bytes);
  bool dispatchMessage(const plugin::MessageActor& actor, const plugin::Message& message);
  // An answer to one of the service's own requests: to the end point's destination and to every
  // earlier destination of it that was taken out of the table while still in use (a request of
  // the service waiting on it); only the one that sent the request knows its id. False when none
  // is ready.
  // senderUid: the account that put the answer into the service's queue.
  bool dispatchAnswer(const plugin::MessageActor& actor, const plugin::Message& answer,
                      std::uint32_t senderUid);
  bool sendErrorResponse(const plugin::MessageActor& actor, const plugin::Message& request,
                         const plugin::MessageError& error);

  UpdateDestinationResult_E updateDestination(const plugin::MessageActor& actor,
                                              const std::uint32_t& newProcessId);
  void updateDestinationsOfPlugin(const plugin::MessageActor& actor, const std::uint32_t& announcedProcessId,
                                  const UpdateCallback& callback);
  void updateAllDestinations(const UpdateCallback& callback);

  // Every destination, in key order (for the service's stop and for tests).
  std::vector<std::shared_ptr<MessageDestination>> all();

 private:
  MessageDestinationManager() = default;
  struct Entry {
    plugin::MessageActor actor;
    std::shared_ptr<MessageDestination> destination;
  };
  std::map<std::wstring, Entry> copyTable();
  // Keeps a removed destination reachable for answers while someone still holds it.
  void retire(const std::wstring& id, const std::shared_ptr<MessageDestination>& destination)
      REQUIRES(m_mutex);

  RemovedCallback m_removedCallback;
  Mutex m_mutex;
  std::map<std::wstring, Entry> m_table GUARDED_BY(m_mutex);
  std::multimap<std::wstring, std::weak_ptr<MessageDestination>> m_retired GUARDED_BY(m_mutex);
};

}  // namespace tessaband::helmswardk
