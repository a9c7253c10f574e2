/*
 * Takes each message read from the service's queue, decides who sent it and where it may go, and
 * hands it to a sending thread. The receive callback decodes and checks a message, and dispatch()
 * then treats it as an answer, a request to the service itself or a request to a plug-in. Handling
 * and delivery happen later on the channels' threads, which share the destination table and the
 * watch of requests in flight with the receiving thread. create() builds the parts and starts the
 * channels, start() opens the receiver, and shutdown() takes everything down in an order that
 * leaves no thread feeding a stopped one.
 */
#include "service/MessageRouter.h"

#include <chrono>
#include <optional>

#include "common/InstanceTiming.h"
#include "common/Logging.h"
#include "common/WorkQueue.h"
#include "platform/system.h"
#include "service/PluginManagerManipulator.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"
#include "service/stop_step.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageActor;
using plugin::MessageError;

// Yields a router whose sending threads already run but which receives nothing until start() is
// called. A failure ends in a null pointer, never in an exception, so callers must test the
// result.
std::shared_ptr<MessageRouter> MessageRouter::create(
    const std::shared_ptr<PluginManagerManipulator>& manipulator) {
  if (!manipulator) return nullptr;
  try {
    // The constructor is private, out of std::make_shared's reach, hence the plain new. The router
    // must belong to a shared_ptr before startReceiver() runs, since weak_from_this() gives an
    // empty pointer otherwise and the callbacks would drop what they get.
    std::shared_ptr<MessageRouter> router(new MessageRouter(manipulator));
    if (!router->initialize()) {
      // Some channels may already be running here, because initialize() stops at the first one
      // that fails to start. The destructor calls shutdown() again, which finds nothing left to
      // join.
      router->shutdown();
      return nullptr;
    }
    return router;
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the router cannot be made: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"the router cannot be made");
  }
  return nullptr;
}

bool MessageRouter::initialize() {
  // Every account sends to the service; only root receives here.
  m_receiver = std::make_shared<msg_queue::Receiver>(queueNameOf(kServiceProgramName),
                                                     msg_queue::Senders::eEveryAccount);
  // The table comes before the channels start and before the in-flight watch, which takes its own
  // share of it for making error answers.
  m_destinationManager = MessageDestinationManager::create();
  SendTiming timing;
  timing.roundPause = InstanceTiming::machine().sendPause;
  timing.threadName = "send-answers";
  m_responseChannel = SendingMessageChannel::create(SendingMessageChannel::eResponseChannel, timing);
  timing.threadName = "send-requests";
  m_requestChannel = SendingMessageChannel::create(SendingMessageChannel::eRequestChannel, timing);
  timing.threadName = "send-launches";
  // Launch announcements get a second channel of the request type: they go through the same rounds
  // as other requests, but do not queue behind them.
  m_launchChannel = SendingMessageChannel::create(SendingMessageChannel::eRequestChannel, timing);
  if (!m_receiver || !m_destinationManager || !m_responseChannel || !m_requestChannel || !m_launchChannel)
    return false;
  // Every end point a revalidation removes, in the router or in a sending thread, is reported to
  // the plug-in manager, which forgets the process record of its ended process.
  m_destinationManager->setRemovedCallback([manipulator = m_manipulator](const MessageActor& actor) {
    // The callback owns a share of the plug-in manager's manipulator and does not touch the
    // router, so a sending thread can report a removal without relying on the router's lifetime.
    manipulator->notifyDestinationRemoved(actor);
  });
  // A request whose serving process ended without its final answer gets its error from here.
  std::weak_ptr<SendingMessageChannel> answers = m_responseChannel;
  m_inFlight =
      std::make_shared<InFlightRequests>([answers, manager = m_destinationManager](const Message& request) {
        // The watch holds the answer channel only weakly. Once the channel is gone there is
        // nothing to answer through, and the request is dropped here.
        auto channel = answers.lock();
        if (!channel) return;
        auto answer = ErrorAnswerSender::create(
            request, makeRouterError(L"the process serving the request has ended"), manager, false);
        if (answer) channel->push(answer);
      });
  // The channels start last, when the removal callback and the watch are in place. The receiver is
  // not among them: start() opens it.
  return m_responseChannel->start() && m_requestChannel->start() && m_launchChannel->start();
}

MessageRouter::~MessageRouter() { shutdown(); }

// The order matters. The flag goes up first, so that receive callbacks return early and a pending
// restart gives up. The restart thread is joined before the receiver stops, or it could start the
// receiver again afterwards. The receiver goes before the channels it feeds, and the answer
// channel goes last, because the watch and the other two channels push their error answers into
// it.
void MessageRouter::shutdown() {
  m_shutdown = true;
  stop_step::enter(L"the router's receiver restart (\"queue-restart\")");
  {
    std::thread restart;
    {
      MutexLock lock(m_restartMutex);
      // Only the move happens under the lock. The join can take over a second while the restart
      // thread sleeps, and must not hold the mutex for that long.
      restart = std::move(m_restartThread);
    }
    if (restart.joinable()) {
      // The restart thread may hold the last share of the router itself: it cannot join itself.
      if (restart.get_id() == std::this_thread::get_id())
        joinOnOwnerThread(std::move(restart));
      else
        restart.join();
    }
  }
  stop_step::enter(L"the router's receiver (\"queue-receive\")");
  // The null tests here and below cover a router whose initialize() ended before all its parts
  // were made.
  if (m_receiver) m_receiver->stop();
  stop_step::enter(L"the watches of the requests in flight (\"request-watch\")");
  if (m_inFlight) m_inFlight->stop();
  stop_step::enter(L"the launch sending thread (\"send-launches\")");
  if (m_launchChannel) m_launchChannel->stop();
  stop_step::enter(L"the request sending thread (\"send-requests\")");
  if (m_requestChannel) m_requestChannel->stop();
  stop_step::enter(L"the answer sending thread (\"send-answers\")");
  if (m_responseChannel) m_responseChannel->stop();
}

// Both callbacks hold the router weakly: the router owns the receiver, so a strong share kept
// inside it would be a cycle that keeps both alive. Each callback locks its share for the length
// of one call, and does nothing once the router is gone.
void MessageRouter::startReceiver() {
  std::weak_ptr<MessageRouter> weak = weak_from_this();
  m_receiver->start(
      [weak](const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials& sender) {
        if (auto self = weak.lock()) self->onReceiveData(bytes, sender);
      },
      [weak](const msg_queue::Error& error) {
        if (auto self = weak.lock()) self->onReceiveError(error);
      });
}

void MessageRouter::start() {
  if (m_receiver && !m_shutdown) startReceiver();
}

std::shared_ptr<MessageDestination> MessageRouter::findDestination(const MessageActor& actor) {
  return m_destinationManager ? m_destinationManager->findDestination(actor) : nullptr;
}

std::uint32_t MessageRouter::registeredProcessId(const MessageActor& actor) {
  auto d = findDestination(actor);
  if (!d || d->getStatus() != MessageDestination::eReady) return 0;
  // The pinned process: once it has ended its pid names nobody, whoever holds that number now.
  auto pid = d->getProcessId();
  return pid && pid->isRunning() ? pid->getId() : 0;
}

bool MessageRouter::notifyReadyOfDestination(const MessageActor& actor,
                                             const std::shared_ptr<ProcessId>& processId) {
  if (!processId) return false;
  TB_TRACE_IN_MSG(L" dest.id()=" << logging::toMaskedString(actor.id()) << L" process_id="
                                 << processId->getId());
  bool result = false;
  auto d = findDestination(actor);
  // An end point that is already ready stays as it is and the call succeeds: the given process is
  // not adopted. An end point missing from the table gives false.
  if (d) result = d->getStatus() == MessageDestination::eReady ? true : d->setReady(processId);
  TB_TRACE_OUT_MSG(L" result=" << result);
  return result;
}

bool MessageRouter::addDestination(const std::shared_ptr<MessageDestination>& destination) {
  return m_destinationManager && m_destinationManager->addDestination(destination);
}

bool MessageRouter::removeDestination(const MessageActor& actor) {
  TB_TRACE_IN_MSG(L" dest.id()=" << logging::toMaskedString(actor.id()));
  // With no table there is nothing to remove, which counts as success.
  bool result = m_destinationManager ? m_destinationManager->removeDestination(actor) : true;
  TB_TRACE_OUT_MSG(L" result=" << result);
  return result;
}

MessageError MessageRouter::makeRouterError(const std::wstring& details) {
  return makeServiceError(kErrorDestination, details);
}

bool MessageRouter::isProcessLaunchedResource(const Message& message) {
  return message.resource() == kResourceProcessLaunched;
}

bool MessageRouter::isActiveUserListResource(const Message& message) {
  return message.resource() == kResourceActiveUserList;
}

// Runs on the receiving thread, so it only checks and queues. A message passes three gates in
// turn: it must decode, its claimed source must fit the sending account, and dispatch() must find
// it allowed. The first two drop it without an answer.
void MessageRouter::onReceiveData(const std::vector<std::uint8_t>& bytes,
                                  const msg_queue::SenderCredentials& sender) {
  if (m_shutdown) return;
  // The optional lets the message be built inside the try block and still be used after it.
  std::optional<Message> decoded;
  try {
    decoded.emplace(Message::fromBytes(bytes));
  } catch (const std::exception& e) {
    std::size_t leftOut = 0;
    // Dropped messages are counted by sending uid, so one account's flood does not use up the
    // lines of another. The count of those left out goes into the next line written.
    if (m_dropLines.admit(sender.uid, leftOut))
      TB_LOG_ERROR(L"message from uid " << sender.uid << L" dropped: it does not decode: "
                                        << logging::widen(e.what()) << RepeatedLineLimit::moreText(leftOut));
    return;
  }
  const Message& message = *decoded;
  // Who sent it: read once, here, for every rule below; the sending process is pinned for a
  // request to the service.
  const bool toService = !message.hasResponse() && message.to().plugin() == kServiceProgramName;
  const security::Requester requester = security::requesterOf(sender, toService, m_accounts);
  if (!rules::maySend(requester, message)) {
    // An answer keeps the from() and to() of its request, so the side that speaks in an answer is
    // to(), while in a request it is from().
    const MessageActor claimed = message.hasResponse() ? message.to() : message.from();
    std::size_t leftOut = 0;
    if (m_dropLines.admit(sender.uid, leftOut))
      TB_LOG_ERROR(L"message from uid "
                   << sender.uid << L" dropped: it claims the source " << claimed.plugin() << L" of the user "
                   << logging::toMaskedString(claimed.user()) << RepeatedLineLimit::moreText(leftOut));
    return;
  }
  // Each handling of an account's message writes its lines (its refusal, errors, what its sending
  // and handling write on the channels' threads) only as often as the account's limit admits: a
  // flood of an account's messages takes its few lines a second of root's log, the next handling
  // written counting those left out.
  std::size_t leftOut = 0;
  // Root is never limited, and the short circuit keeps it out of the count. For another account,
  // 40 messages at once write their lines and a 41st in the same instant is still handled in full,
  // only without its lines.
  const bool quiet = sender.uid != 0 && !m_accountLines.admit(sender.uid, leftOut);
  // The guard lasts until this function returns. A MessageSender made meanwhile notes the choice
  // in its constructor, so its later rounds on a channel's thread are quiet as well.
  const QuietLines quietLines(quiet, true);
  dispatch(message, bytes, requester, leftOut);
}

void MessageRouter::onReceiveError(const msg_queue::Error& error) {
  TB_LOG_ERROR(logging::widen(error.what()));
  if (m_shutdown) return;
  // The receiving thread ends after this callback; restart it from another thread once it has.
  MutexLock lock(m_restartMutex);
  // An earlier restart thread stays joinable even after it has finished, and assigning over a
  // joinable std::thread ends the program, so it is moved out first.
  if (m_restartThread.joinable()) joinOnOwnerThread(std::move(m_restartThread));
  std::weak_ptr<MessageRouter> weak = weak_from_this();
  // The thread gets its own share of the receiver to poll, but only a weak one of the router, so
  // that its sleeps do not keep the router alive.
  auto receiver = m_receiver;
  m_restartThread = std::thread([weak, receiver]() {
    platform::system::nameCurrentThread("queue-restart");
    // Waits at most 100 times 10 ms, about one second, for the receiving thread to end.
    for (int i = 0; i < 100 && receiver->isRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This further pause puts at least 100 ms before each restart, so an error that returns at
    // once does not become a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto self = weak.lock();
    // Tested after the waits, because shutdown() may have begun during them. shutdown() raises the
    // flag before it joins this thread, so the receiver is either left alone here or started
    // before shutdown() stops it.
    if (!self || self->m_shutdown) return;
    self->startReceiver();
  });
}

bool MessageRouter::isRunning(const MessageActor& actor) {
  if (!m_destinationManager->findDestination(actor)) return false;
  // The candidate process id 0 means that a dead end point adopts no other process. The question
  // can therefore change the table: an end point whose process has ended is taken out by being
  // asked about.
  return m_destinationManager->updateDestination(actor, 0) != MessageDestinationManager::eRemoved;
}

PluginFlags MessageRouter::TableView::flagsOf(const std::wstring& plugin) const {
  return m_router.m_manipulator->flagsOf(plugin);
}

bool MessageRouter::TableView::isRunning(const MessageActor& actor) const {
  // Although the view's method is const, this can remove an ended end point from the router's
  // table.
  return m_router.isRunning(actor);
}

std::uint32_t MessageRouter::TableView::registeredProcessId(const MessageActor& actor) const {
  return m_router.registeredProcessId(actor);
}

// Used for requests that were decoded and whose source was accepted, but which the rules do not
// allow. The log line is limited per uid, while the answer is pushed each time.
void MessageRouter::refuse(const Message& message, const security::Requester& requester,
                           const std::wstring& details) {
  std::size_t leftOut = 0;
  if (m_refusalLines.admit(requester.uid, leftOut))
    TB_LOG_ERROR(L"request of uid " << requester.uid << L" pid " << requester.pid << L" refused: " << details
                                    << RepeatedLineLimit::moreText(leftOut));
  // The refusal leaves from the response channel: the receive thread never waits on a requester.
  auto answer = ErrorAnswerSender::create(message, makeServiceError(security::kErrorNotAllowed, details),
                                          m_destinationManager, false);
  if (!answer) return;
  // The answer channel serves accounts in turn by the uid in these credentials, so the refusal is
  // counted to the account that caused it.
  answer->setSenderCredentials(requester.credentials());
  m_responseChannel->push(answer);
}

// Here `requester` is the account that sent the answer, not the one waiting for it. The line is
// logged, within the limit, for each verdict that leads here. Only `refuse` also produces an error
// answer, so a dropped answer that is not final leaves the asking side waiting for the final one.
void MessageRouter::refuseAnswer(const Message& answer, const security::Requester& requester,
                                 const std::wstring& key, rules::AnswerVerdict verdict) {
  std::size_t leftOut = 0;
  if (m_refusalLines.admit(requester.uid, leftOut))
    TB_LOG_ERROR(L"answer of uid " << requester.uid << L" pid " << requester.pid << L" to "
                                   << answer.resource() << L" refused: its data stream " << key
                                   << L" is another account's file" << RepeatedLineLimit::moreText(leftOut));
  if (verdict != rules::AnswerVerdict::refuse) return;
  // The requester gets an error in place of the final answer, so that it does not wait in vain.
  auto error = ErrorAnswerSender::create(
      answer, makeServiceError(security::kErrorNotAllowed, L"the answer names another account's file"),
      m_destinationManager, false);
  if (!error) return;
  error->setSenderCredentials(requester.credentials());
  m_responseChannel->push(error);
}

void MessageRouter::onDestinationUpdated(const MessageActor&,
                                         const MessageDestinationManager::UpdateDestinationResult_E&) {
  // A removal has been reported by the destination table itself.
}

void MessageRouter::prepareRequestToRouter(const std::shared_ptr<MessageSender>& sender) {
  if (isProcessLaunchedResource(sender->message())) {
    // The id comes from the message body and is 0 when it holds no integer there. It is only a
    // claim, so it is checked against the end point's user before the table may use it.
    std::uint32_t announced = sender->getLaunchedProcessIdFromMessage();
    // An announced id replaces a dead one only when that process may stand for the end point.
    if (announced != 0 && !security::mayRegisterAs(announced, sender->actor().user(), m_accounts))
      announced = 0;
    m_destinationManager->updateDestinationsOfPlugin(
        sender->actor(), announced,
        [this](const MessageActor& a, const MessageDestinationManager::UpdateDestinationResult_E& r) {
          onDestinationUpdated(a, r);
        });
  } else if (isActiveUserListResource(sender->message())) {
    // The whole table is revalidated before the request is queued, so its handler runs after the
    // ended end points have been looked for.
    m_destinationManager->updateAllDestinations(
        [this](const MessageActor& a, const MessageDestinationManager::UpdateDestinationResult_E& r) {
          onDestinationUpdated(a, r);
        });
  }
}

// Answers are tested for first, because from() and to() change their roles in them. Each path
// makes a MessageSender with the sender's credentials and the answer channel, then queues it. An
// early return has either answered already or had no sender to queue.
void MessageRouter::dispatch(const Message& message, const std::vector<std::uint8_t>& bytes,
                             const security::Requester& requester, std::size_t leftOut) {
  MessageActor to = message.to();
  MessageActor from = message.from();
  TB_LOG_INFO(L"to().plugin()=" << to.plugin() << L" to().user()=" << logging::toMaskedString(to.user())
                                << RepeatedLineLimit::moreText(leftOut));
  TB_LOG_INFO(L"from().plugin()=" << from.plugin() << L" from().user()="
                                  << logging::toMaskedString(from.user()));
  TB_LOG_INFO(L"method()=" << static_cast<int>(message.method()) << L" resource()=" << message.resource());
  const msg_queue::SenderCredentials credentials = requester.credentials();

  if (message.hasResponse()) {
    // For example, the service asks plug-in P: the request has from() = service and to() = P, and
    // so has P's answer. That answer is handled here under the actor P. An answer to a plug-in's
    // request is instead forwarded to its from(), the plug-in that asked.
    bool toRouter = from.plugin() == kServiceProgramName;
    TB_LOG_INFO((toRouter ? L"Response to Router" : L"Response to Other Plugin"));
    // The watch ends before the verdict is known. If the answer is refused, refuseAnswer() sends
    // the final error itself, and a watch still open could add a second one when the process ends.
    if (!toRouter && m_inFlight && rules::isFinalAnswer(message)) m_inFlight->answered(message);
    std::wstring key;
    const rules::AnswerVerdict verdict = rules::answerVerdict(requester, message, m_accounts, &key);
    if (verdict != rules::AnswerVerdict::pass) {
      refuseAnswer(message, requester, key, verdict);
      return;
    }
    auto sender =
        MessageSender::create(toRouter ? to : from, message,
                              toRouter ? MessageSender::eHandleInRouter : MessageSender::eForwardToPlugin,
                              bytes, m_destinationManager);
    if (!sender) return;
    sender->setSenderCredentials(credentials);
    sender->setAnswerChannel(m_responseChannel);
    m_responseChannel->push(sender);
    return;
  }
  if (to.plugin() == kServiceProgramName) {
    TB_LOG_INFO(L"Request to Router");
    // On false the requester has already been given its answer, or one was at least attempted, so
    // nothing more is sent here.
    if (!isAllowedRequest(message, requester)) return;
    auto sender =
        MessageSender::create(from, message, MessageSender::eHandleInRouter, bytes, m_destinationManager);
    if (!sender) return;
    sender->setSenderCredentials(credentials);
    sender->setAnswerChannel(m_responseChannel);
    // Must come before queueRequest(): the revalidation can take ended end points out, and
    // queueRequest() then decides by what is left in the table.
    prepareRequestToRouter(sender);
    queueRequest(sender, m_destinationManager, requester.process);
    return;
  }
  TB_LOG_INFO(L"Request to Other Plugin");
  // The rules choose the end point, which need not equal to(). When there is no target, the route
  // carries the text of the refusal.
  const rules::Route route = rules::routeRequest(requester, message, m_table, m_accounts);
  if (!route.target) {
    refuse(message, requester, route.refusal);
    return;
  }
  const MessageActor& target = *route.target;
  auto sender =
      MessageSender::create(target, message, MessageSender::eForwardToPlugin, bytes, m_destinationManager);
  if (!sender) return;
  sender->setSenderCredentials(credentials);
  sender->setAnswerChannel(m_responseChannel);
  // Only requests forwarded to a plug-in are watched. The sender records the request just before
  // its bytes leave, and withdraws it when they do not.
  if (m_inFlight) sender->setInFlight(m_inFlight);
  // Revalidates the target first. If its process has ended it leaves the table, and queueRequest()
  // then starts a new one instead of queueing for a dead end point.
  m_destinationManager->updateDestination(target, 0);
  queueRequest(sender, m_destinationManager);
}

// True lets the request go on. False means that it is finished: either a stop notice was answered
// as done, or the request was refused.
bool MessageRouter::isAllowedRequest(const Message& message, const security::Requester& requester) {
  if (security::mayRequest(message, requester, m_table.registeredProcessId(message.from()), m_accounts))
    return true;
  if (isStopNoticeOfAnotherProcess(message, requester)) {
    // A process of the end point's user that does not hold the end point here: one that announced
    // itself to an earlier run of the service (restarted or reinstalled since), or whose end point
    // a newer process of it has taken. Its notice ends nothing and is answered as done.
    TB_LOG_INFO(L"stop notice of process " << requester.pid << L" for "
                                           << logging::toMaskedString(message.from().id())
                                           << L", which is not its registered process here: nothing to end");
    auto answer = ErrorAnswerSender::createComplete(message, m_destinationManager);
    if (answer) {
      answer->setSenderCredentials(requester.credentials());
      m_responseChannel->push(answer);
    }
    return false;
  }
  refuse(message, requester, message.resource() + L" is not allowed for this account");
  return false;
}

bool MessageRouter::isStopNoticeOfAnotherProcess(const Message& message,
                                                 const security::Requester& requester) {
  // The pid must be positive before the cast below: as an unsigned 32-bit number, -1 would become
  // 4294967295 and name a process that did not send this.
  if (!isProcessLaunchedResource(message) || message.method() != Message::METHOD_DELETE || requester.pid <= 0)
    return false;
  return security::mayRegisterAs(static_cast<std::uint32_t>(requester.pid), message.from().user(),
                                 m_accounts);
}

bool MessageRouter::queueRequest(const std::shared_ptr<MessageSender>& sender,
                                 const std::shared_ptr<MessageDestinationManager>& manager,
                                 const std::shared_ptr<ProcessId>& announcer) {
  if (!sender || !manager) return false;
  // A launch announcement registers the process that sent it, while any other request makes sure
  // that its actor is in the table. For a request to the service the actor is the requesting end
  // point, not the service.
  if (isProcessLaunchedResource(sender->message())) {
    if (registerNewDestination(sender, manager, announcer)) return m_launchChannel->push(sender);
    sender->responseError(makeRouterError(L"registerNewDestination() is failed"));
    return false;
  }
  // The entry must exist before the push, because a sender that finds none in its round ends with
  // eDestinationDoesNotExist instead of waiting.
  if (startNewDestination(sender, manager)) return m_requestChannel->push(sender);
  sender->responseError(makeRouterError(L"startNewDestination() is failed"));
  return false;
}

// Three cases: a ready end point may pass to the announcer, one that is filed but not ready is
// registered under its existing entry, and an unknown one is filed first. A MessageError is logged
// and answered here and becomes false.
bool MessageRouter::registerNewDestination(const std::shared_ptr<MessageSender>& sender,
                                           const std::shared_ptr<MessageDestinationManager>& manager,
                                           const std::shared_ptr<ProcessId>& announcer) {
  if (!sender || !manager) return false;
  try {
    const MessageActor& actor = sender->actor();
    auto d = manager->findDestination(actor);
    if (d) {
      auto status = d->getStatus();
      TB_LOG_INFO(L"Destination exists, status=" << status);
      if (status == MessageDestination::eReady) {
        // A second process of the end point that announces itself has replaced the older one's
        // end point (a receiver replaces an older end point of its name): from now on the end
        // point, its stop notice and its liveness are the announcer's.
        if (auto current = d->getProcessId())
          if (const auto replaced = current->giveWayTo(announcer))
            TB_LOG_INFO(L"the announcing process " << announcer->getId() << L" takes the place of "
                                                   << *replaced);
        return true;
      }
      m_manipulator->registerNewDestination(actor, sender->message(), announcer);
      return true;
    }
    TB_LOG_INFO(L"Destination does NOT exist");
    // Filed before the registration, since notifyReadyOfDestination() answers false for an end
    // point that is not in the table.
    manager->addDestination(MessageDestination::create(actor));
    m_manipulator->registerNewDestination(actor, sender->message(), announcer);
    return true;
  } catch (const MessageError& e) {
    e.output_log();
    sender->responseError(e);
    return false;
  }
}

// Starts a process only for an end point that has no entry. The entry itself marks the start as
// under way, so it is filed before the process is started.
bool MessageRouter::startNewDestination(const std::shared_ptr<MessageSender>& sender,
                                        const std::shared_ptr<MessageDestinationManager>& manager) {
  if (!sender || !manager) return false;
  try {
    const MessageActor& actor = sender->actor();
    auto d = manager->findDestination(actor);
    if (d) {
      TB_LOG_INFO(L"Destination exists, status=" << d->getStatus());
      // An entry of whatever status is enough. If two requests arrive for a target that is still
      // starting, the first files the entry and starts the process. The second stops here and
      // waits in the channel, retried each round until the target is ready or the delivery window
      // closes.
      return true;
    }
    TB_LOG_INFO(L"Destination does NOT exist");
    manager->addDestination(MessageDestination::create(actor));
    try {
      m_manipulator->startNewDestination(actor, sender->message(), sender->senderCredentials());
    } catch (...) {
      // Nothing was started: leave no destination behind that later requests would wait for.
      manager->removeDestination(actor);
      // Passes the failure on to the outer handler, which logs and answers a MessageError.
      throw;
    }
    return true;
  } catch (const MessageError& e) {
    e.output_log();
    sender->responseError(e);
    return false;
  }
}

}  // namespace tessaband::helmswardk
