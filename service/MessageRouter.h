#pragma once
// The message router: reads the service's queue, handles the service's own requests and answers
// and forwards everything else, byte for byte, to the target's queue through the sending channels.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/RepeatedLineLimit.h"
#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/MessageQueue.h"
#include "service/InFlightRequests.h"
#include "service/MessageDestination.h"
#include "service/MessageSender.h"
#include "service/ServiceSecurity.h"
#include "service/routing_rules.h"

namespace tessaband::helmswardk {

class PluginManagerManipulator;

class MessageRouter : public std::enable_shared_from_this<MessageRouter> {
 public:
  static std::shared_ptr<MessageRouter> create(const std::shared_ptr<PluginManagerManipulator>& manipulator);
  ~MessageRouter();

  void start();
  // Stops receiving and the sending threads (idempotent); after it no thread of the router calls
  // the plug-in manager any more.
  void shutdown();

  std::shared_ptr<MessageDestination> findDestination(const plugin::MessageActor& actor);
  bool notifyReadyOfDestination(const plugin::MessageActor& actor,
                                const std::shared_ptr<ProcessId>& processId);
  // Files an end point that is not ready yet (a started process before its announcement).
  bool addDestination(const std::shared_ptr<MessageDestination>& destination);
  bool removeDestination(const plugin::MessageActor& actor);
  // The process that registered the end point; 0 when it has none or is not ready.
  std::uint32_t registeredProcessId(const plugin::MessageActor& actor);

  // The receiving callbacks (public for tests that feed bytes directly). A message that does not
  // decode, or whose source the sending account may not speak for (rules::maySend), is dropped with
  // an "[Error]" line and the receive goes on.
  void onReceiveData(const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials& sender);
  void onReceiveError(const msg_queue::Error& error);
  // `leftOut`: the handlings of the sender's messages whose lines were left out before this one.
  void dispatch(const plugin::Message& message, const std::vector<std::uint8_t>& bytes,
                const security::Requester& requester, std::size_t leftOut = 0);

  // How many handlings of one account's messages write their lines: a burst of them at once (a
  // program's start and first requests), and so many a second beyond that.
  static constexpr std::size_t kAccountHandlingsLoggedPerSecond = 2;
  static constexpr std::size_t kAccountHandlingsLoggedAtOnce = 40;

  static plugin::MessageError makeRouterError(const std::wstring& details);
  static bool isProcessLaunchedResource(const plugin::Message& message);
  static bool isActiveUserListResource(const plugin::Message& message);

 private:
  explicit MessageRouter(const std::shared_ptr<PluginManagerManipulator>& manipulator)
      : m_manipulator(manipulator) {}
  bool initialize();
  void prepareRequestToRouter(const std::shared_ptr<MessageSender>& sender);
  // `announcer`: the process that sent a launch announcement, pinned when it arrived.
  bool queueRequest(const std::shared_ptr<MessageSender>& sender,
                    const std::shared_ptr<MessageDestinationManager>& manager,
                    const std::shared_ptr<ProcessId>& announcer = nullptr);
  // The authority check of a request to the service; a refused one is answered 403 and logged.
  bool isAllowedRequest(const plugin::Message& message, const security::Requester& requester);
  // A stop notice (refused as the end point's own) of a process that may stand for the end point's
  // user: one that does not hold the end point in this run of the service.
  bool isStopNoticeOfAnotherProcess(const plugin::Message& message, const security::Requester& requester);
  bool registerNewDestination(const std::shared_ptr<MessageSender>& sender,
                              const std::shared_ptr<MessageDestinationManager>& manager,
                              const std::shared_ptr<ProcessId>& announcer);
  bool startNewDestination(const std::shared_ptr<MessageSender>& sender,
                           const std::shared_ptr<MessageDestinationManager>& manager);
  void onDestinationUpdated(const plugin::MessageActor& actor,
                            const MessageDestinationManager::UpdateDestinationResult_E& result);
  void startReceiver();
  // Answers the request with 403 "<details>" from the response channel and logs an "[Error]" line.
  void refuse(const plugin::Message& message, const security::Requester& requester,
              const std::wstring& details);
  // Drops an account's answer that names another account's file (`key`) with an "[Error]" line; a
  // final one is replaced by a 403 error answer to the requester.
  void refuseAnswer(const plugin::Message& answer, const security::Requester& requester,
                    const std::wstring& key, rules::AnswerVerdict verdict);
  // Whether the destination is in the table with a live process (a dead one is taken out).
  bool isRunning(const plugin::MessageActor& actor);

  // The plug-in table and the end points as the rules read them.
  class TableView final : public rules::PluginTableView {
   public:
    explicit TableView(MessageRouter& router) : m_router(router) {}
    PluginFlags flagsOf(const std::wstring& plugin) const override;
    bool isRunning(const plugin::MessageActor& actor) const override;
    std::uint32_t registeredProcessId(const plugin::MessageActor& actor) const override;

   private:
    MessageRouter& m_router;
  };

  std::shared_ptr<msg_queue::Receiver> m_receiver;
  std::shared_ptr<MessageDestinationManager> m_destinationManager;
  std::shared_ptr<SendingMessageChannel> m_responseChannel;
  std::shared_ptr<SendingMessageChannel> m_requestChannel;
  std::shared_ptr<SendingMessageChannel> m_launchChannel;
  std::shared_ptr<InFlightRequests> m_inFlight;
  std::shared_ptr<PluginManagerManipulator> m_manipulator;
  const security::Accounts& m_accounts = security::platformAccounts();
  TableView m_table{*this};

  // The lines of dropped messages (a flood of them from one account fills no log) and of refusals,
  // and the handlings of an account's messages whose lines are written.
  RepeatedLineLimit m_dropLines{1};
  RepeatedLineLimit m_refusalLines{20};
  RepeatedLineLimit m_accountLines{kAccountHandlingsLoggedPerSecond, kAccountHandlingsLoggedAtOnce};

  std::atomic<bool> m_shutdown{false};
  Mutex m_restartMutex;
  std::thread m_restartThread GUARDED_BY(m_restartMutex);  // the receiver restart after a receive error
};

}  // namespace tessaband::helmswardk
