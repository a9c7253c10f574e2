#pragma once
// Doubles of the engine's parts for the tests of the model facade, the commands and the screens:
// the program manager, the service manager, the updater, the setup launcher, the notifier accessor
// and the repository (an in-memory registry). Each answers from its script (public fields, set
// before the code under test runs) and writes every call and its destruction into one shared
// journal, "<part>.<operation>[ <argument>]" and "~<part>", in call order. No double logs or
// journals a password. The updater's asynchronous forms hand out scripted requests (ScriptedRequest)
// that the test plays in place of the request thread.
//
//   auto doubles = std::make_shared<EngineDoubles>();
//   doubles->repository->setText(Repository::kAutoUpdateSetting, L"update_settings_manual_update");
//   doubles->updater->installerAnswers = {InstallerAnswer::succeeded()};
//   auto model = doubles->createModel(framework.release());
//
// A further double joins the set as a class over its part with a `JournalPtr` and an entry in
// EngineDoubles; the journal's hook lets a test stop a thread inside any journalled call.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/AsyncRequest.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "installer/helmswardn/model/TessabandNotifierAccessor.h"
#include "installer/helmswardn/model/TessabandUpdater.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"
#include "wording/LangDBManager.h"

namespace tessaband::test {

class EngineJournal {
 public:
  // Called after each entry is written, outside the journal's lock, on the calling thread.
  std::function<void(const std::string& entry)> hook;

  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_entries.push_back(entry);
    }
    if (hook) hook(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  // The entries that begin with one of the prefixes ("updater.", "~", "repository.write"...).
  std::vector<std::string> only(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      for (const auto& p : prefixes)
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          break;
        }
    return out;
  }
  // The entries without the reads of the repository and the other questions that change nothing.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.rfind("repository.read", 0) != 0 && e.rfind("repository.exist", 0) != 0 &&
          e.rfind("programs.isOlderThan", 0) != 0 && e.rfind("programs.isUpdateRequired", 0) != 0 &&
          e.rfind("updater.getSoftwareId", 0) != 0)
        out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& entry) const {
    std::size_t n = 0;
    for (const auto& e : entries()) n += e == entry ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_entries;
};
using JournalPtr = std::shared_ptr<EngineJournal>;

inline std::string narrow(const std::wstring& text) { return StringUtl::toUtf8(text); }

class ProgramManagerDouble : public helmswardn::ProgramManager {
 public:
  // The product version of the run; isOlderThan compares with it as the real manager does.
  ProgramManagerDouble(JournalPtr journal, std::wstring version = L"1.0.0.0")
      : ProgramManager(nullptr, {}, nullptr, std::move(version), false), m_journal(std::move(journal)) {}
  ~ProgramManagerDouble() override { m_journal->add("~programs"); }

  bool updateRequired = false;
  bool installResult = true;
  bool uninstallResult = true;
  bool stopResult = true;
  helmswardn::ProgramInfoList updated;
  helmswardn::ProgramInfoList available;

  bool isUpdateRequired() const override {
    m_journal->add("programs.isUpdateRequired");
    return updateRequired;
  }
  bool install() override { return journalled("programs.install", installResult); }
  bool uninstall() override { return journalled("programs.uninstall", uninstallResult); }
  bool stop() override { return journalled("programs.stop", stopResult); }
  helmswardn::ProgramInfoList getUpdatableProgramList() override {
    m_journal->add("programs.getUpdatableProgramList");
    return {};
  }
  helmswardn::ProgramInfoList getUpdatedProgramList() override {
    m_journal->add("programs.getUpdatedProgramList");
    return updated;
  }
  helmswardn::ProgramInfoList getAvailableProgramList() override {
    m_journal->add("programs.getAvailableProgramList");
    return available;
  }
  // The programs the update information offers (the file is not read).
  helmswardn::ProgramInfoList updatable;
  helmswardn::ProgramInfoList getUpdatableProgramListFromUpdateInfo(const std::wstring& path) override {
    m_journal->add("programs.getUpdatableProgramListFromUpdateInfo " + narrow(path));
    return updatable;
  }
  bool isOlderThan(const std::wstring& version) const override {
    m_journal->add("programs.isOlderThan " + narrow(version));
    return ProgramManager::isOlderThan(version);
  }

 private:
  bool journalled(const std::string& entry, bool answer) {
    m_journal->add(entry);
    return answer;
  }
  JournalPtr m_journal;
};

class ServiceManagerDouble : public helmswardn::ServiceManager {
 public:
  explicit ServiceManagerDouble(JournalPtr journal)
      : ServiceManager(nullptr, L"\"/opt/mtesskrn/mtesskrn\"", L"", 2, false),
        m_journal(std::move(journal)) {}
  ~ServiceManagerDouble() override { m_journal->add("~service"); }

  bool installAndRunResult = true;
  bool installResult = true;
  bool updateResult = true;
  bool uninstallResult = true;
  bool runResult = true;
  bool stopResult = true;
  bool installed = true;
  bool running = true;

  bool installAndRun() override { return journalled("service.installAndRun", installAndRunResult); }
  bool install() override { return journalled("service.install", installResult); }
  bool update() override { return journalled("service.update", updateResult); }
  bool uninstall() override { return journalled("service.uninstall", uninstallResult); }
  bool run() override { return journalled("service.run", runResult); }
  bool stop() override { return journalled("service.stop", stopResult); }
  bool serviceIsInstalled() override { return journalled("service.serviceIsInstalled", installed); }
  bool serviceIsRunning() override { return journalled("service.serviceIsRunning", running); }

 private:
  bool journalled(const std::string& entry, bool answer) {
    m_journal->add(entry);
    return answer;
  }
  JournalPtr m_journal;
};

// One scripted end of an installer download.
struct InstallerAnswer {
  helmswardn::result::Code code = helmswardn::result::code::succes();
  helmswardn::error::ErrorDetails details = helmswardn::error::ErrorDetails::noError();
  bool putSetup = true;  // write the setup program at the asked path first

  static InstallerAnswer succeeded() { return {}; }
  // A success whose setup program is missing.
  static InstallerAnswer withoutSetup() {
    InstallerAnswer a;
    a.putSetup = false;
    return a;
  }
  // An error answer of the download module with its number and the proxy URL (or other text) as
  // the details' text.
  static InstallerAnswer sorvoError(std::uint16_t number, const std::wstring& detailsText) {
    InstallerAnswer a;
    a.code = helmswardn::result::code::download_installer_fail();
    const tessaband::http_client::error::HTTPErrorDetails http(L"proxy\n" + std::to_wstring(number) + L"\n" +
                                                               detailsText + L"\n");
    a.details = helmswardn::error::ErrorDetails::fromSorvoError(number, http);
    a.putSetup = false;
    return a;
  }
  // A failure with a record made from a code (module number 1000), as the unpacking step makes it.
  static InstallerAnswer codeError(const helmswardn::error::Code& code, const std::wstring& detailsText) {
    InstallerAnswer a;
    a.code = helmswardn::result::code::launch_installer_fail();
    a.details = helmswardn::error::ErrorDetails(code, detailsText);
    a.putSetup = false;
    return a;
  }
};

// A request that the test plays by hand over the landed record, manipulator and receiver, in place
// of the request thread: each step is one update of the record, whose change callback runs on the
// thread that makes the step (pause, resume and interrupt come through the manipulator, as the
// screens send them). The result value is of the type the initial value gives.
class ScriptedRequest {
 public:
  template <typename T>
  ScriptedRequest(std::function<void()> callback, const T& initial, const helmswardn::result::Code& failure)
      : m_info(std::make_shared<helmswardn::AsyncRequestInfo>(std::move(callback), initial, failure)) {}

  std::shared_ptr<helmswardn::RequestManipulator> manipulator() const {
    return helmswardn::RequestManipulator::create(m_info);
  }
  std::shared_ptr<helmswardn::RequestResponseReceiver> receiver() const {
    return helmswardn::RequestResponseReceiver::create(m_info);
  }
  const std::shared_ptr<helmswardn::AsyncRequestInfo>& info() const { return m_info; }
  std::uint32_t status() const { return m_info->getStatus(); }

  // New to running.
  bool start() { return m_info->updateAsStarting(L""); }
  // Percent and, during a download, the two megabyte texts; the callback runs only while running.
  bool progress(std::uint32_t percent, const std::wstring& downloaded = L"",
                const std::wstring& total = L"") {
    return m_info->updateProgress(percent, downloaded, total, L"");
  }
  // Running or paused to completed with the value, as the request's own end does it.
  template <typename T>
  bool complete(const T& value) {
    m_info->lockUpdates();
    const bool done = m_info->updateAsCompleted(value, helmswardn::AsyncRequestInfo::ownerToken());
    m_info->unlockUpdates();
    return done;
  }
  // Running or paused to error with the code and the details.
  bool fail(const helmswardn::result::Code& code, const helmswardn::error::ErrorDetails& details) {
    m_info->lockUpdates();
    const bool done = m_info->updateAsError(details, code, helmswardn::AsyncRequestInfo::ownerToken());
    m_info->unlockUpdates();
    return done;
  }

 private:
  std::shared_ptr<helmswardn::AsyncRequestInfo> m_info;
};

class UpdaterDouble : public helmswardn::TessabandUpdater {
 public:
  UpdaterDouble(JournalPtr journal, std::wstring softwareId, std::shared_ptr<helmswardn::ProxySetting> proxy)
      : TessabandUpdater(nullptr, std::move(softwareId), nullptr, nullptr, nullptr, std::move(proxy)),
        m_journal(std::move(journal)) {}
  ~UpdaterDouble() override { m_journal->add("~updater"); }

  // The update check: its pair, its record and its code.
  helmswardn::SoftInfoResult updateInfoPair;
  helmswardn::error::ErrorDetails updateInfoDetails = helmswardn::error::ErrorDetails::noError();
  helmswardn::result::Code updateInfoCode = helmswardn::result::code::succes();
  // The installer downloads in turn; the last one answers every further call.
  std::deque<InstallerAnswer> installerAnswers{InstallerAnswer::succeeded()};
  // The proxy user id and password each installer download found in the shared setting.
  std::vector<std::pair<std::wstring, std::wstring>> credentialsSeen;
  // Runs inside the blocking update check and installer download (a test may hold a thread there).
  std::function<void()> whileDownloading;
  helmswardn::result::Code registerCode = helmswardn::result::code::succes();
  std::wstring registeredVersion = L"2.0.0.0";
  helmswardn::result::Code unregisterCode = helmswardn::result::code::succes();
  // The records of the (un)registration; unset: no error for a success, else an unspecified one.
  std::optional<helmswardn::error::ErrorDetails> registerDetails;
  std::optional<helmswardn::error::ErrorDetails> unregisterDetails;
  // The asynchronous forms post nothing when false; otherwise each makes a scripted request over its
  // change callback, which the test plays.
  bool postsRequests = true;

  // The scripted requests of the asynchronous forms, in posting order.
  std::vector<std::shared_ptr<ScriptedRequest>> requests() const {
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests;
  }
  std::shared_ptr<ScriptedRequest> lastRequest() const {
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    return m_requests.empty() ? nullptr : m_requests.back();
  }

  bool downloadUpdateInfoAsync(std::function<void()> callback,
                               std::shared_ptr<helmswardn::RequestManipulator>& manipulator,
                               std::shared_ptr<helmswardn::RequestResponseReceiver>& receiver) override {
    m_journal->add("updater.downloadUpdateInfoAsync");
    return post(std::make_shared<ScriptedRequest>(std::move(callback), helmswardn::SoftInfoResult(),
                                                  helmswardn::result::code::check_update_fail()),
                manipulator, receiver);
  }
  bool downloadTessabandInstallerAsync(
      std::function<void()> callback, std::shared_ptr<helmswardn::RequestManipulator>& manipulator,
      std::shared_ptr<helmswardn::RequestResponseReceiver>& receiver) override {
    m_journal->add("updater.downloadTessabandInstallerAsync");
    return post(std::make_shared<ScriptedRequest>(std::move(callback), std::wstring(),
                                                  helmswardn::result::code::download_installer_fail()),
                manipulator, receiver);
  }

  helmswardn::result::Code downloadUpdateInfo(helmswardn::SoftInfoResult& pair,
                                              helmswardn::error::ErrorDetails& details) override {
    m_journal->add("updater.downloadUpdateInfo");
    if (whileDownloading) whileDownloading();
    pair = updateInfoPair;
    details = updateInfoDetails;
    return updateInfoCode;
  }
  helmswardn::result::Code downloadTessabandInstaller(const std::wstring& setupExePath,
                                                      helmswardn::error::ErrorDetails& details) override {
    m_journal->add("updater.downloadTessabandInstaller " + narrow(setupExePath));
    if (whileDownloading) whileDownloading();
    const auto proxy = getProxySetting();
    credentialsSeen.emplace_back(proxy ? proxy->getUserId() : L"", proxy ? proxy->getPassword() : L"");
    InstallerAnswer answer =
        installerAnswers.empty() ? InstallerAnswer::succeeded() : installerAnswers.front();
    if (installerAnswers.size() > 1) installerAnswers.pop_front();
    if (answer.putSetup) {
      const std::filesystem::path path(narrow(setupExePath));
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/true\n";
    }
    details = answer.details;
    return answer.code;
  }
  helmswardn::result::Code registerAutoUpdateCheck(std::wstring& version,
                                                   helmswardn::error::ErrorDetails& details) override {
    m_journal->add("updater.registerAutoUpdateCheck");
    version = registeredVersion;
    details = registerDetails            ? *registerDetails
              : registerCode.isSuccess() ? helmswardn::error::ErrorDetails::noError()
                                         : helmswardn::error::ErrorDetails::unspecifiedError();
    return registerCode;
  }
  helmswardn::result::Code unregisterAutoUpdateCheck(helmswardn::error::ErrorDetails& details) override {
    m_journal->add("updater.unregisterAutoUpdateCheck");
    details = unregisterDetails            ? *unregisterDetails
              : unregisterCode.isSuccess() ? helmswardn::error::ErrorDetails::noError()
                                           : helmswardn::error::ErrorDetails::unspecifiedError();
    return unregisterCode;
  }
  // The unpacking of the update information: its code, the path it gives and its record.
  helmswardn::result::Code extractCode = helmswardn::result::code::succes();
  std::wstring extractedPath = L"/nonexistent/ext_info/ubek.json";
  helmswardn::error::ErrorDetails extractDetails = helmswardn::error::ErrorDetails::noError();
  helmswardn::result::Code extractUpdateInfoJson(const std::shared_ptr<sorvo::SoftExtInfo>& /*extInfo*/,
                                                 std::wstring& ubekJsonPath,
                                                 helmswardn::error::ErrorDetails& details) override {
    m_journal->add("updater.extractUpdateInfoJson");
    if (extractCode.isSuccess()) ubekJsonPath = extractedPath;
    details = extractDetails;
    return extractCode;
  }
  std::wstring getWordingDirectoryPath(const std::wstring& ubekJsonPath) override {
    m_journal->add("updater.getWordingDirectoryPath " + narrow(ubekJsonPath));
    return TessabandUpdater::getWordingDirectoryPath(ubekJsonPath);
  }

 private:
  bool post(std::shared_ptr<ScriptedRequest> request,
            std::shared_ptr<helmswardn::RequestManipulator>& manipulator,
            std::shared_ptr<helmswardn::RequestResponseReceiver>& receiver) {
    if (!postsRequests) return false;
    manipulator = request->manipulator();
    receiver = request->receiver();
    std::lock_guard<std::mutex> lock(m_requestsMutex);
    m_requests.push_back(std::move(request));
    return true;
  }

  JournalPtr m_journal;
  mutable std::mutex m_requestsMutex;
  std::vector<std::shared_ptr<ScriptedRequest>> m_requests;
};

class InstallerDouble : public helmswardn::TessabandInstaller {
 public:
  explicit InstallerDouble(JournalPtr journal) : TessabandInstaller(nullptr), m_journal(std::move(journal)) {}
  ~InstallerDouble() override { m_journal->add("~installer"); }

  bool runResult = true;
  bool runSilentlyResult = true;

  bool run(const std::wstring& path) override {
    m_journal->add("installer.run " + narrow(path));
    return runResult;
  }
  bool runSilently(const std::wstring& path) override {
    m_journal->add("installer.runSilently " + narrow(path));
    return runSilentlyResult;
  }

 private:
  JournalPtr m_journal;
};

class NotifierDouble : public helmswardn::TessabandNotifierAccessor {
 public:
  // One credential question as the notifier saw it.
  struct ProxyQuestion {
    std::wstring proxyUrl;
    bool firstTry;            // no last credentials came with it
    std::wstring lastUserId;  // of the last credentials
  };

  explicit NotifierDouble(JournalPtr journal)
      : TessabandNotifierAccessor(nullptr, Limits{}), m_journal(std::move(journal)) {}
  ~NotifierDouble() override { m_journal->add("~notifier"); }

  bool existUpdateResult = true;
  bool doneUpdateResult = true;
  bool updatableDriverResult = true;
  // The answers to the credential questions in turn; a null record (or none left) declines.
  std::deque<std::shared_ptr<pandrelo::ProxyAuthInfo>> proxyAnswers;
  std::vector<ProxyQuestion> proxyQuestions;

  bool notifyExistUpdate() override { return journalled("notifier.notifyExistUpdate", existUpdateResult); }
  bool notifyDoneUpdate() override { return journalled("notifier.notifyDoneUpdate", doneUpdateResult); }
  bool notifyUpdatableDriver(std::uint32_t processId) override {
    return journalled("notifier.notifyUpdatableDriver " + std::to_string(processId), updatableDriverResult);
  }
  bool requestProxyAuthInfo(const std::wstring& proxyUrl,
                            const std::shared_ptr<pandrelo::ProxyAuthInfo>& last,
                            std::shared_ptr<pandrelo::ProxyAuthInfo>& result) override {
    m_journal->add("notifier.requestProxyAuthInfo " + narrow(proxyUrl));
    proxyQuestions.push_back({proxyUrl, !last, last ? last->getUserId() : L""});
    result.reset();
    if (proxyAnswers.empty()) return false;
    result = proxyAnswers.front();
    proxyAnswers.pop_front();
    return result != nullptr;
  }

 private:
  bool journalled(const std::string& entry, bool answer) {
    m_journal->add(entry);
    return answer;
  }
  JournalPtr m_journal;
};

// The repository over an in-memory product key: texts and numbers by value name. An operation
// named in `failing` ("writeExistUpdate", ...) answers false and changes nothing; one named in
// `throwing` throws std::runtime_error after its journal entry.
class RepositoryDouble : public helmswardn::Repository {
 public:
  using R = helmswardn::Repository;
  explicit RepositoryDouble(JournalPtr journal) : Repository(L"mtessman"), m_journal(std::move(journal)) {}
  ~RepositoryDouble() override { m_journal->add("~repository"); }

  std::set<std::string> failing;
  std::set<std::string> throwing;

  // Test access, not journalled.
  void setText(const std::wstring& name, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_numbers.erase(name);
    m_texts[name] = text;
  }
  void setNumber(const std::wstring& name, std::uint32_t number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.erase(name);
    m_numbers[name] = number;
  }
  bool has(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts.count(name) != 0 || m_numbers.count(name) != 0;
  }
  // The stored text, or the number in decimal; "-" when missing.
  std::string value(const std::wstring& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto t = m_texts.find(name); t != m_texts.end()) return narrow(t->second);
    if (auto n = m_numbers.find(name); n != m_numbers.end()) return std::to_string(n->second);
    return "-";
  }

  bool writeProgramList(const std::wstring& text) override {
    return writeText("writeProgramList", R::kProgramList, text);
  }
  std::wstring readProgramList() override { return readText("readProgramList", R::kProgramList); }
  bool writeTessabandVersion(const std::wstring& v) override {
    return writeText("writeTessabandVersion", R::kVersion, v);
  }
  std::wstring readTessabandVersion() override { return readText("readTessabandVersion", R::kVersion); }
  bool writeInstallResult(bool r) override {
    return writeNumber("writeInstallResult", R::kInstallResult, r ? 1 : 0);
  }
  bool writeUpdateResult(bool r) override {
    return writeNumber("writeUpdateResult", R::kUpdateResult, r ? 1 : 0);
  }
  bool writeAutoUpdateSetting(const std::wstring& s) override {
    if (s.empty()) {
      m_journal->add("repository.writeAutoUpdateSetting");
      return false;
    }
    return writeText("writeAutoUpdateSetting", R::kAutoUpdateSetting, s);
  }
  std::wstring readAutoUpdateSetting() override {
    return readText("readAutoUpdateSetting", R::kAutoUpdateSetting);
  }
  bool writeUpdatableDriversNotificationSetting(std::wstring s) override {
    return writeText("writeUpdatableDriversNotificationSetting", R::kUpdatableDriversNotificationSetting, s);
  }
  std::wstring readUpdatableDriversNotificationSetting() override {
    return readText("readUpdatableDriversNotificationSetting", R::kUpdatableDriversNotificationSetting);
  }
  bool existUpdatableDriversNotificationSetting() override {
    return exists("existUpdatableDriversNotificationSetting", R::kUpdatableDriversNotificationSetting);
  }
  bool writeLogTransmissionSetting(bool agreed) override {
    return writeNumber("writeLogTransmissionSetting", R::kLogTransmissionSetting, agreed ? 1 : 0);
  }
  std::uint32_t readLogTransmissionSetting() override {
    return readNumber("readLogTransmissionSetting", R::kLogTransmissionSetting);
  }
  bool existLogTransmissionSetting() override {
    return exists("existLogTransmissionSetting", R::kLogTransmissionSetting);
  }
  bool writeExistUpdate() override { return writeNumber("writeExistUpdate", R::kExistUpdate, 1); }
  bool readExistUpdate() override { return readNumber("readExistUpdate", R::kExistUpdate) == 1; }
  bool deleteExistUpdate() override { return erase("deleteExistUpdate", R::kExistUpdate); }
  bool writeNotLaunchedSinceLastUpdated() override {
    return writeNumber("writeNotLaunchedSinceLastUpdated", R::kNotLaunchedSinceLastUpdated, 1);
  }
  bool readNotLaunchedSinceLastUpdated() override {
    return readNumber("readNotLaunchedSinceLastUpdated", R::kNotLaunchedSinceLastUpdated) == 1;
  }
  bool deleteNotLaunchedSinceLastUpdated() override {
    return erase("deleteNotLaunchedSinceLastUpdated", R::kNotLaunchedSinceLastUpdated);
  }
  bool removeModulesRegistry() override { return clearAll("removeModulesRegistry"); }
  bool removeAllRegistry() override { return clearAll("removeAllRegistry"); }
  bool writeProgramEntry(const std::wstring& p, const std::wstring& v, const std::wstring& t) override {
    return writeText("writeProgramEntry", L"programs/" + p + L"/" + v, t);
  }
  std::wstring readProgramEntry(const std::wstring& p, const std::wstring& v) override {
    return readText("readProgramEntry", L"programs/" + p + L"/" + v);
  }
  bool deleteProgramEntry(const std::wstring& p, const std::wstring& v) override {
    return erase("deleteProgramEntry", L"programs/" + p + L"/" + v);
  }
  bool writeModuleEntry(const std::wstring& m, const std::wstring& v, const std::wstring& t) override {
    return writeText("writeModuleEntry", L"modules/" + m + L"/" + v, t);
  }
  std::wstring readModuleEntry(const std::wstring& m, const std::wstring& v) override {
    return readText("readModuleEntry", L"modules/" + m + L"/" + v);
  }
  bool deleteModuleEntry(const std::wstring& m, const std::wstring& v) override {
    return erase("deleteModuleEntry", L"modules/" + m + L"/" + v);
  }

 private:
  bool fails(const std::string& op) const {
    if (throwing.count(op) != 0) throw std::runtime_error("repository double: " + op);
    return failing.count(op) != 0;
  }
  bool writeText(const std::string& op, const std::wstring& name, const std::wstring& text) {
    m_journal->add("repository." + op + " " + narrow(text));
    if (fails(op)) return false;
    setText(name, text);
    return true;
  }
  bool writeNumber(const std::string& op, const std::wstring& name, std::uint32_t number) {
    m_journal->add("repository." + op + " " + std::to_string(number));
    if (fails(op)) return false;
    setNumber(name, number);
    return true;
  }
  std::wstring readText(const std::string& op, const std::wstring& name) {
    m_journal->add("repository." + op);
    fails(op);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_texts.find(name);
    return it == m_texts.end() ? std::wstring() : it->second;
  }
  std::uint32_t readNumber(const std::string& op, const std::wstring& name) {
    m_journal->add("repository." + op);
    fails(op);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_numbers.find(name);
    return it == m_numbers.end() ? 0 : it->second;
  }
  bool exists(const std::string& op, const std::wstring& name) {
    m_journal->add("repository." + op);
    fails(op);
    return has(name);
  }
  bool erase(const std::string& op, const std::wstring& name) {
    m_journal->add("repository." + op);
    if (fails(op)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.erase(name);
    m_numbers.erase(name);
    return true;
  }
  bool clearAll(const std::string& op) {
    m_journal->add("repository." + op);
    if (fails(op)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.clear();
    m_numbers.clear();
    return true;
  }

  JournalPtr m_journal;
  mutable std::mutex m_mutex;
  std::map<std::wstring, std::wstring> m_texts;
  std::map<std::wstring, std::uint32_t> m_numbers;
};

// The product's software id in the doubles' records.
inline constexpr const wchar_t kDoublesSoftwareId[] = L"TB-SOFT-0001";

// One set of doubles over one journal, and the model over them. The set keeps its own references
// to the doubles; releaseAll() drops them, so that the model's destructor alone releases the parts
// (and the journal shows its order).
struct EngineDoubles {
  JournalPtr journal = std::make_shared<EngineJournal>();
  std::shared_ptr<helmswardn::ProxySetting> proxySetting = std::make_shared<helmswardn::ProxySetting>();
  std::shared_ptr<ProgramManagerDouble> programs = std::make_shared<ProgramManagerDouble>(journal);
  std::shared_ptr<ServiceManagerDouble> service = std::make_shared<ServiceManagerDouble>(journal);
  std::shared_ptr<UpdaterDouble> updater =
      std::make_shared<UpdaterDouble>(journal, kDoublesSoftwareId, proxySetting);
  std::shared_ptr<InstallerDouble> installer = std::make_shared<InstallerDouble>(journal);
  std::shared_ptr<NotifierDouble> notifier = std::make_shared<NotifierDouble>(journal);
  std::shared_ptr<RepositoryDouble> repository = std::make_shared<RepositoryDouble>(journal);
  std::shared_ptr<LangDBManager> wording = std::make_shared<LangDBManager>(0);

  // The model over these doubles and `framework` (taken over when a model is answered).
  std::shared_ptr<helmswardn::ModelAPI> createModel(plugin::PluginFrameworkForN* framework) const {
    return helmswardn::ModelAPI::create(framework, programs, service, updater, installer, notifier,
                                        repository, wording);
  }
  void releaseAll() {
    programs.reset();
    service.reset();
    updater.reset();
    installer.reset();
    notifier.reset();
    repository.reset();
    wording.reset();
    proxySetting.reset();
  }
};

}  // namespace tessaband::test
