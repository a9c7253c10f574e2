#pragma once
// The object behind every PluginFramework: identity, receive queue, sender to the service, message
// manager, the two handling channels, the lifecycle callbacks, the launch announcement and stop
// notice, the service's uninstall and stop requests, and the system requests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/program_options.hpp>

#include "common/InstanceTiming.h"
#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/MessageActor.h"
#include "messaging/MessageError.h"
#include "messaging/MessageQueue.h"
#include "messaging/RequestSender.h"
#include "messaging/ResponseSender.h"
#include "platform/process.h"
#include "pluginframework/HandlingMessageChannel.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"

namespace tessaband::plugin::internal {

class MessageManager;

// Launch-announcement policy: when m_is_install answers true, the announcement is an installation
// announcement (carries plugin_name and install_dir and waits for Complete or Error).
struct Behaviour {
  std::function<bool()> m_is_install;
};

// Tunables with the product's values as defaults; tests shorten the waits.
struct Settings {
  std::chrono::milliseconds answerWait = timing_key::kAnnouncementWait.product;
  std::chrono::milliseconds receiverRestartDelay{receiver_restart_delay_ms};
  // plugin.json to read the own name from; empty: the one beside the executable.
  std::wstring pluginJsonPath;
};

class PluginFrameworkImpl {
 public:
  explicit PluginFrameworkImpl(const boost::program_options::variables_map& options,
                               Settings settings = Settings());
  ~PluginFrameworkImpl();
  PluginFrameworkImpl(const PluginFrameworkImpl&) = delete;
  PluginFrameworkImpl& operator=(const PluginFrameworkImpl&) = delete;

  const MessageActor& actor() const { return m_actor; }
  const std::wstring& pluginName() const { return m_pluginName; }
  const std::wstring& userName() const { return m_userName; }
  const boost::program_options::variables_map& options() const { return m_variables_map; }
  const Settings& settings() const { return m_settings; }
  void setBehaviour(std::shared_ptr<Behaviour> behaviour);

  void setOnInstall(PlainCallback callback);
  void setOnUninstall(PlainCallback callback);
  void setOnUpdate(UpdateCallback callback);
  void setOnStart(StartCallback callback);
  void setOnStop(PlainCallback callback);
  void setOnResume(PlainCallback callback);
  // Stores the wrapper: on firing it runs `detach` first, then the program's function.
  void setOnTerminate(PlainCallback callback, std::function<void()> detach);
  void registerRequestHandler(std::uint32_t method, const std::wstring& resource,
                              PluginRequestHandler handler);

  bool run();

  Message createRequestMessage(const std::wstring& pluginName, const std::wstring& userName,
                               std::uint32_t method, const std::wstring& resource);
  Message createRequestMessageForOwnUser(const std::wstring& pluginName, std::uint32_t method,
                                         const std::wstring& resource);
  RequestSender createRequestSender(const Message& request);

  // The nine system requests.
  void startProcess(const std::wstring& pluginName, const std::wstring& userName, PlainCallback onCompleted,
                    ErrorCallback onError);
  void stopProcess(const std::wstring& pluginName, const std::wstring& userName, PlainCallback onCompleted,
                   ErrorCallback onError);
  void reserveAutoRun(PlainCallback onCompleted, ErrorCallback onError);
  // PluginFramework::endPendingRequests.
  std::size_t endPendingRequests();
  void cancelAutoRun(PlainCallback onCompleted, ErrorCallback onError);
  void notifyInstalled(const std::wstring& pluginName, const std::wstring& installDir,
                       PlainCallback onCompleted, ErrorCallback onError);
  void notifyUninstalled(const std::wstring& pluginName, PlainCallback onCompleted, ErrorCallback onError);
  void notifyUpdated(const std::wstring& pluginName, const std::wstring& oldVersion,
                     PlainCallback onCompleted, ErrorCallback onError);
  void enumPlugins(PluginListCallback onCompleted, ErrorCallback onError);
  void activePluginUsers(const std::wstring& pluginName, UserListCallback onCompleted, ErrorCallback onError);

  bool isCommunicationEstablished() const { return m_communication_established.load(); }
  // Why the launch announcement failed, for the person who ran the program; empty when it did not.
  std::string launchProblem() const EXCLUDES(m_callbackMutex);
  bool isReceiverStarted() const { return m_receiver_started.load(); }
  // True on one of this framework's handling threads.
  bool isHandlingThread() const;
  // Waits until no handling thread other than the calling one is inside a handler or callback,
  // or the limit has passed. True when nothing was left in flight.
  bool waitForInFlightWork(std::chrono::milliseconds limit) const;

  // Every framework implementation alive in the process (used by PluginFramework::endProcess).
  static bool waitForAllInFlightWork(std::chrono::milliseconds limit);

  // Steps of construction and run (not called by programs).
  void notifyLaunchEvent();
  bool needCommunication() const;
  void startReceiver();
  bool notifyLaunchToRouter();
  void defineSystemMessageHandlers();

 private:
  struct SystemRequest;

  // Starts the receive queue's thread with this framework's data and error callbacks.
  void startReceiving();
  void onQueueData(const std::vector<std::uint8_t>& bytes, const msg_queue::SenderCredentials& sender);
  void onQueueError(const msg_queue::Error& error);
  std::uint32_t m_ownerUid = 0;  // the uid of the own end point's user
  void restartLoop();
  void handleUninstall(const Message& request, ResponseSender& responder);
  void handleStop(const Message& request, ResponseSender& responder);
  void sendStopNotice();
  void sendSystemRequest(const SystemRequest& request);
  std::wstring launchMode() const;

  // Takes a callback out under m_callbackMutex (it then runs once at most).
  template <typename F>
  F takeCallback(F PluginFrameworkImpl::*stored) EXCLUDES(m_callbackMutex);
  // Puts a callback (or the behaviour) in place under m_callbackMutex.
  template <typename F>
  void storeCallback(F PluginFrameworkImpl::*stored, F callback) EXCLUDES(m_callbackMutex);

  Settings m_settings;
  std::wstring m_userName;
  std::wstring m_pluginName;
  MessageActor m_actor;
  std::shared_ptr<msg_queue::Receiver> m_receiver;
  std::shared_ptr<HandlingMessageChannel> m_response_channel;
  std::shared_ptr<HandlingMessageChannel> m_request_channel;
  std::shared_ptr<msg_queue::Sender> m_sender;
  std::unique_ptr<MessageManager> m_message_manager;

  // The program's callbacks: set by the program's thread, taken by the handling and watching
  // threads.
  mutable Mutex m_callbackMutex;
  PlainCallback m_on_install GUARDED_BY(m_callbackMutex);
  PlainCallback m_on_uninstall GUARDED_BY(m_callbackMutex);
  UpdateCallback m_on_update GUARDED_BY(m_callbackMutex);
  StartCallback m_on_start GUARDED_BY(m_callbackMutex);
  PlainCallback m_on_stop GUARDED_BY(m_callbackMutex);
  PlainCallback m_on_resume GUARDED_BY(m_callbackMutex);
  PlainCallback m_on_terminate GUARDED_BY(m_callbackMutex);
  bool m_terminate_set GUARDED_BY(m_callbackMutex) = false;
  std::string m_launch_problem GUARDED_BY(m_callbackMutex);

  std::atomic<bool> m_communication_established{false};
  std::atomic<bool> m_receiver_started{false};
  std::atomic<bool> m_stop_requested{false};
  boost::program_options::variables_map m_variables_map;
  std::shared_ptr<Behaviour> m_behaviour GUARDED_BY(m_callbackMutex);

  // Receiver restart after a receive error, on a thread of its own.
  // m_restartThread and m_service_watch are started under m_restartMutex, and only while not
  // m_destroying; the destructor joins them after setting m_destroying, so none starts later.
  Mutex m_restartMutex;
  std::condition_variable m_restartCondition;
  bool m_restartRequested GUARDED_BY(m_restartMutex) = false;
  bool m_destroying GUARDED_BY(m_restartMutex) = false;
  std::thread m_restartThread;

  // The service that answered the launch announcement, pinned and watched: when it ends, this
  // program ends as on the service's stop request.
  void watchService(pid_t servicePid);
  void serviceEnded();
  std::atomic<bool> m_service_watched{false};
  platform::WaitWake m_service_watch_wake;
  std::thread m_service_watch;
};

}  // namespace tessaband::plugin::internal
