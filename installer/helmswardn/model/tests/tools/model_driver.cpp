// Stands in for the main program in the model's multi-process tests: it runs as root from the
// main program's folder of a test install tree, on the real framework, and either builds the
// program manager for the option type on its command line and runs one operation, or builds the
// update engine and runs the named engine cases in this one process.
//   model_driver OP OUT [framework options and switches, e.g. --install]
//   model_driver engine OUT [CASE[,ARG...] ...] [-- framework options]
//   model_driver model OUT [CASE[,ARG...] ...] [-- framework options]
// Started by the service for its install, update or uninstall step (framework options first, e.g.
// "-l install"), it announces itself and waits for the service's stop.
// OP: install, update (install when an update is required), uninstall, stop, lists (writes the
// updated and available rows). OUT receives "result=1" or "result=0" and, for lists, one line a
// row: "updated|available name version date description new_version state".
//
// engine: the parts in the order of the main program's model builder (temporary storage, the
// started request channel, an empty proxy setting, the software id for "dom", the module
// initialiser, the setup launcher), then the cases in order; OUT gets one JSON line per case.
// Run as root carrying a user's identity (SUDO_USER, SUDO_UID), its requests go out for that user.
// Cases:
//   check                    an update check: {"status", "result_code", "message", "module_number",
//                            "progress": [percents seen], "records": [[id, version]], "ext_bytes",
//                            "proxy_url"} (records and ext_bytes only for records that came)
//   credentials,USER,PASS    puts proxy credentials into the proxy setting, as the screens do
//   initialize-without-proxy the module refresh without a proxy setting: "result_code", "code"
//   run,PATH | silent,PATH   the setup launch ("result", "pid"); PATH may be empty
//   register-twice,PATH      one request id registered twice through the client, then forgotten:
//                            "results" and "codes" of both registrations
//   execute-cancel,PATH      a registration executed, then cancelled: "results" and "codes"
//   linger,MS                waits before the next case (the process's end is what launches wait for)
//   extract-info             the extended information of the last check unpacked: "result_code",
//                            "code", "path", "wording"
//   download                 the installer download followed to its end: "status", "result_code",
//                            "code", "details", "progress" [percents seen], "mbytes" [[downloaded,
//                            total] of each progress], "result" (the setup program path)
//   download-blocking        the blocking form for the updater's setup program path: "result_code",
//                            "code", "expected"
//   run-downloaded           the setup launch of the updater's setup program path ("result")
//   interrupt-mid            a download interrupted once the module reported progress: "interrupt",
//                            "status", "download_id"
//   interrupt-after          a download interrupted after its end: "interrupt", "status"
//   register-auto | unregister-auto   the automatic update check: "result_code", "code", "message",
//                            "module_number", "version"
//   notify-exist | notify-done | notify-driver,PID    the notifier's icons ("result")
//   proxy-request,URL,PASSWORD   the credential request: "result", "filled", "logon", "user_id",
//                            "need_registration", "password_matches" (against PASSWORD; the
//                            password itself is written nowhere)
//
// model: the model facade built as the main program's model builder builds it (the repository,
// the program manager, the temporary storage, the started request channel, an empty proxy
// setting, the software id for "dom", the module initialiser, the updater, the setup launcher, the
// notifier accessor, then the model with the service manager and the wording beside this program),
// then the cases in order, one JSON line each; the model, which owns the framework, is destroyed
// last. Cases:
//   reserve-autorun          the autorun reservation (no answer awaited)
//   silent-update            "result", "exist_update" after
//   notify-available         "result", "exist_update" after
//   driver-setting,0|1       "setting": the stored value after
//   log-setting,0|1          "stored", "value" after
//   linger,MS                as above
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/AsyncHandlingRequestChannel.h"
#include "installer/helmswardn/model/DownloadUpdateInfoRequest.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "messaging/MessageError.h"
#include "platform/event_loop.h"
#include "platform/system.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/delayexec/client/TumbeAPI.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"
#include "programhelpers/ModuleUtl.h"
#include "programhelpers/SoftwareId.h"
#include "testsupport/tool_case.h"
#include "wording/LangDBManager.h"

using namespace tessaband;

namespace {

void writeRows(std::ofstream& out, const char* list, const helmswardn::ProgramInfoList& rows) {
  for (const auto& r : rows) {
    out << list << "|" << StringUtl::toUtf8(r->getNameKey()) << "|" << StringUtl::toUtf8(r->getVersion())
        << "|" << StringUtl::toUtf8(r->getUpdateDate()) << "|" << StringUtl::toUtf8(r->getDescriptionKey())
        << "|" << StringUtl::toUtf8(r->getNewVersion()) << "|" << r->update_state << "\n";
  }
}

std::string n(const std::wstring& s) { return StringUtl::toUtf8(s); }
std::wstring w(const std::string& s) { return StringUtl::fromUtf8(s); }

// The parts of the engine that the main program's model builder makes, in its order.
struct Engine {
  std::shared_ptr<TempStorage> tempStorage;
  std::shared_ptr<helmswardn::AsyncHandlingRequestChannel> channel;
  std::shared_ptr<helmswardn::ProxySetting> proxySetting;
  std::wstring softwareId;
  std::shared_ptr<helmswardn::SorvoInitializer> initializer;
  std::shared_ptr<helmswardn::TessabandInstaller> installer;
  std::shared_ptr<helmswardn::TessabandUpdater> updater;
  std::shared_ptr<helmswardn::TessabandNotifierAccessor> accessor;
  helmswardn::SoftInfoResult lastCheck;
};

// What a change callback saw of a posted request, up to its end. The callback runs under the
// request record's mutex: it reads the record there and only then takes the mutex of what it saw.
struct Followed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> progress{0};
  nlohmann::json mbytes = nlohmann::json::array();
  bool ended = false;
  std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;

  std::function<void()> callback(const std::shared_ptr<Followed>& self) {
    return [self] {
      std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        receiver = self->receiver;
      }
      if (!receiver) return;
      const auto progress = receiver->getProgress();
      const bool ended = helmswardn::isFinalStatus(receiver->getStatus());
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->progress.back() != progress.getPercent()) self->progress.push_back(progress.getPercent());
      if (!progress.getDownloadMBytes().empty())
        self->mbytes.push_back({n(progress.getDownloadedMBytes()), n(progress.getDownloadMBytes())});
      self->ended = self->ended || ended;
      self->changed.notify_all();
    };
  }
  // Waits until `done` holds (or three minutes have passed).
  void waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(3), done);
  }
};

// The installer download posted through the updater's asynchronous form.
nlohmann::json runDownload(Engine& engine, const std::string& interrupt) {
  using nlohmann::json;
  auto followed = std::make_shared<Followed>();
  std::shared_ptr<helmswardn::RequestManipulator> manipulator;
  std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;
  // The callback finds no receiver until it is set below: it only records from then on.
  if (!engine.updater->downloadTessabandInstallerAsync(followed->callback(followed), manipulator, receiver))
    return json{{"posted", false}};
  {
    std::lock_guard<std::mutex> lock(followed->mutex);
    followed->receiver = receiver;
  }
  // An end before the receiver was in place was not recorded: the status tells.
  if (helmswardn::isFinalStatus(receiver->getStatus())) {
    std::lock_guard<std::mutex> lock(followed->mutex);
    followed->ended = true;
  }
  json line;
  if (interrupt == "mid") {
    followed->waitFor([&] { return followed->ended || followed->mbytes.size() > 0; });
    line["interrupt"] = manipulator->interrupt();
  }
  followed->waitFor([&] { return followed->ended; });
  if (interrupt == "after") line["interrupt"] = manipulator->interrupt();
  {
    std::lock_guard<std::mutex> lock(followed->mutex);
    followed->receiver.reset();
    line["progress"] = followed->progress;
    line["mbytes"] = followed->mbytes;
  }
  const auto details = receiver->getErrorDetails();
  line["status"] = receiver->getStatus();
  line["result_code"] = n(receiver->getResultCode().text());
  line["code"] = n(details.code().text());
  line["details"] = n(details.details());
  std::wstring path;
  if (receiver->getInfo()->getResult(path)) line["result"] = n(path);
  return line;
}

// One update check, posted to the request channel and followed to its end.
nlohmann::json runCheck(plugin::PluginFrameworkForN& framework, Engine& engine) {
  using nlohmann::json;
  // The change callback runs under the request record's mutex: it reads the record there and only
  // then takes the mutex of what it saw, never the other way round.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> progress{0};
    bool ended = false;
    std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;
  };
  auto seen = std::make_shared<Seen>();
  auto request = helmswardn::DownloadUpdateInfoRequest::create(
      &framework, engine.softwareId, engine.tempStorage, engine.initializer, engine.proxySetting, [seen] {
        std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;
        {
          std::lock_guard<std::mutex> lock(seen->mutex);
          receiver = seen->receiver;
        }
        if (!receiver) return;
        const std::uint32_t percent = receiver->getProgress().getPercent();
        const bool ended = helmswardn::isFinalStatus(receiver->getStatus());
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (seen->progress.back() != percent) seen->progress.push_back(percent);
        seen->ended = seen->ended || ended;
        seen->changed.notify_all();
      });
  if (!request) return json{{"created", false}};
  std::shared_ptr<helmswardn::Request> posted(std::move(request));
  std::shared_ptr<helmswardn::RequestManipulator> manipulator;
  std::shared_ptr<helmswardn::RequestResponseReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->receiver = helmswardn::RequestResponseReceiver::create(posted->getInfo());
  }
  if (!engine.channel->post(posted, manipulator, receiver)) return json{{"posted", false}};
  {
    std::unique_lock<std::mutex> lock(seen->mutex);
    seen->changed.wait_for(lock, std::chrono::minutes(3), [&] { return seen->ended; });
    seen->receiver.reset();  // the record holds the callback, which holds this
  }
  const auto details = receiver->getErrorDetails();
  json line{{"status", receiver->getStatus()},
            {"result_code", n(receiver->getResultCode().text())},
            {"message", n(details.message().id())},
            {"module_number", n(details.sorvoErrorNumber())},
            {"proxy_url", n(engine.proxySetting->getProxyUrl())}};
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    line["progress"] = seen->progress;
  }
  helmswardn::SoftInfoResult pair;
  if (posted->getInfo()->getResult(pair)) {
    engine.lastCheck = pair;
    line["pair"] = {static_cast<bool>(pair.first), static_cast<bool>(pair.second)};
    if (pair.first)
      line["records"] = json::array({{n(pair.first->getSoftwareId()), n(pair.first->getVersion())}});
    if (pair.second) line["ext_bytes"] = pair.second->bytes().size();
  }
  return line;
}

int runEngine(std::ofstream& out, const std::vector<std::string>& arguments) {
  using nlohmann::json;
  std::vector<std::string> cases;
  std::vector<std::string> frameworkArguments;
  bool inFramework = false;
  for (const auto& a : arguments) {
    if (!inFramework && a == "--") {
      inFramework = true;
    } else {
      (inFramework ? frameworkArguments : cases).push_back(a);
    }
  }
  std::unique_ptr<plugin::PluginFrameworkForN> framework;
  try {
    framework = std::make_unique<plugin::PluginFrameworkForN>(
        plugin::PluginFrameworkForN::parseProgramOptions(frameworkArguments));
  } catch (const plugin::MessageError& e) {
    out << json{{"case", "framework"}, {"code", e.getCode()}}.dump() << "\n";
    return 3;
  }
  framework->onTerminate([] {});
  if (!framework->run()) {
    out << json{{"case", "announcement"}, {"result", false}}.dump() << "\n";
    return 4;
  }

  Engine engine;
  engine.tempStorage = std::make_shared<TempStorage>(framework->getPluginName());
  engine.channel = helmswardn::AsyncHandlingRequestChannel::create();
  if (!engine.channel || !engine.channel->start()) {
    out << json{{"case", "channel"}, {"result", false}}.dump() << "\n";
    return 5;
  }
  engine.proxySetting = std::make_shared<helmswardn::ProxySetting>();
  if (!SoftwareId::get(L"dom", engine.softwareId)) {
    out << json{{"case", "software_id"}, {"result", false}}.dump() << "\n";
    return 5;
  }
  engine.initializer = helmswardn::SorvoInitializer::create(framework.get());
  engine.installer = helmswardn::TessabandInstaller::create(framework.get());
  engine.updater =
      helmswardn::TessabandUpdater::create(framework.get(), engine.softwareId, engine.tempStorage,
                                           engine.channel, engine.initializer, engine.proxySetting);
  engine.accessor = helmswardn::TessabandNotifierAccessor::create(framework.get());
  if (!engine.initializer || !engine.installer || !engine.updater || !engine.accessor) return 5;

  for (const auto& text : cases) {
    const tessaband::test::ToolCase parts(text);
    const std::string name = parts.name();
    auto arg = [&](std::size_t i) { return parts.arg(i); };
    json line{{"case", text}, {"pid", platform::system::currentProcessId()}};
    if (name == "check") {
      line.update(runCheck(*framework, engine));
    } else if (name == "credentials") {
      engine.proxySetting->setUserId(w(arg(1)));
      engine.proxySetting->setPassword(w(arg(2)));
      engine.proxySetting->setUserIdGiven(true);
      engine.proxySetting->setPasswordGiven(true);
    } else if (name == "initialize-without-proxy") {
      helmswardn::error::ErrorDetails details = helmswardn::error::ErrorDetails::noError();
      const auto code =
          engine.initializer->initialize(nullptr, helmswardn::result::code::check_update_fail(), details);
      line["result_code"] = n(code.text());
      line["code"] = n(details.code().text());
      line["needed"] = engine.initializer->isInitializationNeeded();
    } else if (name == "run") {
      line["result"] = engine.installer->run(w(arg(1)));
    } else if (name == "silent") {
      line["result"] = engine.installer->runSilently(w(arg(1)));
    } else if (name == "register-twice" || name == "execute-cancel") {
      const std::wstring id = UuidUtl::createUuidString();
      const auto pid = platform::system::currentProcessId();
      std::uint16_t first = 0, second = 0;
      bool a = tumbe::TumbeAPI::sendRegistrationOfExecutingProcessRequest(framework.get(), id, w(arg(1)), L"",
                                                                          pid, first);
      bool b = false;
      if (name == "register-twice") {
        b = tumbe::TumbeAPI::sendRegistrationOfExecutingProcessRequest(framework.get(), id, w(arg(1)), L"",
                                                                       pid, second);
        std::uint16_t dropped = 0;
        tumbe::TumbeAPI::sendUnregistrationOfRequest(framework.get(), id, dropped);
      } else {
        a = a && tumbe::TumbeAPI::sendExecutingRegisteredRequest(framework.get(), id, first);
        b = tumbe::TumbeAPI::sendUnregistrationOfRequest(framework.get(), id, second);
      }
      line["results"] = {a, b};
      line["codes"] = {first, second};
    } else if (name == "extract-info") {
      helmswardn::error::ErrorDetails details = helmswardn::error::ErrorDetails::noError();
      std::wstring path;
      const auto code = engine.updater->extractUpdateInfoJson(engine.lastCheck.second, path, details);
      line["result_code"] = n(code.text());
      line["code"] = n(details.code().text());
      line["path"] = n(path);
      line["wording"] = n(engine.updater->getWordingDirectoryPath(path));
    } else if (name == "download") {
      line.update(runDownload(engine, ""));
    } else if (name == "interrupt-mid" || name == "interrupt-after") {
      line.update(runDownload(engine, name == "interrupt-mid" ? "mid" : "after"));
    } else if (name == "download-blocking") {
      helmswardn::error::ErrorDetails details = helmswardn::error::ErrorDetails::noError();
      const std::wstring expected = engine.updater->setupExePath();
      const auto code = engine.updater->downloadTessabandInstaller(expected, details);
      line["result_code"] = n(code.text());
      line["code"] = n(details.code().text());
      line["expected"] = n(expected);
    } else if (name == "run-downloaded") {
      line["result"] = engine.installer->run(engine.updater->setupExePath());
    } else if (name == "register-auto" || name == "unregister-auto") {
      helmswardn::error::ErrorDetails details = helmswardn::error::ErrorDetails::noError();
      std::wstring version;
      const auto code = name == "register-auto" ? engine.updater->registerAutoUpdateCheck(version, details)
                                                : engine.updater->unregisterAutoUpdateCheck(details);
      line["result_code"] = n(code.text());
      line["code"] = n(details.code().text());
      line["message"] = n(details.message().id());
      line["module_number"] = n(details.sorvoErrorNumber());
      line["version"] = n(version);
    } else if (name == "notify-exist") {
      line["result"] = engine.accessor->notifyExistUpdate();
    } else if (name == "notify-done") {
      line["result"] = engine.accessor->notifyDoneUpdate();
    } else if (name == "notify-driver") {
      line["result"] = engine.accessor->notifyUpdatableDriver(static_cast<std::uint32_t>(std::stoul(arg(1))));
    } else if (name == "proxy-request") {
      std::shared_ptr<pandrelo::ProxyAuthInfo> result;
      line["result"] = engine.accessor->requestProxyAuthInfo(w(arg(1)), nullptr, result);
      line["filled"] = static_cast<bool>(result);
      if (result) {
        line["logon"] = n(result->getLogonUserName());
        line["user_id"] = n(result->getUserId());
        line["need_registration"] = result->isNeedRegistration();
        line["password_matches"] = n(result->getPassword()) == arg(2);
      }
    } else if (name == "linger") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg(1))));
    } else {
      line["result"] = "unknown case";
    }
    out << line.dump() << "\n";
    out.flush();
  }
  engine.channel->stop();
  out.close();
  engine = Engine();
  framework.reset();
  return 0;
}

// The cases of the model mode over the facade.
int runModel(std::ofstream& out, const std::vector<std::string>& arguments) {
  using nlohmann::json;
  std::vector<std::string> cases;
  std::vector<std::string> frameworkArguments;
  bool inFramework = false;
  for (const auto& a : arguments) {
    if (!inFramework && a == "--") {
      inFramework = true;
    } else {
      (inFramework ? frameworkArguments : cases).push_back(a);
    }
  }
  boost::program_options::variables_map options;
  std::unique_ptr<plugin::PluginFrameworkForN> framework;
  try {
    options = plugin::PluginFrameworkForN::parseProgramOptions(frameworkArguments);
    framework = std::make_unique<plugin::PluginFrameworkForN>(options);
  } catch (const plugin::MessageError& e) {
    out << json{{"case", "framework"}, {"code", e.getCode()}}.dump() << "\n";
    return 3;
  }
  framework->onTerminate([] {});
  if (!framework->run()) {
    out << json{{"case", "announcement"}, {"result", false}}.dump() << "\n";
    return 4;
  }
  // The model builder's order.
  const auto fail = [&out](const char* part) {
    out << json{{"case", "model"}, {"missing", part}}.dump() << "\n";
    return 5;
  };
  std::shared_ptr<helmswardn::Repository> repository =
      helmswardn::Repository::create(framework->getPluginName());
  if (!repository) return fail("repository");
  std::shared_ptr<helmswardn::ProgramManager> manager = helmswardn::ProgramManagerFactory::create(
      framework.get(), ModuleUtl::getExecutableDirectory() + L"/", repository, options);
  if (!manager) return fail("program manager");
  auto tempStorage = std::make_shared<TempStorage>(framework->getPluginName());
  std::shared_ptr<helmswardn::AsyncHandlingRequestChannel> channel =
      helmswardn::AsyncHandlingRequestChannel::create();
  if (!channel || !channel->start()) return fail("channel");
  auto proxySetting = std::make_shared<helmswardn::ProxySetting>();
  std::wstring softwareId;
  if (!SoftwareId::get(L"dom", softwareId)) return fail("software id");
  std::shared_ptr<helmswardn::SorvoInitializer> initializer =
      helmswardn::SorvoInitializer::create(framework.get());
  std::shared_ptr<helmswardn::TessabandUpdater> updater = helmswardn::TessabandUpdater::create(
      framework.get(), softwareId, tempStorage, channel, initializer, proxySetting);
  std::shared_ptr<helmswardn::TessabandInstaller> installer =
      helmswardn::TessabandInstaller::create(framework.get());
  std::shared_ptr<helmswardn::TessabandNotifierAccessor> accessor =
      helmswardn::TessabandNotifierAccessor::create(framework.get());
  std::shared_ptr<helmswardn::ServiceManager> serviceManager = helmswardn::ServiceManager::create(
      L"\"" + ModuleUtl::getExecutableDirectory() + L"/mtessman\"", L"", 2, false);
  std::shared_ptr<LangDBManager> wording = LangDBManager::createLangDBManager(nullptr);
  if (!wording) return fail("wording");
  std::shared_ptr<helmswardn::ModelAPI> model = helmswardn::ModelAPI::create(
      framework.get(), manager, serviceManager, updater, installer, accessor, repository, wording);
  if (!model) return fail("model");
  framework.release();  // the model's now
  manager.reset();
  serviceManager.reset();
  updater.reset();
  installer.reset();
  accessor.reset();
  wording.reset();

  for (const auto& text : cases) {
    const tessaband::test::ToolCase parts(text);
    const std::string name = parts.name();
    json line{{"case", text}, {"pid", platform::system::currentProcessId()}};
    if (name == "reserve-autorun") {
      model->reserveAutorun();
    } else if (name == "silent-update") {
      line["result"] = model->updateTessabandSilently();
      line["exist_update"] = repository->readExistUpdate();
    } else if (name == "notify-available") {
      line["result"] = model->notifyUpdateAvailable();
      line["exist_update"] = repository->readExistUpdate();
    } else if (name == "driver-setting") {
      model->setUpdatableDriversNotificationSetting(parts.arg(1) == "1");
      line["setting"] = n(model->getUpdatableDriversNotificationSetting());
    } else if (name == "log-setting") {
      model->setLogTransmissionSetting(parts.arg(1) == "1");
      line["stored"] = repository->existLogTransmissionSetting();
      line["value"] = repository->readLogTransmissionSetting();
    } else if (name == "linger") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(parts.arg(1))));
    } else {
      line["result"] = "unknown case";
    }
    out << line.dump() << "\n";
    out.flush();
  }
  out.close();
  channel->stop();
  channel.reset();
  repository.reset();
  // The last message: the framework's stop notice, sent as the model lets go of it.
  model.reset();
  return 0;
}

// The service's install, update or uninstall step: the framework alone, until the service's stop
// ends the process.
int runLifeCycle(int argc, char** argv) {
  try {
    platform::EventLoop idle;
    plugin::PluginFrameworkForN framework(plugin::PluginFrameworkForN::parseProgramOptions(argc, argv));
    framework.onTerminate([] { plugin::PluginFramework::endProcess(0); });
    if (!framework.run()) return 4;
    return idle.run();  // nothing quits it: the stop ends the process
  } catch (const std::exception&) {
    return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  logging::setProgramName(L"model_driver");
  if (argc >= 2 && argv[1][0] == '-') return runLifeCycle(argc, argv);
  if (argc < 3) return 2;
  const std::string op = argv[1];
  std::ofstream out(argv[2], std::ios::trunc);
  const std::vector<std::string> arguments(argv + 3, argv + argc);
  if (op == "engine") return runEngine(out, arguments);
  if (op == "model") return runModel(out, arguments);

  std::unique_ptr<plugin::PluginFrameworkForN> framework;
  boost::program_options::variables_map options;
  try {
    options = plugin::PluginFrameworkForN::parseProgramOptions(arguments);
    framework = std::make_unique<plugin::PluginFrameworkForN>(options);
  } catch (const plugin::MessageError& e) {
    out << "framework-failed " << e.getCode() << "\n";
    return 3;
  }
  framework->onTerminate([] {});
  if (!framework->run()) {
    out << "announcement-failed\n";
    return 4;
  }

  std::shared_ptr<helmswardn::Repository> repository =
      helmswardn::Repository::create(framework->getPluginName());
  const std::wstring packageRoot = ModuleUtl::getExecutableDirectory() + L"/";
  std::unique_ptr<helmswardn::ProgramManager> manager =
      helmswardn::ProgramManagerFactory::create(framework.get(), packageRoot, repository, options);
  if (!manager) {
    out << "no-manager\n";
    return 5;
  }

  bool result = false;
  if (op == "install") {
    result = manager->install();
  } else if (op == "update") {
    result = !manager->isUpdateRequired() || manager->install();
    out << "update_required=" << (manager->isUpdateRequired() ? 1 : 0) << "\n";
  } else if (op == "uninstall") {
    result = manager->uninstall();
  } else if (op == "stop") {
    result = manager->stop();
  } else if (op == "lists") {
    writeRows(out, "updated", manager->getUpdatedProgramList());
    writeRows(out, "available", manager->getAvailableProgramList());
    result = true;
  }
  out << "result=" << (result ? 1 : 0) << "\n";
  out.close();
  manager.reset();
  framework.reset();
  return 0;
}
