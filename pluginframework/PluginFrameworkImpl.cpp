/*
 * Connects one plug-in program to the service through message queues. Bytes from the program's own
 * queue are checked and decoded on the receive thread, then pushed to one of two worker channels,
 * so answers and incoming requests are handled apart. run() calls the launch callback, starts
 * receiving and announces the program; the destructor runs the stop callback, sends the stop
 * notice and takes the threads down in a fixed order. A watch on the service process ends the
 * program as a stop request would. The stop flags are shared between these threads, and the stored
 * callbacks are guarded by m_callbackMutex and taken out before a stop or uninstall runs them.
 */
#include "pluginframework/PluginFrameworkImpl.h"

#include <optional>

#include <fstream>
#include <iterator>
#include <set>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/WorkQueue.h"
#include "messaging/MessageManager.h"
#include "messaging/MessageQueue.h"
#include "platform/module.h"
#include "platform/system.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFrameworkUtl.h"

namespace po = boost::program_options;

namespace tessaband::plugin::internal {

namespace {

// Every implementation alive in the process, for PluginFramework::endProcess.
Mutex g_liveMutex;
// Raw pointers without ownership. The constructor inserts as its last step and the destructor
// erases as its first, so an entry is a fully built object for as long as g_liveMutex is held.
std::set<const PluginFrameworkImpl*> g_live GUARDED_BY(g_liveMutex);

// The trailing slash lets the caller append a log tag, which gives labels of the form method/tag
// in the trace lines.
std::wstring methodName(std::uint32_t method) {
  return Message::methodToString(static_cast<Message::Method>(method)) + L"/";
}

std::int64_t ownProcessId() { return static_cast<std::int64_t>(platform::system::currentProcessId()); }

// The own user, asked anew; the framework's own when the lookup fails now.
std::wstring currentOwnUser(const std::wstring& fallback) {
  try {
    return PluginFrameworkUtl::getLowerProcessOwnerName();
  } catch (...) {
    return fallback;
  }
}

// One user name per line of a UTF-8 text file; a carriage return before the line feed is dropped,
// a last line without line feed counts, nothing after the last line feed does.
std::vector<std::wstring> readUserList(const std::wstring& path) {
  std::vector<std::wstring> users;
  std::ifstream file(StringUtl::toUtf8(path), std::ios::binary);
  // A file that does not open gives an empty list, which the caller cannot tell from a file
  // without users.
  if (!file.is_open()) return users;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  // Example: "ann\r\nbob\n" has 9 characters. The first line ends at 4 and loses its carriage
  // return, the second runs from 5 to 8, and pos becomes 9, which ends the loop with two names. An
  // empty line in between would count as an empty name.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    users.push_back(StringUtl::fromUtf8(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return users;
}

// Runs the program's stop-side callbacks outside a request: what they throw is logged, never
// passed on.
template <typename F>
void runLoggingFailures(F&& callbacks) {
  // Used in the destructor and on the watching thread, where an exception that escapes would end
  // the process through std::terminate. The last handler takes whatever is not a std::exception.
  try {
    callbacks();
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"stop callback failed: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"stop callback failed");
  }
}

}  // namespace

// The parts in which the system requests differ; the public functions fill one in and
// sendSystemRequest does the rest. It may be a local variable of the caller, since the callbacks
// are copied out of it before the send.
struct PluginFrameworkImpl::SystemRequest {
  std::uint32_t method = 0;
  std::wstring resource;
  std::wstring tag;
  // Runs once, synchronously, before the request is sent; empty when the request needs no data
  // beyond the process id.
  std::function<void(Message&)> fill;                      // further data values
  std::function<void(const Message& answer)> onCompleted;  // builds the argument, calls the program
  ErrorCallback onError;
};

// Moves a stored callback out and leaves an empty one, in one step under the lock. Of several
// threads that race for the same callback, one gets it and the others get an empty function. The
// caller runs it after the lock is released, so the callback may itself call the setters.
template <typename F>
F PluginFrameworkImpl::takeCallback(F PluginFrameworkImpl::*stored) {
  MutexLock lock(m_callbackMutex);
  F taken = std::move(this->*stored);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly; otherwise a
  // second taker might find something to call.
  this->*stored = F();
  return taken;
}

// Replaces whatever was stored. A callback set after the earlier one was taken is therefore
// available to be taken again.
template <typename F>
void PluginFrameworkImpl::storeCallback(F PluginFrameworkImpl::*stored, F callback) {
  MutexLock lock(m_callbackMutex);
  this->*stored = std::move(callback);
}

// The steps build on each other: user and plug-in name make the actor, and the actor's id names
// the own queue. The receiver is only created here and starts in run(), so the system handlers are
// registered before a message can arrive. A failure on the way throws, and the destructor does not
// run then.
PluginFrameworkImpl::PluginFrameworkImpl(const po::variables_map& options, Settings settings)
    : m_settings(std::move(settings)) {
  // The user first: a process without either gets 6003.
  m_userName = PluginFrameworkUtl::getLowerProcessOwnerName();
  m_pluginName = m_settings.pluginJsonPath.empty()
                     ? PluginFrameworkUtl::getPluginName()
                     : PluginFrameworkUtl::getPluginName(m_settings.pluginJsonPath);
  m_actor = MessageActor(m_pluginName, m_userName);
  // A per-user queue is the user's own: only its owner (and the service, as root) may write to it.
  const std::wstring ownQueue = std::wstring(queue_name_prefix) + m_actor.id();
  // Kept for onQueueData, which compares the uid of each incoming message with it.
  m_ownerUid = msg_queue::endpointOwner(ownQueue);
  m_receiver = std::make_shared<msg_queue::Receiver>(ownQueue);
  m_sender = std::make_shared<msg_queue::Sender>(std::wstring(queue_name_prefix) + service_program_name);
  m_message_manager = std::make_unique<MessageManager>(m_sender);
  m_variables_map = options;
  defineSystemMessageHandlers();

  // Shared by both channels: a channel that cannot be created and one that does not start end
  // alike in error 6005, logged and thrown.
  auto fail = [] {
    MessageError error(PluginFrameworkUtl::frameworkDomain(), framework_error::initialization_failed,
                       framework_error::initialization_failed_text);
    error.output_log();
    throw error;
  };
  m_response_channel = HandlingMessageChannel::create(response_channel_name);
  if (!m_response_channel || !m_response_channel->start()) fail();
  m_request_channel = HandlingMessageChannel::create(request_channel_name);
  if (!m_request_channel || !m_request_channel->start()) fail();

  // Last step on purpose: a constructor that throws earlier leaves no dangling pointer in g_live.
  MutexLock lock(g_liveMutex);
  g_live.insert(this);
}

// The order matters throughout. The restart thread goes first so that it cannot start the receiver
// again; the stop callback and notice come while receiver and channels still work, because the
// notice waits for an answer; then the watch, the receiver and the channels end, each before what
// it feeds.
PluginFrameworkImpl::~PluginFrameworkImpl() {
  {
    // Blocks while waitForAllInFlightWork holds the mutex, so that function never walks over an
    // object that is being taken apart.
    MutexLock lock(g_liveMutex);
    g_live.erase(this);
  }
  TB_TRACE_IN();
  TB_LOG_INFO(L"m_communication_established=" << (m_communication_established.load() ? 1 : 0));
  {
    MutexLock lock(m_restartMutex);
    // Set under m_restartMutex, which startReceiver and watchService also hold when they create
    // their threads. Either the thread exists by now and is joined below, or it is never created.
    m_destroying = true;
  }
  m_restartCondition.notify_all();
  if (m_restartThread.joinable()) m_restartThread.join();

  // exchange: the stop request and the destructor never both run the stop callback. The service's
  // watch goes on meanwhile: a service that ends before it answers the stop notice ends the wait.
  if (m_communication_established.exchange(false)) {
    runLoggingFailures([this] {
      PlainCallback onStop = takeCallback(&PluginFrameworkImpl::m_on_stop);
      if (onStop) onStop();
    });
    // Sent after the stop callback has returned, and also when that callback threw, since its
    // failure was only logged.
    sendStopNotice();
  }
  // Raised only after the stop notice, because until then the watch is what ends the notice's wait
  // if the service dies.
  m_service_watch_wake.raise();
  if (m_service_watch.joinable()) {
    // The terminate callback may destroy the framework on the watching thread itself: a thread
    // never joins itself, so the owner thread joins it once it has returned.
    if (m_service_watch.get_id() == std::this_thread::get_id())
      joinOnOwnerThread(std::move(m_service_watch));
    else
      m_service_watch.join();
  }
  // Once the receiver has stopped, nothing pushes received messages into the channels that are
  // stopped next.
  if (m_receiver_started.load() && m_receiver) m_receiver->stop();
  TB_TRACE_OUT();
  // The handling threads go before anything they use.
  if (m_response_channel) m_response_channel->stop();
  if (m_request_channel) m_request_channel->stop();
  m_request_channel.reset();
  m_response_channel.reset();
  m_receiver.reset();
}

void PluginFrameworkImpl::setBehaviour(std::shared_ptr<Behaviour> behaviour) {
  storeCallback(&PluginFrameworkImpl::m_behaviour, std::move(behaviour));
}

void PluginFrameworkImpl::setOnInstall(PlainCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_install, std::move(callback));
}
void PluginFrameworkImpl::setOnUninstall(PlainCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_uninstall, std::move(callback));
}
void PluginFrameworkImpl::setOnUpdate(UpdateCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_update, std::move(callback));
}
void PluginFrameworkImpl::setOnStart(StartCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_start, std::move(callback));
}
void PluginFrameworkImpl::setOnStop(PlainCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_stop, std::move(callback));
}
void PluginFrameworkImpl::setOnResume(PlainCallback callback) {
  storeCallback(&PluginFrameworkImpl::m_on_resume, std::move(callback));
}
// Both parts are packed into one callable, so whoever takes it runs detach and then the program's
// callback, exactly once. Either part may be empty.
void PluginFrameworkImpl::setOnTerminate(PlainCallback callback, std::function<void()> detach) {
  MutexLock lock(m_callbackMutex);
  m_on_terminate = [program = std::move(callback), detach = std::move(detach)] {
    if (detach) detach();
    if (program) program();
  };
  // A separate flag is needed because m_on_terminate is never empty after this call, even with an
  // empty program callback, and becomes empty again once it is taken.
  m_terminate_set = true;
}

void PluginFrameworkImpl::registerRequestHandler(std::uint32_t method, const std::wstring& resource,
                                                 PluginRequestHandler handler) {
  m_message_manager->registerRequestHandler(static_cast<Message::Method>(method), resource,
                                            std::move(handler));
}

std::wstring PluginFrameworkImpl::launchMode() const {
  return PluginFramework::getLaunchMode(m_variables_map);
}

// Runs the launch callback before the receiver starts, so the program's launch work is done before
// a request reaches its handlers. Returns false only when the announcement to the service failed;
// a launch with limited communication skips it and returns true. Throws error 6004 when
// setOnTerminate was never called, and lets exceptions of the launch callbacks through.
bool PluginFrameworkImpl::run() {
  TB_TRACE_IN();
  {
    MutexLock lock(m_callbackMutex);
    if (!m_terminate_set) {
      MessageError error(PluginFrameworkUtl::frameworkDomain(), framework_error::terminate_not_implemented,
                         framework_error::terminate_not_implemented_text);
      error.output_log();
      throw error;
    }
  }
  notifyLaunchEvent();
  bool result = true;
  if (!needCommunication()) {
    m_communication_established = false;
  } else {
    startReceiver();
    if (notifyLaunchToRouter()) {
      // handleStop and serviceEnded set m_stop_requested before they clear this flag. If they set
      // it before the test below, the test clears the flag; if after, their own clearing comes
      // later than this line. In both cases the flag ends up false.
      m_communication_established = true;
      // A stop request that came in right after the Accept wins over this late "connected".
      if (m_stop_requested.load()) m_communication_established = false;
    } else {
      result = false;
    }
  }
  TB_LOG_INFO(L"m_communication_established=" << (m_communication_established.load() ? 1 : 0));
  TB_TRACE_OUT();
  return result;
}

// Chooses the one callback that fits the launch mode. The callbacks are copied rather than taken,
// so they stay stored, and they run without the lock. A mode that matches none of the names runs
// nothing.
void PluginFrameworkImpl::notifyLaunchEvent() {
  StartCallback onStart;
  PlainCallback onResume, onInstall;
  UpdateCallback onUpdate;
  {
    MutexLock lock(m_callbackMutex);
    onStart = m_on_start;
    onResume = m_on_resume;
    onInstall = m_on_install;
    onUpdate = m_on_update;
  }
  // Without the option the program was started by hand or by another program, and counts as an
  // ordinary start.
  if (m_variables_map.count(program_option::launch) == 0) {
    TB_LOG_INFO(L"Directly Launched");
    if (onStart) onStart(m_variables_map);
    return;
  }
  const std::wstring mode = launchMode();
  TB_LOG_INFO(L"launch_mode=" << mode);
  if (mode == launch_mode::start_from_k || mode == launch_mode::start_from_other_plugin ||
      mode == launch_mode::start_limited_communication) {
    if (onStart) onStart(m_variables_map);
  } else if (mode == launch_mode::uninstall) {
    // The uninstall callback runs on the service's uninstall request only.
  } else if (mode == launch_mode::resume) {
    if (onResume) onResume();
  } else if (mode == launch_mode::update) {
    // The update callback needs the old version, so it is skipped when the option is missing or
    // holds no value; as<std::string>() would throw on an empty value.
    auto oldver = m_variables_map.find(program_option::oldver);
    if (onUpdate && oldver != m_variables_map.end() && !oldver->second.empty()) {
      onUpdate(StringUtl::fromUtf8(oldver->second.as<std::string>()));
    }
  } else if (mode == launch_mode::install) {
    if (onInstall) onInstall();
  }
}

// Only the limited mode does without the service; with any other mode run() starts the receiver
// and announces the program.
bool PluginFrameworkImpl::needCommunication() const {
  bool result = launchMode() != launch_mode::start_limited_communication;
  TB_LOG_INFO(L"result=" << (result ? 1 : 0));
  return result;
}

void PluginFrameworkImpl::startReceiver() {
  bool expected = false;
  // Only the first call gets past this exchange. The destructor reads the same flag to decide
  // whether the receiver has to be stopped.
  if (!m_receiver_started.compare_exchange_strong(expected, true)) return;
  startReceiving();
  MutexLock lock(m_restartMutex);
  // Not created when destruction has begun: the destructor has passed its join by then or is about
  // to reach it, and a std::thread that is still joinable when destroyed ends the process.
  if (!m_restartThread.joinable() && !m_destroying) m_restartThread = std::thread([this] { restartLoop(); });
}

// Used for the first start and for each restart. Both lambdas hold a plain this, which is why the
// destructor stops the receiver before the members go.
void PluginFrameworkImpl::startReceiving() {
  m_receiver->start([this](const std::vector<std::uint8_t>& bytes,
                           const msg_queue::SenderCredentials& sender) { onQueueData(bytes, sender); },
                    [this](const msg_queue::Error& error) { onQueueError(error); });
}

// Runs on the receive thread, so it only checks, decodes and queues; handlers and answer callbacks
// run on the channels' workers. The sender's uid is checked before the bytes are decoded: with
// m_ownerUid 1000, messages from uid 0 and 1000 go on and one from 1001 is dropped.
void PluginFrameworkImpl::onQueueData(const std::vector<std::uint8_t>& bytes,
                                      const msg_queue::SenderCredentials& sender) {
  // Only root (the service) and the own user speak to this process.
  if (sender.uid != 0 && sender.uid != m_ownerUid) {
    TB_LOG_ERROR(L"message from uid " << sender.uid << L" dropped: not the service nor the own user");
    return;
  }
  // A message that does not decode is dropped; the receive goes on.
  std::optional<Message> decoded;
  try {
    decoded.emplace(Message::fromBytes(bytes));
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"message from uid " << sender.uid << L" dropped: it does not decode: "
                                      << logging::widen(e.what()));
    return;
  }
  // The search with rfind at position 0 is a prefix test: a resource counts as a system one only
  // if it begins with "/system/". Answers are exempt from this check, since the answers to this
  // program's own system requests carry such resources too.
  const Message& message = *decoded;
  // The system requests (stop, uninstall) are the service's alone: root, in the service's name.
  if (!message.hasResponse() && message.resource().rfind(L"/system/", 0) == 0 &&
      !(sender.uid == 0 && message.from().plugin() == service_program_name)) {
    TB_LOG_ERROR(L"request " << message.resource() << L" from uid " << sender.uid
                             << L" dropped: only the service sends it");
    return;
  }
  // The answer to the launch announcement comes from the service itself: its process is watched.
  if (sender.uid == 0 && sender.pid > 0 && message.hasResponse() &&
      message.to().plugin() == service_program_name &&
      message.resource() == system_resource::process_launched && message.method() == Message::METHOD_POST)
    watchService(static_cast<pid_t>(sender.pid));
  // The dispatcher carries the message to a worker. Because answers have their own channel, a
  // request handler that blocks until one of its own requests is answered does not keep that
  // answer from being dispatched.
  auto dispatcher = std::make_shared<MessageDispatcher>(message, m_message_manager.get());
  if (message.hasResponse()) {
    m_response_channel->push(dispatcher);
  } else {
    m_request_channel->push(dispatcher);
  }
}

// Called for each answer to the announcement, but only the first one starts a watch; the exchange
// turns later ones away. A process that cannot be opened is not reported here: the thread finds
// the handle invalid and treats the service as ended.
void PluginFrameworkImpl::watchService(pid_t servicePid) {
  if (m_service_watched.exchange(true)) return;
  std::error_code ec;
  auto service = std::make_shared<platform::ProcessHandle>(platform::ProcessHandle::open(servicePid, ec));
  // Held while the thread is created, so the destructor either sees the finished thread object and
  // joins it or prevents its creation.
  MutexLock lock(m_restartMutex);
  if (m_destroying) return;
  // The callbacks never run on the receiving thread.
  m_service_watch = std::thread([this, service, servicePid] {
    if (!service->valid()) {
      TB_LOG_ERROR(L"the service (process " << servicePid << L") has ended already");
      serviceEnded();
      return;
    }
    platform::ExitWait how = platform::ExitWait::timedOut;
    // A timeout only begins the next 24 hours of waiting. The loop is left when the service exits
    // or the destructor raises the wake, and only an exit leads to serviceEnded.
    while (how == platform::ExitWait::timedOut)
      how = service->waitForExitOrWake(m_service_watch_wake, std::chrono::hours(24));
    if (how == platform::ExitWait::exited) serviceEnded();
  });
}

// Does the work of a stop request that can no longer arrive. Runs on the watching thread.
void PluginFrameworkImpl::serviceEnded() {
  TB_LOG_ERROR(L"the service has ended: this program ends as on its stop request");
  // Both flags change before anything else: a run() still in progress cannot leave the program
  // marked as connected, and the destructor finds the flag cleared and sends no stop notice to a
  // service that is gone.
  m_stop_requested = true;
  m_communication_established = false;
  // No answer can come any more: each request in flight gets its error now, after the answers
  // that came before, and a request sent from now on fails at once.
  const MessageError ended(PluginFrameworkUtl::frameworkDomain(), framework_error::service_ended_error,
                           framework_error::service_ended_error_text);
  // The errors take the way of real answers through the response channel, so the programs' error
  // callbacks run on its workers and not on this thread.
  for (const Message& answer : m_message_manager->closePending(ended))
    m_response_channel->push(std::make_shared<MessageDispatcher>(answer, m_message_manager.get()));
  {
    // A framework that is being destroyed is ending already: its program's callbacks do not run.
    MutexLock lock(m_restartMutex);
    if (m_destroying) return;
  }
  // Both are taken into locals before either runs, because the terminate callback may destroy this
  // object; nothing after it touches a member. If a stop request took them already, they are empty
  // here and nothing runs twice.
  PlainCallback onStop = takeCallback(&PluginFrameworkImpl::m_on_stop);
  PlainCallback onTerminate = takeCallback(&PluginFrameworkImpl::m_on_terminate);
  runLoggingFailures([&] {
    if (onStop) onStop();
    if (onTerminate) onTerminate();
  });
}

// Gives each request in flight the final error 6006 by way of the response channel. Unlike
// serviceEnded it sets no flag and runs no stop callback. The returned count is that of answers
// queued; their callbacks may still be running or waiting when this returns.
std::size_t PluginFrameworkImpl::endPendingRequests() {
  const MessageError notAwaited(PluginFrameworkUtl::frameworkDomain(),
                                framework_error::request_not_awaited_error,
                                framework_error::request_not_awaited_error_text);
  const std::vector<Message> answers = m_message_manager->failPending(notAwaited);
  for (const Message& answer : answers)
    m_response_channel->push(std::make_shared<MessageDispatcher>(answer, m_message_manager.get()));
  return answers.size();
}

void PluginFrameworkImpl::onQueueError(const msg_queue::Error& error) {
  TB_LOG_ERROR(logging::widen(error.what()));
  // Never waits here: the restart runs on its own thread once this receive thread has ended.
  {
    MutexLock lock(m_restartMutex);
    if (m_destroying) return;
    // A flag and not a counter: several errors before the restart thread wakes lead to one
    // restart.
    m_restartRequested = true;
  }
  m_restartCondition.notify_all();
}

// Body of the restart thread: waits for an error, pauses, starts the receiver again, and returns
// only when destruction begins.
void PluginFrameworkImpl::restartLoop() {
  for (;;) {
    {
      MutexLock lock(m_restartMutex);
      while (!m_destroying && !m_restartRequested) m_restartCondition.wait(lock.native());
      if (m_destroying) return;
      // Cleared before the restart, so an error that arrives during the pause or from the new
      // receiver sets it again and leads to another turn.
      m_restartRequested = false;
      // The pause after the receive thread's end; Receiver::start waits for that thread itself.
      const auto until = std::chrono::steady_clock::now() + m_settings.receiverRestartDelay;
      while (!m_destroying &&
             m_restartCondition.wait_until(lock.native(), until) != std::cv_status::timeout) {
      }
      if (m_destroying) return;
    }
    // The lock is released by now. The start may wait for the old receive thread, and that thread
    // may need m_restartMutex in onQueueError, so holding it here could block both.
    try {
      startReceiving();
      TB_LOG_INFO(L"receiver restarted");
    } catch (...) {
      TB_LOG_ERROR(L"receiver restart failed");
    }
  }
}

// Base of the requests built in this class: the sender is this program's own actor, and the
// process id goes along as data.
Message PluginFrameworkImpl::createRequestMessage(const std::wstring& pluginName,
                                                  const std::wstring& userName, std::uint32_t method,
                                                  const std::wstring& resource) {
  Message message = m_message_manager->createRequest(MessageActor(pluginName, userName), m_actor,
                                                     static_cast<Message::Method>(method), resource);
  message.setIntegerData(system_data_key::process_id, ownProcessId());
  return message;
}

// Leaves the user in the address empty and names the own user in process_owner instead.
Message PluginFrameworkImpl::createRequestMessageForOwnUser(const std::wstring& pluginName,
                                                            std::uint32_t method,
                                                            const std::wstring& resource) {
  Message message = createRequestMessage(pluginName, std::wstring(), method, resource);
  message.setStringData(system_data_key::process_owner, m_actor.user());
  return message;
}

RequestSender PluginFrameworkImpl::createRequestSender(const Message& request) {
  return m_message_manager->createRequestSender(request);
}

// Announces the program and blocks until the answer, a failed send or the time limit. What ends
// the wait depends on the run: an install run waits for Complete or Error, an ordinary one is
// content with the Accept. The reason for a failure is kept for launchProblem.
bool PluginFrameworkImpl::notifyLaunchToRouter() {
  TB_TRACE_IN();
  auto awaited = std::make_shared<AwaitedRequest<bool>>(false);
  Message message = createRequestMessage(service_program_name, currentOwnUser(m_userName),
                                         Message::METHOD_POST, system_resource::process_launched);
  message.setStringData(system_data_key::launch_mode, launchMode());

  std::shared_ptr<Behaviour> behaviour;
  {
    MutexLock lock(m_callbackMutex);
    behaviour = m_behaviour;
  }
  // Without a behaviour, or with one whose m_is_install is empty, this is an ordinary
  // announcement. The program's function is called after the lock is released.
  const bool isInstall = behaviour && behaviour->m_is_install && behaviour->m_is_install();
  const std::wstring tag = resource_log_tag::process_launched;
  if (isInstall) {
    message.setStringData(system_data_key::plugin_name, m_pluginName);
    message.setStringData(system_data_key::install_dir, StringUtl::fromUtf8(platform::executableDirectory()));
  }
  RequestSender sender = createRequestSender(message);
  AwaitedAnswers<bool> answers;
  answers.request = L"POST/" + tag;
  answers.progress = AnswerRole::ignored;
  if (isInstall) {
    // The install run's announcement ends with the service's Complete or Error.
    answers.accept = AnswerRole::ignored;
    answers.completed = [](const Message&, bool& result) { result = true; };
    answers.failed = [](const MessageError& error, bool& result) {
      error.output_log();
      result = false;
    };
  } else {
    // An ordinary announcement ends with the Accept; an Error leaves the wait to run out.
    answers.accept = AnswerRole::final;
    answers.complete = AnswerRole::ignored;
    answers.error = AnswerRole::ignored;
  }
  AnswerTiming timing;
  timing.limit = m_settings.answerWait;
  bool outcome = false;
  std::string problem;
  // The cast drops fractions, so a limit of 2500 ms appears as "2 s" in the text.
  const std::string wait =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_settings.answerWait).count()) + " s";
  switch (awaitAnswer(sender, awaited, std::move(answers), timing)) {
    case AwaitEnd::answered:
      // An answered install run may still have failed, so its stored result decides: true after
      // Complete, false after Error. For an ordinary run the Accept is the only answer that ends
      // the wait, so being answered is success.
      outcome = isInstall ? awaited->result() : true;
      if (!outcome) problem = "the service refused this program's announcement (its log says why)";
      break;
    case AwaitEnd::notSent:
      TB_LOG_ERROR(L"notifyLaunchToRouter() could not send the announcement. ");
      problem =
          "the service's queue took no message from this program: the service is not running, or "
          "nothing received on its queue within " +
          wait;
      break;
    case AwaitEnd::timedOut:
      TB_LOG_ERROR(L"notifyLaunchToRouter() is timeout. ");
      problem = "the service did not answer this program's announcement within " + wait;
      break;
  }
  {
    MutexLock lock(m_callbackMutex);
    // Also assigned on success, when the text is empty, so an earlier problem does not linger.
    m_launch_problem = problem;
  }
  TB_TRACE_OUT();
  return outcome;
}

// Empty before the announcement has ended and after one that succeeded.
std::string PluginFrameworkImpl::launchProblem() const {
  MutexLock lock(m_callbackMutex);
  return m_launch_problem;
}

// Tells the service that this program is ending and waits for at most answerWait. It is called
// from the destructor, so failures are logged and the teardown goes on whatever the outcome.
void PluginFrameworkImpl::sendStopNotice() {
  try {
    auto awaited = std::make_shared<AwaitedRequest<bool>>(false);
    Message message = createRequestMessage(service_program_name, currentOwnUser(m_userName),
                                           Message::METHOD_DELETE, system_resource::process_launched);
    RequestSender sender = createRequestSender(message);
    AwaitedAnswers<bool> answers;
    answers.request = std::wstring(L"DELETE/") + resource_log_tag::process_launched;
    answers.accept = AnswerRole::final;
    answers.progress = AnswerRole::ignored;
    answers.complete = AnswerRole::ignored;
    // An error ends the wait too: the service's own, or the one every request in flight gets when
    // the service ends.
    answers.error = AnswerRole::final;
    AnswerTiming timing;
    timing.limit = m_settings.answerWait;
    timing.waitsForQueue = false;  // a service whose queue is gone is not waited for at the end
    switch (awaitAnswer(sender, awaited, std::move(answers), timing)) {
      case AwaitEnd::answered:
        break;
      case AwaitEnd::notSent:
        TB_LOG_ERROR(L"~PluginFrameworkImpl() could not send the stop notice. ");
        break;
      case AwaitEnd::timedOut:
        TB_LOG_ERROR(L"~PluginFrameworkImpl() is timeout. ");
        break;
    }
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"stop notice failed: " << logging::widen(e.what()));
  }
}

// Ties the two requests the service sends to this program to their handlers. The handlers run on
// the request channel, which the destructor stops before the members they use are gone.
void PluginFrameworkImpl::defineSystemMessageHandlers() {
  m_message_manager->registerRequestHandler(
      Message::METHOD_DELETE, system_resource::plugin,
      [this](const Message& request, ResponseSender& responder) { handleUninstall(request, responder); });
  m_message_manager->registerRequestHandler(
      Message::METHOD_DELETE, system_resource::process,
      [this](const Message& request, ResponseSender& responder) { handleStop(request, responder); });
}

// Accept goes out before the callback, which may take long, and Complete only after it has
// returned. An exception from the callback skips Complete and passes to the caller. A repeated
// request finds no callback and is simply accepted and completed.
void PluginFrameworkImpl::handleUninstall(const Message& request, ResponseSender& responder) {
  const std::wstring tag = resource_log_tag::plugin;
  TB_TRACE_IN_MSG(L" Receive: DELETE/" << tag);
  Message answer = request.createResponse();
  responder.sendAccept(answer);
  // Taken out before it runs: a repeated or racing request never runs it again.
  PlainCallback onUninstall = takeCallback(&PluginFrameworkImpl::m_on_uninstall);
  if (onUninstall) onUninstall();
  responder.sendComplete(answer);
  TB_TRACE_OUT_MSG(L" Receive: DELETE/" << tag);
}

// The clearing of m_communication_established also tells the destructor that the stop callback and
// the stop notice are no longer its task.
void PluginFrameworkImpl::handleStop(const Message& request, ResponseSender& responder) {
  const std::wstring tag = resource_log_tag::process;
  TB_TRACE_IN_MSG(L" Receive: DELETE/" << tag);
  m_stop_requested = true;
  m_communication_established = false;
  TB_LOG_INFO(L"m_communication_established=" << 0);
  Message answer = request.createResponse();
  responder.sendAccept(answer);
  PlainCallback onStop = takeCallback(&PluginFrameworkImpl::m_on_stop);
  if (onStop) onStop();
  responder.sendComplete(answer);
  // Comes after Complete because this callback may end the program, and the service should have
  // its final answer before that.
  PlainCallback onTerminate = takeCallback(&PluginFrameworkImpl::m_on_terminate);
  if (onTerminate) onTerminate();
  TB_TRACE_OUT_MSG(L" Receive: DELETE/" << tag);
}

// True on a worker of either channel, which means inside a request handler or an answer callback.
bool PluginFrameworkImpl::isHandlingThread() const {
  return (m_response_channel && m_response_channel->isWorkerThread()) ||
         (m_request_channel && m_request_channel->isWorkerThread());
}

// Polls both channels until no other worker is busy or the limit has passed. The busy test comes
// before the deadline test, so a limit of zero still checks once and can return true.
bool PluginFrameworkImpl::waitForInFlightWork(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int busy = 0;
    for (const auto* channel : {m_response_channel.get(), m_request_channel.get()}) {
      if (channel == nullptr) continue;
      // A worker that calls this counts as busy itself and would wait for its own end. Example:
      // two busy request workers, one of them the caller, give 2 - 1 = 1 and the wait goes on;
      // once the other is done, 1 - 1 = 0 ends it.
      busy += channel->busyCount() - (channel->isWorkerThread() ? 1 : 0);
    }
    if (busy <= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PluginFrameworkImpl::waitForAllInFlightWork(std::chrono::milliseconds limit) {
  MutexLock lock(g_liveMutex);
  bool all = true;
  // The call stands before "&& all" so that each implementation is waited for even after one has
  // run out of time. The limit applies to each in turn: two implementations with 100 ms each may
  // take about 200 ms.
  for (const auto* impl : g_live) all = impl->waitForInFlightWork(limit) && all;
  return all;
}

// ---- system requests ----

void PluginFrameworkImpl::sendSystemRequest(const SystemRequest& request) {
  Message message = createRequestMessage(service_program_name, currentOwnUser(m_userName), request.method,
                                         request.resource);
  if (request.fill) request.fill(message);
  RequestSender sender = createRequestSender(message);
  // Captured by value together with the callbacks, since the answer may arrive long after this
  // function and the caller's SystemRequest are gone.
  const std::wstring label = methodName(request.method) + request.tag;
  auto onCompleted = request.onCompleted;
  auto onError = request.onError;
  sender.onCompleted([label, onCompleted](const Message& answer) {
    TB_TRACE_IN_MSG(L" Send: " << label << L" @onCompleted");
    if (onCompleted) onCompleted(answer);
    TB_TRACE_OUT_MSG(L" Send: " << label << L" @onCompleted");
  });
  // The error is logged even when the program gave no error callback.
  sender.onError([label, onError](const Message&, const MessageError& error) {
    TB_TRACE_IN_MSG(L" Send: " << label << L" @onError");
    error.output_log();
    if (onError) onError(error);
    TB_TRACE_OUT_MSG(L" Send: " << label << L" @onError");
  });
  sender.send();
}

namespace {
// Adapts a callback without arguments to one that receives the answer, which it ignores. The
// result is never empty itself, so the inner check is what lets a program pass no callback.
std::function<void(const Message&)> plain(PlainCallback callback) {
  return [callback = std::move(callback)](const Message&) {
    if (callback) callback();
  };
}
}  // namespace

// The plug-in and user named in the data are those of the process to start; the message itself is
// addressed to the service.
void PluginFrameworkImpl::startProcess(const std::wstring& pluginName, const std::wstring& userName,
                                       PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_POST;
  r.resource = system_resource::process;
  r.tag = resource_log_tag::process;
  r.fill = [pluginName, userName](Message& m) {
    m.setStringData(system_data_key::plugin_name, pluginName);
    m.setStringData(system_data_key::user, userName);
  };
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

// Same resource and data as startProcess; the method DELETE makes it a stop.
void PluginFrameworkImpl::stopProcess(const std::wstring& pluginName, const std::wstring& userName,
                                      PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_DELETE;
  r.resource = system_resource::process;
  r.tag = resource_log_tag::process;
  r.fill = [pluginName, userName](Message& m) {
    m.setStringData(system_data_key::plugin_name, pluginName);
    m.setStringData(system_data_key::user, userName);
  };
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

// Has no fill: neither plug-in nor user is named in the data, so the sender's actor and process id
// are what identify the program.
void PluginFrameworkImpl::reserveAutoRun(PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_POST;
  r.resource = system_resource::autorun;
  r.tag = resource_log_tag::autorun;
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

void PluginFrameworkImpl::cancelAutoRun(PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_DELETE;
  r.resource = system_resource::autorun;
  r.tag = resource_log_tag::autorun;
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

// Shares method and resource with notifyUpdated. The data tell them apart: this one carries
// install_dir and no update key.
void PluginFrameworkImpl::notifyInstalled(const std::wstring& pluginName, const std::wstring& installDir,
                                          PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_POST;
  r.resource = system_resource::plugin;
  r.tag = resource_log_tag::plugin;
  r.fill = [pluginName, installDir](Message& m) {
    m.setStringData(system_data_key::plugin_name, pluginName);
    m.setStringData(system_data_key::install_dir, installDir);
  };
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

// Uses the same method and resource that handleUninstall serves, but in the other direction, from
// this program to the service.
void PluginFrameworkImpl::notifyUninstalled(const std::wstring& pluginName, PlainCallback onCompleted,
                                            ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_DELETE;
  r.resource = system_resource::plugin;
  r.tag = resource_log_tag::plugin;
  r.fill = [pluginName](Message& m) { m.setStringData(system_data_key::plugin_name, pluginName); };
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

void PluginFrameworkImpl::notifyUpdated(const std::wstring& pluginName, const std::wstring& oldVersion,
                                        PlainCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_POST;
  r.resource = system_resource::plugin;
  r.tag = resource_log_tag::plugin;
  // Decided here, so that the fill function needs no access to the object. Only an update of this
  // very plug-in carries the reboot key, with the value false.
  const bool own = pluginName == m_pluginName;
  r.fill = [pluginName, oldVersion, own](Message& m) {
    m.setBooleanData(system_data_key::update, true);
    m.setStringData(system_data_key::plugin_name, pluginName);
    m.setStringData(system_data_key::old_version, oldVersion);
    if (own) m.setBooleanData(system_data_key::reboot, false);
  };
  r.onCompleted = plain(std::move(onCompleted));
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

void PluginFrameworkImpl::enumPlugins(PluginListCallback onCompleted, ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_GET;
  r.resource = system_resource::pluginlist;
  r.tag = resource_log_tag::pluginlist;
  // Takes each string entry of the answer as one plug-in, key and value as they stand, sorted by
  // key. Entries of other types are skipped, so a number such as a process id does not end up in
  // the list.
  r.onCompleted = [onCompleted = std::move(onCompleted)](const Message& answer) {
    std::map<std::wstring, std::wstring> plugins;
    for (const auto& key : answer.getDataKeys()) {
      if (answer.getDataType(key) == Message::DATA_STRING) plugins[key] = answer.getStringData(key);
    }
    if (onCompleted) onCompleted(plugins);
  };
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

void PluginFrameworkImpl::activePluginUsers(const std::wstring& pluginName, UserListCallback onCompleted,
                                            ErrorCallback onError) {
  SystemRequest r;
  r.method = Message::METHOD_GET;
  r.resource = system_resource::activeuserlist;
  r.tag = resource_log_tag::activeuserlist;
  r.fill = [pluginName](Message& m) { m.setStringData(system_data_key::plugin_name, pluginName); };
  r.onCompleted = [onCompleted = std::move(onCompleted)](const Message& answer) {
    std::vector<std::wstring> users;
    // The users arrive as a file behind the data stream, which is read here on the response
    // worker. An answer without a stream is no error: the program's callback gets an empty list.
    if (answer.getDataType(system_data_key::active_users) == Message::DATA_STREAM) {
      users = readUserList(answer.getDataStream(system_data_key::active_users).getPath());
    }
    if (onCompleted) onCompleted(users);
  };
  r.onError = std::move(onError);
  sendSystemRequest(r);
}

}  // namespace tessaband::plugin::internal
