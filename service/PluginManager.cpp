/*
 * Loads the plug-in records from the registry into one table and runs installs, updates, autorun
 * and process stops over it. The manager is built in a fixed order: manipulator, router, handler
 * callback, table, and the router's start last, so that requests meet a filled table. Lookups here
 * hand out shared pointers and release the table's lock before a record is called, so a long
 * plug-in run does not hold up other lookups. The destructor first waits for the stop threads,
 * which still answer through the router, then shuts the router down and clears the table.
 */
#include "service/PluginManager.h"

#include "common/Logging.h"
#include "common/RegistryUtl.h"
#include "common/SystemInfo.h"
#include "service/MessageRouter.h"
#include "service/PluginManagerManipulator.h"
#include "service/ServiceDefs.h"
#include "service/stop_step.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageError;

std::unique_ptr<PluginManager> PluginManager::create() {
  try {
    // The constructor is private, so std::make_unique cannot reach it and the object is made with
    // new.
    std::unique_ptr<PluginManager> manager(new PluginManager());
    if (!manager->initialize()) return nullptr;
    return manager;
  } catch (const MessageError& e) {
    e.output_log();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the plug-in manager cannot be made: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"the plug-in manager cannot be made");
  }
  return nullptr;
}

bool PluginManager::initialize() {
  m_manipulator = std::make_shared<PluginManagerManipulator>(this);
  m_router = MessageRouter::create(m_manipulator);
  // Captures the bare manager pointer, so the manager has to outlive the destinations that call
  // it.
  m_destinationReadyCallback = [this](const std::shared_ptr<MessageDestination>& destination) {
    registerRequestHandlers(destination);
  };
  // A failed router makes create() drop the half-built manager, and its destructor runs; that is
  // why the destructor tests the router before using it.
  if (!m_router) return false;
  auto table = loadPluginsFromRegistry(m_router, m_destinationReadyCallback);
  {
    MutexLock lock(m_mutex);
    m_plugins = std::move(table);
  }
  m_router->start();
  return true;
}

PluginManager::~PluginManager() {
  // The stops in progress end within their bound (their answers need the router).
  {
    std::vector<std::shared_ptr<Stop>> stops;
    {
      MutexLock lock(m_stopMutex);
      // Taken out under the lock but joined without it: a stop thread locks m_stopMutex itself to
      // close its answers, so joining it with the lock held would wait forever.
      stops.swap(m_stopThreads);
    }
    stop_step::enter(L"the plug-ins' stop threads (\"plugin-stop\")");
    for (auto& stop : stops)
      if (stop->thread.joinable()) stop->thread.join();
  }
  // No router thread may reach this manager once its table is going: stop them first.
  if (m_router) m_router->shutdown();
  if (m_manipulator) m_manipulator->detach();
  stop_step::enter(L"the plug-in table and the router's end (its receiving threads, \"queue-receive\")");
  MutexLock lock(m_mutex);
  m_plugins.clear();
}

std::map<std::wstring, std::shared_ptr<Plugin>> PluginManager::loadPluginsFromRegistry(
    const std::shared_ptr<MessageRouter>& router, const DestinationReadyCallback& callback) {
  std::map<std::wstring, std::shared_ptr<Plugin>> table;
  std::vector<std::wstring> names;
  try {
    names = RegistryUtl::createServiceParametersKey().createSubKey(L"plugin").enumerateSubKeys();
  } catch (...) {
    // A registry that cannot be read gives an empty table, not a failed start.
    return table;
  }
  for (const auto& name : names) {
    try {
      std::shared_ptr<Plugin> record =
          Plugin::create(name, L"", router, callback, false, ProcessTiming::ofMachine());
      if (record) table.emplace(name, record);
    } catch (...) {
    }
  }
  return table;
}

std::shared_ptr<Plugin> PluginManager::findPlugin(const std::wstring& name) {
  MutexLock lock(m_mutex);
  auto it = m_plugins.find(name);
  return it == m_plugins.end() ? nullptr : it->second;
}

void PluginManager::addPlugin(const std::wstring& name, const std::shared_ptr<Plugin>& plugin) {
  if (!plugin) return;
  MutexLock lock(m_mutex);
  // emplace keeps an existing entry, so a second record for the same name is dropped.
  m_plugins.emplace(name, plugin);
}

void PluginManager::removePlugin(const std::wstring& name, const std::shared_ptr<Plugin>& plugin) {
  MutexLock lock(m_mutex);
  auto it = m_plugins.find(name);
  // Two uninstalls can hold the same record. If the first removes it and a new install adds
  // another under that name, the second must leave the new one alone, hence the pointer
  // comparison.
  if (it != m_plugins.end() && it->second == plugin) m_plugins.erase(it);
}

std::map<std::wstring, std::shared_ptr<Plugin>> PluginManager::plugins() {
  MutexLock lock(m_mutex);
  return m_plugins;
}

std::vector<std::wstring> PluginManager::getActiveUsers(const std::wstring& name) {
  auto record = findPlugin(name);
  return record ? record->getActiveUsers() : std::vector<std::wstring>{};
}

std::optional<plugin::MessageError> PluginManager::installPlugin(const std::wstring& name,
                                                                 const std::wstring& folder,
                                                                 bool skipInstallStep) {
  if (findPlugin(name)) return std::nullopt;
  std::optional<plugin::MessageError> failure;
  std::shared_ptr<Plugin> record = Plugin::create(name, folder, m_router, m_destinationReadyCallback, true,
                                                  ProcessTiming::ofMachine(), &failure);
  // A null record with no failure set still has to be refused, so a general plugin.json error
  // stands in.
  if (!record) return failure ? failure : makeServiceError(kErrorPluginJson, L"plugin.json is not found");
  addPlugin(name, record);
  if (!skipInstallStep) record->notifyInstalled();
  return std::nullopt;
}

void PluginManager::updatePlugin(const std::wstring& name, const std::wstring& oldVersion,
                                 bool runUpdateStep) {
  if (auto record = findPlugin(name)) record->notifyUpdate(oldVersion, runUpdateStep);
}

void PluginManager::notifyProcessStopped(const std::wstring& name, const std::wstring& user) {
  if (auto record = findPlugin(name)) record->notifyProcessStopped(user);
}

void PluginManager::startAutoRunPlugins(const std::wstring& user) {
  if (!UserInfoUtl::isAdmin(user)) return;
  for (const auto& [name, record] : plugins()) {
    // Records of ended processes are cleared before the start below. The callback calls
    // removeProcess, which needs the record's lock, so forEachProcess must not hold that lock
    // while it runs the callback.
    record->forEachProcess(
        [&record = record](const std::wstring& u, const std::shared_ptr<PluginProcess>& process) {
          if (!process->isRunning()) {
            process->stopped();
            record->removeProcess(u);
          }
        });
    // One plug-in that cannot be started keeps none of the others from starting.
    try {
      record->startAutoRun(user);
    } catch (const MessageError& e) {
      e.output_log();
      TB_LOG_ERROR(L"autorun of " << name << L" failed: " << e.getDetails());
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"autorun of " << name << L" failed: " << logging::widen(e.what()));
    }
  }
}

void PluginManager::stopAllPluginProcesses() {
  for (const auto& [name, record] : plugins()) {
    record->forEachProcess(
        [&record = record](const std::wstring& user, const std::shared_ptr<PluginProcess>& process) {
          process->stop();
          record->removeProcess(user);
        });
  }
}

}  // namespace tessaband::helmswardk
