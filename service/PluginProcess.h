#pragma once
// One process of one plug-in for one user: its command line, its start under the right account,
// its readiness, its stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/InstanceTiming.h"
#include "messaging/MessageActor.h"
#include "service/MessageDestination.h"

namespace tessaband::helmswardk {

class MessageRouter;

using DestinationReadyCallback = std::function<void(const std::shared_ptr<MessageDestination>&)>;

// The waits of a plug-in's processes, the product's values by default (tests shorten them).
struct ProcessTiming {
  // How long a stop waits for the plug-in's answer.
  std::chrono::milliseconds stopWait = timing_key::kStopWait.product;
  // The pause between two of the 45 readiness tests of an install, update or uninstall run.
  std::chrono::milliseconds readyPollInterval = timing_key::kReadyPollInterval.product;

  // The product's values with those the machine's timing file sets.
  static ProcessTiming ofMachine();
};

class PluginProcess {
 public:
  static std::shared_ptr<PluginProcess> create(const std::shared_ptr<plugin::MessageActor>& actor,
                                               const std::shared_ptr<MessageRouter>& router,
                                               const DestinationReadyCallback& callback,
                                               const std::shared_ptr<ProcessId>& processId,
                                               ProcessTiming timing = ProcessTiming());

  // Throws 5001 "Process launch failed".
  void start(const std::wstring& path, const std::wstring& options, const std::wstring& mode,
             const std::shared_ptr<ProcessId>& requester);
  void started();
  void stop();
  void stopped();
  bool isRunning();
  bool isReady();
  // Throws 5003 "Message timeout" or the plug-in's error.
  bool sendEmptyMessageSync(const std::wstring& resource);

  [[noreturn]] static void throwProcessError(std::uint16_t code, const std::wstring& details);

  std::shared_ptr<ProcessId> processId() const { return m_process_id; }
  const plugin::MessageActor& actor() const { return *m_actor; }

  // The argument vector of a start: the program (quotes removed) and the arguments split by the
  // Windows rules. Exposed for tests of the command line.
  static std::wstring commandLine(const std::wstring& path, const std::wstring& options,
                                  const std::wstring& mode);

  const ProcessTiming& timing() const { return m_timing; }

 private:
  PluginProcess(const std::shared_ptr<plugin::MessageActor>& actor,
                const std::shared_ptr<MessageRouter>& router, const DestinationReadyCallback& callback,
                const std::shared_ptr<ProcessId>& processId, ProcessTiming timing)
      : m_actor(actor),
        m_router(router),
        m_process_id(processId),
        m_destination_ready_callback(callback),
        m_timing(timing) {}

  std::shared_ptr<plugin::MessageActor> m_actor;
  std::shared_ptr<MessageRouter> m_router;
  std::shared_ptr<ProcessId> m_process_id;
  DestinationReadyCallback m_destination_ready_callback;
  ProcessTiming m_timing;
};

}  // namespace tessaband::helmswardk
