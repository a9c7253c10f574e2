#include "service/Plugin.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Logging.h"
#include "common/RegistryUtl.h"
#include "common/StringUtl.h"
#include "common/plugin_json.h"
#include "service/MessageRouter.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"

namespace tessaband::helmswardk {

using plugin::MessageActor;
using plugin::MessageError;

namespace {

constexpr std::uint32_t kRegNone = RegistryUtl::REG_NONE;
constexpr std::uint32_t kRegSz = RegistryUtl::REG_SZ;
constexpr std::uint32_t kRegDword = RegistryUtl::REG_DWORD;

// Each flag of a plug-in: its plugin.json member, its value in the plug-in table (a DWORD, 1 when
// set) and its place in the record. A flag is read, stored and logged from here alone.
struct FlagRow {
  const char* member;
  const wchar_t* value;
  bool PluginFlags::*flag;
};
constexpr FlagRow kFlagRows[] = {
    {"one_instance_per_machine", L"one_instance_per_machine", &PluginFlags::oneInstancePerMachine},
    {"serves_root_only", L"serves_root_only", &PluginFlags::servesRootOnly},
};

[[noreturn]] void jsonError(const std::wstring& details) {
  throw makeServiceError(kErrorPluginJson, details);
}

// A registry write that did not reach the store fails the request (5000), never answered Complete.
void requireStored(bool stored, const std::wstring& pluginName, const wchar_t* what) {
  if (stored) return;
  TB_LOG_ERROR(L"plug-in " << pluginName << L": " << what << L" cannot be written to the registry");
  throw makeServiceError(kErrorPluginJson, std::wstring(what) + L" cannot be written to the registry");
}

std::vector<std::uint8_t> utf16Bytes(const std::wstring& text) {
  std::u16string units = StringUtl::toUtf16(text);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  if (folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
}

// Reads and parses plugin.json; the errors of the first two checks.
nlohmann::json readPluginJson(const std::wstring& folder) {
  nlohmann::json json;
  const PluginJsonRead read = tessaband::readPluginJson(joinPath(folder, L"plugin.json"), json);
  if (read == PluginJsonRead::not_found) jsonError(L"plugin.json is not found");
  if (read == PluginJsonRead::invalid) jsonError(L"plugin.json : invalid format");
  return json;
}

// A string member as UTF-16; a member of another type, or text that is not UTF-8, fails with the
// member's own check.
bool stringMember(const nlohmann::json& json, const char* key, std::wstring& out,
                  const std::wstring& errorText) {
  auto it = json.find(key);
  if (it == json.end()) return false;
  if (!it->is_string()) jsonError(errorText);
  const std::string& utf8 = it->get_ref<const std::string&>();
  out = StringUtl::fromUtf8(utf8);
  if (out.empty() && !utf8.empty()) jsonError(errorText);
  return true;
}

std::vector<std::uint8_t> dwordBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value & 0xff), static_cast<std::uint8_t>((value >> 8) & 0xff),
          static_cast<std::uint8_t>((value >> 16) & 0xff), static_cast<std::uint8_t>(value >> 24)};
}

// A stored yes/no value: a DWORD other than 0. A table written before the value existed, or a value
// of another form, reads as no.
bool storedFlag(RegistryUtl& key, const wchar_t* name) {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
  return key.get(name, type, bytes) && type == kRegDword && bytes.size() == 4 &&
         (bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0;
}

bool storeFlags(RegistryUtl& key, const PluginFlags& flags) {
  for (const FlagRow& row : kFlagRows)
    if (!key.set(row.value, kRegDword, dwordBytes(flags.*row.flag ? 1 : 0), true)) return false;
  return true;
}

// A table written before a value existed reads as a flag not set (an instance per user, one that
// any account may reach) until the plug-in is installed again.
PluginFlags storedFlags(RegistryUtl& key) {
  PluginFlags flags;
  for (const FlagRow& row : kFlagRows) flags.*row.flag = storedFlag(key, row.value);
  return flags;
}

void logFlags(const PluginFlags& flags) {
  for (const FlagRow& row : kFlagRows) TB_LOG_INFO(row.value << L"=" << flags.*row.flag);
}

std::wstring stripTrailingSeparator(std::wstring path) {
  if (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

std::wstring unquote(std::wstring path) {
  std::wstring out;
  for (wchar_t c : path)
    if (c != L'"') out.push_back(c);
  return out;
}

}  // namespace

PluginFlags Plugin::flagsOf(const nlohmann::json& pluginJson, const std::wstring& file) {
  PluginFlags flags;
  for (const FlagRow& row : kFlagRows) {
    auto it = pluginJson.find(row.member);
    if (it == pluginJson.end()) continue;
    if (!it->is_boolean()) {
      TB_LOG_ERROR(L"plugin.json : <" << row.value << L"> is not true or false and is read as absent, file="
                                      << file);
      continue;
    }
    flags.*row.flag = it->get<bool>();
  }
  return flags;
}

std::unique_ptr<Plugin> Plugin::create(const std::wstring& pluginName, const std::wstring& installFolder,
                                       const std::shared_ptr<MessageRouter>& router,
                                       const DestinationReadyCallback& callback, bool fromJson,
                                       ProcessTiming timing, std::optional<MessageError>* failure) {
  if (pluginName.empty() || !router || !callback) return nullptr;
  try {
    std::unique_ptr<Plugin> record(new Plugin(router, pluginName, callback, timing));
    if (fromJson) {
      record->setupFromJson(pluginName, installFolder);
      record->serialize();
    } else {
      record->deserialize();
    }
    return record;
  } catch (const MessageError& e) {
    e.output_log();
    TB_LOG_ERROR(L"plug-in " << pluginName << L": " << e.getDetails());
    if (failure) *failure = e;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"plug-in " << pluginName << L": " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"plug-in " << pluginName << L": unknown error");
  }
  return nullptr;
}

void Plugin::setupFromJson(const std::wstring& pluginName, const std::wstring& installFolder) {
  std::wstring why;
  if (!security::isAllowedInstallFolder(installFolder, why)) {
    TB_LOG_ERROR(L"install_dir refused: " << why);
    jsonError(L"plugin.json is not found");
  }
  nlohmann::json json = readPluginJson(installFolder);

  std::wstring name;
  if (!stringMember(json, "plugin_name", name, L"plugin.json : <plugin_name> is required"))
    jsonError(L"plugin.json : <plugin_name> is required");
  if (name != pluginName) jsonError(L"plugin.json :  invalid <plugin_name>");
  m_plugin_name = pluginName;

  std::wstring executable = pluginName;
  std::wstring notFound = L"plugin.json : " + pluginName + L".exe is not found";
  stringMember(json, "executable_name", executable, notFound);
  std::wstring path = joinPath(installFolder, executable);
  std::error_code ec;
  if (!std::filesystem::exists(StringUtl::toUtf8(path), ec)) jsonError(notFound);
  path = stripTrailingSeparator(path);
  if (!security::isAllowedProgram(path, why)) {
    TB_LOG_ERROR(L"executable refused: " << why);
    jsonError(notFound);
  }
  std::wstring options;
  stringMember(json, "program_options", options, L"plugin.json : invalid format");

  std::wstring version;
  if (!stringMember(json, "version", version, L"plugin.json : <version> is required"))
    jsonError(L"plugin.json : <version> is required");
  const PluginFlags flags = flagsOf(json, joinPath(installFolder, L"plugin.json"));

  MutexLock lock(m_mutex);
  m_executable_path = L"\"" + path + L"\"";
  m_program_options = std::move(options);
  m_version = std::move(version);
  m_flags = flags;
  TB_LOG_INFO(L"m_plugin_name=" << m_plugin_name);
  TB_LOG_INFO(L"m_executable_path=" << m_executable_path);
  TB_LOG_INFO(L"m_program_options=" << m_program_options);
  TB_LOG_INFO(L"m_version=" << m_version);
  logFlags(m_flags);
}

RegistryUtl Plugin::getRegistryKey(const std::wstring& pluginName) {
  return RegistryUtl::createServiceParametersKey().createSubKey(L"plugin").createSubKey(pluginName);
}

void Plugin::serialize() {
  MutexLock lock(m_mutex);
  RegistryUtl key = getRegistryKey(m_plugin_name);
  const bool stored = key.set(L"path", kRegSz, utf16Bytes(m_executable_path), true) &&
                      key.set(L"options", kRegSz, utf16Bytes(m_program_options), true) &&
                      key.set(L"version", kRegSz, utf16Bytes(m_version), true) && storeFlags(key, m_flags);
  if (!stored) {
    // No half-written record stays behind for the next start to read.
    RegistryUtl::createServiceParametersKey().createSubKey(L"plugin").remove(m_plugin_name);
  }
  requireStored(stored, m_plugin_name, L"the plug-in's values");
}

void Plugin::deserialize() {
  MutexLock lock(m_mutex);
  RegistryUtl key = getRegistryKey(m_plugin_name);
  std::wstring path = key.getString(L"path");
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  m_executable_path = path;
  m_program_options = key.getString(L"options");
  m_version = key.getString(L"version");
  m_flags = storedFlags(key);
  TB_LOG_INFO(L"m_executable_path=" << m_executable_path);
  TB_LOG_INFO(L"m_program_options=" << m_program_options);
  TB_LOG_INFO(L"m_version=" << m_version);
  logFlags(m_flags);
}

void Plugin::updateVersion() {
  std::wstring exe = unquote(executablePath());
  std::wstring folder =
      StringUtl::fromUtf8(std::filesystem::path(StringUtl::toUtf8(exe)).parent_path().string());
  nlohmann::json json = readPluginJson(folder);
  std::wstring version;
  if (!stringMember(json, "version", version, L"plugin.json : <version> is required"))
    jsonError(L"plugin.json : <version> is required");
  // The plug-in's own flags follow its plugin.json too, so that an update over a row written before
  // a flag existed stores it.
  const PluginFlags flags = flagsOf(json, joinPath(folder, L"plugin.json"));
  MutexLock lock(m_mutex);
  RegistryUtl key = getRegistryKey(m_plugin_name);
  requireStored(storeFlags(key, flags) && key.set(L"version", kRegSz, utf16Bytes(version), true),
                m_plugin_name, L"the version");
  m_version = version;
  m_flags = flags;
  TB_LOG_INFO(L"m_version=" << m_version);
  logFlags(m_flags);
}

std::wstring Plugin::executablePath() {
  MutexLock lock(m_mutex);
  return m_executable_path;
}

std::wstring Plugin::programOptions() {
  MutexLock lock(m_mutex);
  return m_program_options;
}

std::wstring Plugin::version() {
  MutexLock lock(m_mutex);
  return m_version;
}

PluginFlags Plugin::flags() {
  MutexLock lock(m_mutex);
  return m_flags;
}

void Plugin::notifyInstalled() {
  TB_LOG_INFO(L"pluginName():" << m_plugin_name);
  std::wstring user = security::localSystemUserName();
  std::shared_ptr<PluginProcess> record;
  if (!createProcess(m_plugin_name, user, record)) return;
  record->start(executablePath(), programOptions(), kModeInstall, std::make_shared<ProcessId>());
  runUntilReady(record);
  stopProcess(user);
}

bool Plugin::notifyUninstall() {
  TB_LOG_INFO(L"pluginName():" << m_plugin_name);
  std::wstring system = security::localSystemUserName();
  forEachProcess([&](const std::wstring& user, const std::shared_ptr<PluginProcess>& process) {
    if (user == system) return;
    process->stop();
    removeProcess(user);
  });
  if (hasProcess(system)) return false;
  std::shared_ptr<PluginProcess> record;
  if (!createProcess(m_plugin_name, system, record)) return false;
  record->start(executablePath(), programOptions(), kModeUninstall, std::make_shared<ProcessId>());
  runUntilReady(record);
  record->sendEmptyMessageSync(kResourcePlugin);
  stopProcess(system);
  MutexLock lock(m_mutex);
  RegistryUtl::createServiceParametersKey().createSubKey(L"plugin").remove(m_plugin_name);
  return true;
}

void Plugin::notifyUpdate(const std::wstring& oldVersion, bool runUpdateStep) {
  TB_LOG_INFO(L"pluginName():" << m_plugin_name << L" old_ver:" << oldVersion << L" reboot:"
                               << (runUpdateStep ? 1 : 0));
  updateVersion();
  if (!runUpdateStep) return;
  std::wstring system = security::localSystemUserName();
  std::shared_ptr<PluginProcess> record;
  if (!createProcess(m_plugin_name, system, record)) return;
  std::wstring options = programOptions() + L" -v " + oldVersion;
  record->start(executablePath(), options, kModeUpdate, std::make_shared<ProcessId>());
  runUntilReady(record);
  stopProcess(system);
}

void Plugin::forgetEndedProcess(const std::wstring& user) {
  MutexLock lock(m_mutex);
  auto it = m_processes.find(user);
  if (it == m_processes.end()) return;
  auto id = it->second ? it->second->processId() : nullptr;
  if (id && id->isRunning()) return;
  m_processes.erase(it);
  TB_LOG_INFO(L"user=" << logging::toMaskedString(user) << L" m_plugin_name=" << m_plugin_name << L" ended");
}

void Plugin::startProcess(const std::wstring& user, const std::wstring& mode,
                          const std::shared_ptr<ProcessId>& requester) {
  std::shared_ptr<PluginProcess> record;
  if (!createProcess(m_plugin_name, user, record)) return;
  // A record whose process has ended does not make this start a second instance.
  forgetEndedProcess(user);
  const bool filed = hasProcess(user);
  std::wstring actualMode = filed ? std::wstring(kModeStartLimitedCommunication) : mode;
  // The end point exists (not ready) from the start on, so that a request arriving before the
  // announcement waits for this process instead of starting another.
  if (!filed) {
    m_router->addDestination(MessageDestination::create(record->actor()));
  }
  try {
    record->start(executablePath(), programOptions(), actualMode, requester);
  } catch (...) {
    if (!filed) {
      if (auto d = m_router->findDestination(record->actor());
          d && d->getStatus() != MessageDestination::eReady)
        m_router->removeDestination(record->actor());
    }
    throw;
  }
  // Filed when started: a stop reaches it even before it has announced itself.
  if (!filed) {
    addProcess(user, record);
    // A request waiting for this end point ends as soon as this process ends without announcing.
    if (auto d = m_router->findDestination(record->actor());
        d && d->getStatus() != MessageDestination::eReady)
      d->setStartedProcess(record->processId());
  }
}

void Plugin::stopProcess(const std::wstring& user) {
  if (auto record = findProcess(user)) {
    record->stop();
    removeProcess(user);
  }
}

void Plugin::registerLaunchedProcess(const std::wstring& user, const std::shared_ptr<ProcessId>& processId) {
  if (!processId) return;
  auto record = findProcess(user);
  // The end point is the announcing process's: its receiver replaced any older end point of the
  // name. A record of another process (one started for the end point that has not announced
  // itself, or has ended meanwhile) takes the announcer's pin, and its destination with it.
  if (record && record->processId()) {
    if (const auto replaced = record->processId()->giveWayTo(processId))
      TB_LOG_INFO(L"user=" << logging::toMaskedString(user) << L" m_plugin_name=" << m_plugin_name
                           << L": the announcing process " << processId->getId() << L" takes the place of "
                           << *replaced);
  }
  if (!record) createProcessWithId(m_plugin_name, user, processId, record);
  if (record) {
    record->started();
    addProcess(user, record);
  }
}

void Plugin::notifyProcessStopped(const std::wstring& user) {
  if (auto record = findProcess(user)) {
    record->stopped();
    removeProcess(user);
  }
}

void Plugin::reserveAutoRun() {
  MutexLock lock(m_mutex);
  requireStored(getRegistryKey(m_plugin_name).set(L"autorun", kRegNone, {1}, true), m_plugin_name,
                L"autorun");
}

void Plugin::cancelAutoRun() {
  MutexLock lock(m_mutex);
  requireStored(getRegistryKey(m_plugin_name).set(L"autorun", kRegNone, {0}, true), m_plugin_name,
                L"autorun");
}

void Plugin::startAutoRun(const std::wstring& user) {
  if (hasProcess(user)) return;
  bool reserved = false;
  {
    MutexLock lock(m_mutex);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    reserved = getRegistryKey(m_plugin_name).get(L"autorun", type, bytes) && !bytes.empty() &&
               type == kRegNone && bytes[0] != 0;
  }
  if (reserved) startProcess(user, kModeResume, std::make_shared<ProcessId>());
}

void Plugin::runUntilReady(const std::shared_ptr<PluginProcess>& process) {
  try {
    waitUntilReady(process);
  } catch (...) {
    // A run that never announced is not left running as root: it is ended with the answer.
    process->stop();
    throw;
  }
}

void Plugin::waitUntilReady(const std::shared_ptr<PluginProcess>& process) {
  if (!process) return;
  int n = 0;
  while (!process->isReady()) {
    // A run that has ended will not announce any more.
    if (n >= 45 || !process->processId()->isRunning())
      throw makeServiceError(kErrorNotLaunched, L"Plugin is not launched");
    TB_LOG_INFO(L"waiting... process->isReady()=" << 0 << L" sum_in_second=" << n);
    ++n;
    std::this_thread::sleep_for(process->timing().readyPollInterval);
  }
  TB_LOG_INFO(L"process->isReady()=" << 1);
}

bool Plugin::createProcess(const std::wstring& pluginName, const std::wstring& user,
                           std::shared_ptr<PluginProcess>& out) {
  return createProcessWithId(pluginName, user, std::make_shared<ProcessId>(0), out);
}

bool Plugin::createProcessWithId(const std::wstring& pluginName, const std::wstring& user,
                                 const std::shared_ptr<ProcessId>& processId,
                                 std::shared_ptr<PluginProcess>& out) {
  auto actor = std::make_shared<MessageActor>(pluginName, user);
  out = PluginProcess::create(actor, m_router, m_destination_ready_callback, processId, m_timing);
  return out != nullptr;
}

void Plugin::addProcess(const std::wstring& user, const std::shared_ptr<PluginProcess>& process) {
  MutexLock lock(m_mutex);
  m_processes.emplace(user, process);
  TB_LOG_INFO(L"user=" << logging::toMaskedString(user) << L" m_plugin_name=" << m_plugin_name
                       << L" process->id()=" << (process ? process->processId()->getId() : 0));
}

void Plugin::removeProcess(const std::wstring& user) {
  MutexLock lock(m_mutex);
  m_processes.erase(user);
  TB_LOG_INFO(L"user=" << logging::toMaskedString(user) << L" m_plugin_name=" << m_plugin_name);
}

std::shared_ptr<PluginProcess> Plugin::findProcess(const std::wstring& user) {
  MutexLock lock(m_mutex);
  auto it = m_processes.find(user);
  return it == m_processes.end() ? nullptr : it->second;
}

bool Plugin::hasProcess(const std::wstring& user) { return findProcess(user) != nullptr; }

void Plugin::forEachProcess(
    const std::function<void(const std::wstring&, const std::shared_ptr<PluginProcess>&)>& fn) {
  if (!fn) return;
  // The pass runs over a copy and without the record's lock: a stop waits up to 45 seconds for
  // an answer that the router's threads must be free to deliver.
  std::map<std::wstring, std::shared_ptr<PluginProcess>> copy;
  {
    MutexLock lock(m_mutex);
    copy = m_processes;
  }
  for (const auto& [user, process] : copy) fn(user, process);
}

std::vector<std::wstring> Plugin::getActiveUsers() {
  MutexLock lock(m_mutex);
  std::vector<std::wstring> users;
  // Processes that have announced themselves; one still starting is filed but not active.
  for (const auto& [user, process] : m_processes)
    if (process && process->isReady()) users.push_back(user);
  return users;
}

}  // namespace tessaband::helmswardk
