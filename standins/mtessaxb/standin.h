#pragma once
// The stand-in of the download module: the handlers of its role's resources, driven by the
// scenario file (see README.md). One object per process, made before the framework runs.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/ResponseSender.h"
#include "platform/files.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::standin {

class StandIn {
 public:
  explicit StandIn(plugin::PluginFramework& framework);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Registers the handlers of the role (the framework's plug-in name).
  void registerHandlers();

  // Once the framework runs: the scenario's kept registration (a registration that the module kept
  // from an earlier run), when there is one, gets its result posted after its delay.
  void startKeptRegistration();

  // Ends the downloads and the pending result posts (their threads are joined).
  void shutdown();

 private:
  using Json = nlohmann::json;
  struct Download;

  void serve(const plugin::Message& request, plugin::ResponseSender& responder);
  // The scenario as it is now (an empty object when there is none); resets the answer queues when
  // the file changed.
  Json loadScenario();
  void journal(const plugin::Message& request);
  // The outcome of a result post: {"answer": "complete" | "error" | "not_sent" | "withdrawn",
  // "accepted", and for an error its "code" and "domain"}.
  void journalPosted(const Json& outcome);
  void appendJournal(const Json& line);
  // journal-<user>.jsonl beside the scenario; empty without a data folder.
  std::filesystem::path journalFile() const;
  // The scripted answer for the request, or null for the default.
  Json nextScripted(const Json& scenario, const std::wstring& key);
  void runScripted(const Json& scenario, const Json& entry, const plugin::Message& request,
                   plugin::ResponseSender& responder);
  void runDefault(const Json& scenario, const plugin::Message& request, plugin::ResponseSender& responder,
                  bool accept);

  void softInfo(const Json& scenario, const plugin::Message& request, plugin::Message& answer,
                plugin::ResponseSender& responder);
  void softObject(const Json& scenario, const plugin::Message& request, plugin::Message& answer,
                  plugin::ResponseSender& responder);
  void cancelDownload(const plugin::Message& request, plugin::Message& answer,
                      plugin::ResponseSender& responder);
  void registerAutoUpdateCheck(const Json& scenario, const plugin::Message& request, plugin::Message& answer,
                               plugin::ResponseSender& responder);
  void proxyAuth(const plugin::Message& request, plugin::Message& answer, plugin::ResponseSender& responder);
  bool proxyDemandsCredentials(const Json& scenario, std::wstring& url);
  // Posts `result` ({"after_ms", "info_list"}) to the registration's requester after its delay.
  void postResult(const Json& scenario, const Json& result, const plugin::MessageActor& to,
                  std::uint64_t registration);

  // POST "/send_log_transmission/": copies the named package (a regular file below "_temp/" of
  // at most 64 MiB, of root or of the instance's user, opened without following a link) as a new
  // 0600 file into "received/" beside the scenario and journals {"received": {"file", "bytes"}}
  // or {"received": {"refused": why}}. False when it refused the package.
  bool receiveLogPackage(const plugin::Message& request);
  // A stream file in the own temporary folder with the bytes; empty path on failure.
  std::wstring streamFile(const std::string& bytes);
  bool readScenarioFile(const std::string& name, std::string& bytes);
  // The scenario's file opened for reading (at most 1 GiB), and its size; invalid when refused.
  platform::files::Descriptor openScenarioFile(const std::string& name, std::uint64_t& size);
  static void sendError(plugin::Message& answer, plugin::ResponseSender& responder, std::uint16_t code,
                        const std::wstring& kind, const std::wstring& codeText, const std::wstring* details);

  // The role "mtessaxa" (driver_check_role.cpp).
  void registerDriverCheckHandlers();
  void serveDriverCheck(const plugin::Message& request, plugin::ResponseSender& responder);
  // The role "mtesslog" (log_transmission_role.cpp): the key that each resource needs, and its kind.
  void registerLogTransmissionHandlers();
  void serveLogTransmission(const plugin::Message& request, plugin::ResponseSender& responder,
                            const wchar_t* key, plugin::Message::DataType kind);

  // The role "mtessntf" (notifier_role.cpp): the notifier's two notifications and its credential
  // request.
  void registerNotifierHandlers();
  void serveNotifier(const plugin::Message& request, plugin::ResponseSender& responder);

  plugin::PluginFramework& m_framework;
  std::wstring m_role;
  std::filesystem::path m_dataFolder;  // ends without "/"

  // Guards what follows, the downloads' states and the appends to the journal.
  Mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_scenarioText GUARDED_BY(m_mutex);
  std::map<std::wstring, std::size_t> m_positions GUARDED_BY(m_mutex);
  std::wstring m_proxyUserId GUARDED_BY(m_mutex);
  std::wstring m_proxyPassword GUARDED_BY(m_mutex);
  std::map<std::wstring, std::shared_ptr<Download>> m_downloads GUARDED_BY(m_mutex);  // by download id
  struct Registration {
    plugin::MessageActor requester;
    std::wstring softId;
  };
  std::map<std::uint64_t, Registration> m_registrations GUARDED_BY(m_mutex);  // withdrawn ones are erased
  std::uint64_t m_nextRegistration GUARDED_BY(m_mutex) = 1;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  std::vector<std::thread> m_threads GUARDED_BY(m_mutex);
};

}  // namespace tessaband::standin
