/*
 * Keeps the table of end points that messages can be sent to, each with its outgoing queue and a
 * record of the process serving it. A destination starts without a queue; setReady opens one and
 * stores the process record, and until then the methods that send, dispatch or create requests
 * refuse. Callers reach a destination through the manager, which looks it up by actor id and
 * passes the call on. Revalidation keeps an entry whose process runs, moves it to a newly
 * announced process or takes it out. Each class has its own mutex, and no method here takes one of
 * these while holding another: shared pointers are copied under the lock and the slow work follows
 * outside it.
 */
#include "service/MessageDestination.h"

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

// ---- ProcessId -----------------------------------------------------------------------------------

bool ProcessId::isRunning() {
  MutexLock lock(m_mutex);
  return m_id != 0 && m_handle && m_handle->isRunning();
}

// The process is opened before the lock is taken, so readers of the record don't wait for that; id
// and pin are then replaced together. An id whose process can't be opened is still stored, with a
// null pin, which is how a nonzero id comes to count as not running.
void ProcessId::setId(const std::uint32_t& id) {
  std::shared_ptr<platform::ProcessHandle> handle;
  if (id != 0) {
    std::error_code ec;
    handle =
        std::make_shared<platform::ProcessHandle>(platform::ProcessHandle::open(static_cast<pid_t>(id), ec));
    if (!handle->valid()) handle.reset();  // ended already: nothing to pin, never running
  }
  MutexLock lock(m_mutex);
  m_id = id;
  m_handle = std::move(handle);
}

// The pin is kept only if its pid matches the id. With id 522 and a pin on 410 the record holds
// 522 and no pin, so it reads as ended instead of reporting on another process.
void ProcessId::setPinned(std::uint32_t id, platform::ProcessHandle pinned) {
  std::shared_ptr<platform::ProcessHandle> handle;
  if (id != 0 && pinned.valid() && static_cast<std::uint32_t>(pinned.pid()) == id)
    handle = std::make_shared<platform::ProcessHandle>(std::move(pinned));
  MutexLock lock(m_mutex);
  m_id = id;
  m_handle = std::move(handle);
}

// The announcer's record and this one are locked one after the other, never together, so two
// records giving way to each other can't deadlock. Example: this record holds 410 and the
// announcer a running 522; this one then holds 522 with its pin, and the caller gets 410 back.
std::optional<std::uint32_t> ProcessId::giveWayTo(const std::shared_ptr<ProcessId>& announcer) {
  if (!announcer || announcer.get() == this) return std::nullopt;
  const std::uint32_t held = getId();
  if (held == announcer->getId() || !announcer->isRunning()) return std::nullopt;
  auto [id, handle] = announcer->pinned();
  MutexLock lock(m_mutex);
  m_id = id;
  m_handle = std::move(handle);
  return held;
}

// The local copy keeps the pin alive if another thread replaces it meanwhile; the signal then
// still goes to the process that was pinned at the time of the call.
bool ProcessId::forceEnd() {
  std::shared_ptr<platform::ProcessHandle> handle;
  {
    MutexLock lock(m_mutex);
    handle = m_handle;
  }
  return handle && handle->signal(9);
}

// Waiting happens without the lock, so the id can be read or replaced in the meantime; the wait
// stays with the process pinned when it began. With nothing pinned, id 0 included, the answer is
// true at once.
bool ProcessId::waitForExit(std::chrono::milliseconds timeout) {
  std::shared_ptr<platform::ProcessHandle> handle;
  {
    MutexLock lock(m_mutex);
    handle = m_handle;
  }
  return !handle || handle->waitForExit(timeout);
}

platform::ExitWait ProcessId::waitForExitOrWake(const platform::WaitWake& wake,
                                                std::chrono::milliseconds timeout) {
  std::shared_ptr<platform::ProcessHandle> handle;
  // Tells the two reasons for a null pin apart: id 0 has no process yet and waits for the wake or
  // the timeout, while a nonzero id without a pin reports its exit immediately.
  bool none = false;
  {
    MutexLock lock(m_mutex);
    handle = m_handle;
    none = m_id == 0;
  }
  if (handle) return handle->waitForExitOrWake(wake, timeout);
  if (!none) return platform::ExitWait::exited;
  return platform::ProcessHandle().waitForExitOrWake(wake, timeout);
}

std::uint32_t ProcessId::getId() {
  MutexLock lock(m_mutex);
  return m_id;
}

// Both values are read under one lock, so the id belongs to the pin; getId followed by a separate
// read could straddle a setId.
std::pair<std::uint32_t, std::shared_ptr<platform::ProcessHandle>> ProcessId::pinned() {
  MutexLock lock(m_mutex);
  return {m_id, m_handle};
}

// ---- MessageDestination --------------------------------------------------------------------------

std::shared_ptr<MessageDestination> MessageDestination::create(const MessageActor& actor) {
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<MessageDestination>(new MessageDestination(actor));
}

std::shared_ptr<ProcessId> MessageDestination::getProcessId() {
  MutexLock lock(m_mutex);
  return m_processId;
}

void MessageDestination::setStartedProcess(const std::shared_ptr<ProcessId>& started) {
  MutexLock lock(m_mutex);
  m_started = started;
}

bool MessageDestination::startedProcessEnded() {
  std::shared_ptr<ProcessId> started;
  {
    MutexLock lock(m_mutex);
    if (m_status == eReady || !m_started) return false;
    started = m_started;
  }
  // Id 0 means no process is known yet, which isn't an end. Only a nonzero id whose process no
  // longer runs counts.
  return started->getId() != 0 && !started->isRunning();
}

MessageDestination::Status_E MessageDestination::getStatus() {
  MutexLock lock(m_mutex);
  return m_status;
}

// The gate for the methods that need the message manager: null unless ready. The returned pointer
// keeps the manager alive after the lock is released, so callers use it unlocked.
std::shared_ptr<plugin::internal::MessageManager> MessageDestination::manager() {
  MutexLock lock(m_mutex);
  return m_status == eReady ? m_messageManager : nullptr;
}

std::wstring MessageDestination::queueName() const { return queueNameOf(m_actor.id()); }

bool MessageDestination::openQueue() {
  // The sender writes only to a socket of the end point's user (or root) in that user's folder.
  m_sender = std::make_shared<msg_queue::Sender>(queueName());
  m_messageManager = std::make_shared<plugin::internal::MessageManager>(m_sender);
  return m_messageManager != nullptr;
}

// The only place that changes the status, and nothing sets it back, so a destination becomes ready
// at most once and its queue and manager then stay the same. The status is written last: if
// opening the queue throws, the destination is still not ready and a later call can try again.
bool MessageDestination::setReady(const std::shared_ptr<ProcessId>& processId) {
  if (!processId) return false;
  MutexLock lock(m_mutex);
  if (m_status != eNotReady) return false;
  if (!openQueue()) return false;
  m_processId = processId;
  m_status = eReady;
  return true;
}

void MessageDestination::registerRequestHandler(Message::Method method, const std::wstring& resource,
                                                RequestHandler handler) {
  auto m = manager();
  if (!m) throw makeServiceError(kErrorDestination, L"Destination not ready");
  m->registerRequestHandler(method, resource, std::move(handler));
}

Message MessageDestination::createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                                                 Message::Method method, const std::wstring& resource) {
  auto m = manager();
  if (!m) throw makeServiceError(kErrorDestination, L"Destination not ready");
  return m->createRequest(MessageActor(pluginName, userName), MessageActor(kServiceProgramName, L""), method,
                          resource);
}

plugin::RequestSender MessageDestination::createRequestSender(const Message& request) {
  auto m = manager();
  if (!m) throw makeServiceError(kErrorDestination, L"Destination not ready");
  return m->createRequestSender(request);
}

bool MessageDestination::dispatchMessage(const Message& message, std::optional<std::uint32_t> senderUid) {
  auto m = manager();
  if (!m) return false;
  // An answer's data-stream files are deleted by the message manager only inside the product's
  // temporary folders, and only the answering account's.
  m->dispatch(message, senderUid);
  return true;
}

bool MessageDestination::sendBytes(const std::vector<std::uint8_t>& bytes) {
  std::shared_ptr<msg_queue::Sender> sender;
  {
    MutexLock lock(m_mutex);
    if (m_status != eReady || !m_messageManager) return false;
    // The sender is copied so that sending, which may wait for the receiver, doesn't hold the lock
    // and block status queries.
    sender = m_sender;
  }
  if (!sender || !sender->send(bytes)) return false;
  // Counted only after a successful send. The counter is atomic because the lock has been released
  // by now.
  ++m_taken;
  return true;
}

msg_queue::Sender::Attempt MessageDestination::trySendBytes(const std::vector<std::uint8_t>& bytes) {
  std::shared_ptr<msg_queue::Sender> sender;
  {
    MutexLock lock(m_mutex);
    if (m_status != eReady || !m_messageManager) return msg_queue::Sender::Attempt::eFailed;
    sender = m_sender;
  }
  if (!sender) return msg_queue::Sender::Attempt::eFailed;
  const auto attempt = sender->trySend(bytes);
  // An attempt that found no room or failed leaves the count alone, so a moving count shows that
  // messages are being accepted.
  if (attempt == msg_queue::Sender::Attempt::eSent) ++m_taken;
  return attempt;
}

// The answer goes out through this destination's own queue, so this must be the end point that
// made the request. True means that the destination was ready.
bool MessageDestination::sendErrorResponse(const Message& request, const MessageError& error) {
  auto m = manager();
  if (!m) return false;
  Message answer = request.createResponse();
  plugin::ResponseSender responder = m->createResponseSender();
  responder.sendError(answer, error);
  return true;
}

// ---- MessageDestinationManager -------------------------------------------------------------------

std::shared_ptr<MessageDestinationManager> MessageDestinationManager::create() {
  try {
    return std::shared_ptr<MessageDestinationManager>(new MessageDestinationManager());
  } catch (...) {
    return nullptr;
  }
}

// An existing entry is never overwritten: a second destination with the same actor id is refused
// with false, and the old one has to be removed first.
bool MessageDestinationManager::addDestination(const std::shared_ptr<MessageDestination>& destination) {
  if (!destination) return false;
  MessageActor actor = destination->getActor();
  MutexLock lock(m_mutex);
  return m_table.emplace(actor.id(), Entry{actor, destination}).second;
}

// Succeeds for an unknown actor too. The removed callback isn't called from here; that belongs to
// updateDestination.
bool MessageDestinationManager::removeDestination(const MessageActor& actor) {
  MutexLock lock(m_mutex);
  auto it = m_table.find(actor.id());
  if (it != m_table.end()) {
    retire(it->first, it->second.destination);
    m_table.erase(it);
  }
  return true;
}

// Expired entries of every end point are swept on each call, which keeps the list from growing
// with each restart. The pointers are weak, so being listed doesn't prolong a destination's life,
// and a multimap is needed because one id can be retired several times while older destinations
// are still held.
void MessageDestinationManager::retire(const std::wstring& id,
                                       const std::shared_ptr<MessageDestination>& destination) {
  for (auto it = m_retired.begin(); it != m_retired.end();)
    it = it->second.expired() ? m_retired.erase(it) : std::next(it);
  if (destination) m_retired.emplace(id, destination);
}

bool MessageDestinationManager::dispatchAnswer(const MessageActor& actor, const Message& answer,
                                               std::uint32_t senderUid) {
  // Targets are gathered as strong pointers under the lock and dispatched to after it, so none can
  // be destroyed halfway and the table stays usable.
  std::vector<std::shared_ptr<MessageDestination>> targets;
  {
    MutexLock lock(m_mutex);
    auto it = m_table.find(actor.id());
    if (it != m_table.end()) targets.push_back(it->second.destination);
    auto range = m_retired.equal_range(actor.id());
    for (auto r = range.first; r != range.second; ++r)
      if (auto d = r->second.lock()) targets.push_back(std::move(d));
  }
  bool any = false;
  // The call stands left of the || on purpose: with any first, the short circuit would skip the
  // remaining targets once one had taken the answer.
  for (const auto& d : targets) any = d->dispatchMessage(answer, senderUid) || any;
  return any;
}

std::shared_ptr<MessageDestination> MessageDestinationManager::findDestination(const MessageActor& actor) {
  MutexLock lock(m_mutex);
  auto it = m_table.find(actor.id());
  return it == m_table.end() ? nullptr : it->second.destination;
}

bool MessageDestinationManager::getDestinationStatus(const MessageActor& actor, std::uint32_t& status) {
  // 2 lies outside Status_E and stays in place when the end point isn't in the table.
  status = 2;
  auto d = findDestination(actor);
  if (!d) return false;
  status = d->getStatus();
  return true;
}

// With several users of one plug-in, the first in key order wins. An entry's user may itself be
// empty, so the return value, not the name, tells whether one was found.
bool MessageDestinationManager::findUserOfPlugin(const std::wstring& pluginName, std::wstring& userName) {
  userName.clear();
  MutexLock lock(m_mutex);
  for (const auto& [id, entry] : m_table) {
    if (entry.actor.plugin() == pluginName) {
      userName = entry.actor.user();
      return true;
    }
  }
  return false;
}

bool MessageDestinationManager::sendBytes(const MessageActor& actor, const std::vector<std::uint8_t>& bytes) {
  auto d = findDestination(actor);
  return d && d->sendBytes(bytes);
}

bool MessageDestinationManager::dispatchMessage(const MessageActor& actor, const Message& message) {
  auto d = findDestination(actor);
  return d && d->dispatchMessage(message);
}

bool MessageDestinationManager::sendErrorResponse(const MessageActor& actor, const Message& request,
                                                  const MessageError& error) {
  auto d = findDestination(actor);
  return d && d->sendErrorResponse(request, error);
}

// A running process wins over any announced id. Otherwise, with 410 ended, an announced 522 is
// taken over and the entry stays, while 0 or 410 again leads to removal. A destination that isn't
// ready yet is left alone.
MessageDestinationManager::UpdateDestinationResult_E MessageDestinationManager::updateDestination(
    const MessageActor& actor, const std::uint32_t& newProcessId) {
  auto d = findDestination(actor);
  if (!d || d->getStatus() != MessageDestination::eReady) return eNoChange;
  auto pid = d->getProcessId();
  if (pid && pid->isRunning()) {
    TB_LOG_INFO(logging::toMaskedString(actor.id()) << L" is ready. process_id=" << pid->getId());
    return eNoChange;
  }
  std::uint32_t old = pid ? pid->getId() : 0;
  if (newProcessId != 0 && newProcessId != old && pid) {
    // Changed in place, so everyone sharing this process record sees the new process.
    pid->setId(newProcessId);
    TB_LOG_INFO(logging::toMaskedString(actor.id()) << L" is ready, and update process id. old_process_id="
                                                    << old << L" new_process_id=" << newProcessId);
    return eProcessIdUpdated;
  }
  TB_LOG_INFO(logging::toMaskedString(actor.id())
              << L" is not ready even if it is already registered. process_id=" << old);
  bool removedHere = false;
  {
    MutexLock lock(m_mutex);
    auto it = m_table.find(actor.id());
    // The lock was free since the lookup, so another thread may have removed or replaced the
    // entry; comparing the pointer makes sure that only the destination judged here is taken out.
    if (it != m_table.end() && it->second.destination == d) {
      retire(it->first, d);
      m_table.erase(it);
      removedHere = true;
    }
  }
  // Only the revalidation that took the entry out reports it; a newer entry of the same end point
  // is left alone.
  if (removedHere && m_removedCallback) m_removedCallback(actor);
  return eRemoved;
}

// The update loops walk this copy because updateDestination locks the table itself and may erase
// from it, which would deadlock or invalidate an iterator over the original.
std::map<std::wstring, MessageDestinationManager::Entry> MessageDestinationManager::copyTable() {
  MutexLock lock(m_mutex);
  return m_table;
}

// The announced id applies to the exact end point alone. Other users' instances of the plug-in are
// revalidated with 0, so they can be kept or removed but not given that process. Entries of other
// plug-ins are reported as eNoChange without a check.
void MessageDestinationManager::updateDestinationsOfPlugin(const MessageActor& actor,
                                                           const std::uint32_t& announcedProcessId,
                                                           const UpdateCallback& callback) {
  if (!callback) return;
  for (const auto& [id, entry] : copyTable()) {
    UpdateDestinationResult_E result = eNoChange;
    if (id == actor.id())
      result = updateDestination(entry.actor, announcedProcessId);
    else if (entry.actor.plugin() == actor.plugin())
      result = updateDestination(entry.actor, 0);
    callback(entry.actor, result);
  }
}

// Without a callback nothing is revalidated at all. Passing 0 means no entry can move to another
// process here.
void MessageDestinationManager::updateAllDestinations(const UpdateCallback& callback) {
  if (!callback) return;
  for (const auto& [id, entry] : copyTable()) {
    UpdateDestinationResult_E result = updateDestination(entry.actor, 0);
    callback(entry.actor, result);
  }
}

// The strong pointers keep each destination usable even if its entry leaves the table afterwards.
std::vector<std::shared_ptr<MessageDestination>> MessageDestinationManager::all() {
  std::vector<std::shared_ptr<MessageDestination>> out;
  for (const auto& [id, entry] : copyTable()) out.push_back(entry.destination);
  return out;
}

}  // namespace tessaband::helmswardk
