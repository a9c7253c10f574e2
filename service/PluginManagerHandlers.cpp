// The service's own requests, the resources under "/system/".
#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/system.h"
#include "service/MessageRouter.h"
#include "service/PluginManager.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

namespace {

const wchar_t* methodWord(Message::Method method) {
  switch (method) {
    case Message::METHOD_GET:
      return L"GET/";
    case Message::METHOD_POST:
      return L"POST/";
    case Message::METHOD_PUT:
      return L"PUT/";
    case Message::METHOD_DELETE:
      return L"DELETE/";
  }
  return L"/";
}

// The frame of every handler: trace lines, Accept before anything else, one final answer.
template <typename Work>
void serve(const Message& request, ResponseSender& answer, const wchar_t* tag, Work work) {
  TB_LOG_INFO(logging::kTraceIn << L" Receive: " << methodWord(request.method()) << tag);
  Message response = request.createResponse();
  // Accept goes out before the work because the work can take long, for example an install run
  // that waits for readiness.
  answer.sendAccept(response);
  try {
    work(response);
  } catch (const MessageError& e) {
    // A MessageError from the work becomes the final answer, so the work must not throw one after
    // it has answered. Exceptions of other types pass on to the caller.
    answer.sendError(response, e);
  }
  TB_LOG_INFO(logging::kTraceOut << L" Receive: " << methodWord(request.method()) << tag);
}

bool hasString(const Message& m, const wchar_t* key) { return m.getDataType(key) == Message::DATA_STRING; }

}  // namespace

MessageError PluginManager::makeParameterError(const std::wstring& details) {
  return makeServiceError(kErrorParameter, details);
}

void PluginManager::registerRequestHandlers(const std::shared_ptr<MessageDestination>& destination) {
  if (!destination) return;
  // Turns a member function into a handler that holds the bare manager pointer. The manager's
  // destructor therefore shuts the router down before the members go.
  auto bind = [this](void (PluginManager::*fn)(const Message&, ResponseSender&)) {
    return [this, fn](const Message& m, ResponseSender& r) { (this->*fn)(m, r); };
  };
  // A resource can be registered twice, and the method picks the action: POST on kResourcePlugin
  // installs or updates, DELETE on it uninstalls. The process, autorun and launched resources are
  // paired in the same way.
  destination->registerRequestHandler(Message::METHOD_POST, kResourcePlugin,
                                      bind(&PluginManager::handlePluginInstalledOrUpdated));
  destination->registerRequestHandler(Message::METHOD_DELETE, kResourcePlugin,
                                      bind(&PluginManager::handlePluginUninstalled));
  destination->registerRequestHandler(Message::METHOD_POST, kResourceProcess,
                                      bind(&PluginManager::handleStartProcess));
  destination->registerRequestHandler(Message::METHOD_DELETE, kResourceProcess,
                                      bind(&PluginManager::handleStopProcess));
  destination->registerRequestHandler(Message::METHOD_POST, kResourceAutorun,
                                      bind(&PluginManager::handleReserveAutoRun));
  destination->registerRequestHandler(Message::METHOD_DELETE, kResourceAutorun,
                                      bind(&PluginManager::handleCancelAutoRun));
  destination->registerRequestHandler(Message::METHOD_GET, kResourcePluginList,
                                      bind(&PluginManager::handleGetPluginList));
  destination->registerRequestHandler(Message::METHOD_GET, kResourceActiveUserList,
                                      bind(&PluginManager::handleGetActiveUserList));
  destination->registerRequestHandler(Message::METHOD_POST, kResourceProcessLaunched,
                                      bind(&PluginManager::handleProcessLaunched));
  destination->registerRequestHandler(Message::METHOD_DELETE, kResourceProcessLaunched,
                                      bind(&PluginManager::handleProcessTerminated));
}

void PluginManager::handlePluginInstalledOrUpdated(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagPlugin, [&](Message& response) {
    // The update path needs a real boolean true. A flag sent as the string "true" has the wrong
    // type, so the request is taken as an install and must carry the install folder.
    bool update = request.getDataType(kKeyUpdate) == Message::DATA_BOOL && request.getBooleanData(kKeyUpdate);
    if (update) {
      if (!request.validateData(
              {{kKeyPluginName, Message::DATA_STRING}, {kKeyOldVersion, Message::DATA_STRING}})) {
        answer.sendError(response, makeParameterError(
                                       L"Message Parameter : <plugin_name> and <old_version> are required"));
        return;
      }
      // The update step runs unless the reboot member is a boolean false: true gives true, false
      // gives false, and a missing member or one of another type gives true.
      bool run =
          !(request.getDataType(kKeyReboot) == Message::DATA_BOOL && !request.getBooleanData(kKeyReboot));
      updatePlugin(request.getStringData(kKeyPluginName), request.getStringData(kKeyOldVersion), run);
    } else {
      if (!request.validateData(
              {{kKeyPluginName, Message::DATA_STRING}, {kKeyInstallDir, Message::DATA_STRING}})) {
        answer.sendError(response, makeParameterError(
                                       L"Message Parameter : <plugin_name> and <install_dir> are required"));
        return;
      }
      // The false keeps the install step in the run. A name already in the table yields no
      // failure, so repeating an install is answered Complete without running anything again.
      if (auto failure = installPlugin(request.getStringData(kKeyPluginName),
                                       request.getStringData(kKeyInstallDir), false))
        throw *failure;  // a refused install is answered with its error
    }
    answer.sendComplete(response);
  });
}

void PluginManager::handlePluginUninstalled(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagPlugin, [&](Message& response) {
    if (!hasString(request, kKeyPluginName)) {
      answer.sendError(response, makeParameterError(L"Message Parameter : <plugin_name> is required"));
      return;
    }
    const std::wstring name = request.getStringData(kKeyPluginName);
    // A completed uninstall leaves the table: a later install of the name starts from its plugin.json.
    if (auto record = findPlugin(name); record && record->notifyUninstall()) removePlugin(name, record);
    // An unknown name is answered Complete too, as there is nothing left to uninstall.
    answer.sendComplete(response);
  });
}

void PluginManager::handleStartProcess(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagProcess, [&](Message& response) {
    if (!request.validateData({{kKeyProcessId, Message::DATA_INTEGER},
                               {kKeyPluginName, Message::DATA_STRING},
                               {kKeyUser, Message::DATA_STRING}})) {
      answer.sendError(response,
                       makeParameterError(L"Message Parameter : <plugin_name> and <user> are required"));
      return;
    }
    std::wstring user = request.getStringData(kKeyUser);
    // Keeps the low 32 bits, so -1 is read as 4294967295. Zero means that no process is lent, and
    // it skips the ownership check below.
    auto id = static_cast<std::uint32_t>(request.getIntegerData(kKeyProcessId) & 0xffffffffu);
    // Pinned before it is looked at; only root lends another account's process.
    auto lent = std::make_shared<ProcessId>(id);
    const msg_queue::SenderCredentials* sender = MessageSender::handledRequestSender();
    if (id != 0 && !security::mayLendProcess(id, sender ? sender->uid : 0)) {
      TB_LOG_INFO(L"process_id=" << id << L" is not the sending account's; the user's session is used");
      // A refused process does not fail the request: the start goes on with id 0 in its place.
      lent = std::make_shared<ProcessId>(0);
    }
    if (auto record = findPlugin(request.getStringData(kKeyPluginName)))
      record->startProcess(user, kModeStartFromOtherPlugin, lent);
    answer.sendComplete(response);
  });
}

void PluginManager::handleStopProcess(const Message& request, ResponseSender& answer) {
  // The final answer may come from the stop thread after serve() has returned and written its
  // closing trace line, so stopBesideChannel takes its own copies of the response and the sender.
  serve(request, answer, kTagProcess, [&](Message& response) {
    if (!request.validateData({{kKeyPluginName, Message::DATA_STRING}, {kKeyUser, Message::DATA_STRING}})) {
      answer.sendError(response,
                       makeParameterError(L"Message Parameter : <plugin_name> and <user> are required"));
      return;
    }
    // The wait for the plug-in runs beside the channel: other requests go on meanwhile.
    if (auto record = findPlugin(request.getStringData(kKeyPluginName)))
      stopBesideChannel(record, request.getStringData(kKeyUser), response, answer);
    else
      answer.sendComplete(response);
  });
}

void PluginManager::stopBesideChannel(const std::shared_ptr<Plugin>& record, const std::wstring& user,
                                      const Message& response, const ResponseSender& answer) {
  // One stop runs per plug-in and user: plug-in "alpha" and user "user1" share the key
  // "alpha__user1".
  const std::wstring key = record->name() + L"__" + user;
  // Held to the end of the method, so the new thread cannot close its answers before it is listed
  // in both m_stops and m_stopThreads.
  MutexLock lock(m_stopMutex);
  joinStops(false);
  // Makes an empty entry for a new key. The reference stays valid because std::map does not move
  // its elements, and the new stop is stored through it below.
  auto& running = m_stops[key];
  // A second request for the same instance adds its answer to the running stop: two requests, one
  // thread, two Complete answers.
  if (running && !running->closed) {
    running->answers.emplace_back(response, answer);
    return;
  }
  auto stop = std::make_shared<Stop>();
  stop->answers.emplace_back(response, answer);
  running = stop;
  // The captured shared pointers keep the record and the stop alive even if the plug-in leaves the
  // table meanwhile. The manager pointer stays valid because the destructor joins these threads.
  stop->thread = std::thread([this, record, user, stop, key] {
    platform::system::nameCurrentThread("plugin-stop");
    // A failed stop is logged and its waiting requests are still answered Complete. An exception
    // that left the thread function would end the whole service.
    try {
      record->stopProcess(user);
    } catch (const MessageError& e) {
      e.output_log();
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"stop of " << key << L" failed: " << logging::widen(e.what()));
    }
    std::vector<std::pair<Message, ResponseSender>> answers;
    {
      // Closing, taking the answers and leaving m_stops happen in one hold of the lock, so a
      // request either joins before it and is answered below, or comes after it and starts a new
      // stop. The answers are sent without the lock, so a slow send does not block other stops.
      MutexLock l(m_stopMutex);
      stop->closed = true;
      answers.swap(stop->answers);
      auto it = m_stops.find(key);
      if (it != m_stops.end() && it->second == stop) m_stops.erase(it);
    }
    for (auto& [message, sender] : answers) sender.sendComplete(message);
    // Must stay last. joinStops() joins under m_stopMutex once it sees this flag; set before the
    // locked block above, it could make joinStops() wait for a thread that is itself waiting for
    // that lock.
    stop->ended = true;
  });
  // Kept for a later join, because destroying a std::thread that is still joinable ends the
  // process.
  m_stopThreads.push_back(stop);
}

void PluginManager::joinStops(bool all) {
  for (auto it = m_stopThreads.begin(); it != m_stopThreads.end();) {
    // With all false, just the threads past their last use of the lock are joined, so the caller,
    // who holds m_stopMutex, waits only for a thread about to return.
    if (all || (*it)->ended) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = m_stopThreads.erase(it);
    } else {
      ++it;
    }
  }
}

void PluginManager::handleReserveAutoRun(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagAutorun, [&](Message& response) {
    // The name comes from the request's sender address, not from its data, so a plug-in reserves
    // autorun for itself. The cancel below works the same way.
    if (auto record = findPlugin(request.from().plugin())) record->reserveAutoRun();
    answer.sendComplete(response);
  });
}

void PluginManager::handleCancelAutoRun(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagAutorun, [&](Message& response) {
    if (auto record = findPlugin(request.from().plugin())) record->cancelAutoRun();
    answer.sendComplete(response);
  });
}

void PluginManager::handleGetPluginList(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagPluginList, [&](Message& response) {
    {
      // One hold of the lock makes the list a picture of a single moment. version() takes the
      // record's lock inside it, which is the allowed order. The answer maps each plug-in name to
      // its version and is sent after the lock is released.
      MutexLock lock(m_mutex);
      for (const auto& [name, record] : m_plugins) response.setStringData(name, record->version());
    }
    answer.sendComplete(response);
  });
}

void PluginManager::handleGetActiveUserList(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagActiveUserList, [&](Message& response) {
    if (!hasString(request, kKeyPluginName)) {
      answer.sendError(response, makeParameterError(L"Message Parameter : <plugin_name> is required"));
      return;
    }
    std::wstring name = request.getStringData(kKeyPluginName);
    // The file is the requester's: made new by root (never one that exists, never through a
    // link) in the requester's own temporary folder, then handed to the account that sent the
    // request, 0600. That account reads it and, as its owner in that sticky folder, deletes it.
    const msg_queue::SenderCredentials* sender = MessageSender::handledRequestSender();
    const uid_t owner = sender ? static_cast<uid_t>(sender->uid) : 0;
    const gid_t group = sender ? static_cast<gid_t>(sender->gid) : 0;
    const std::wstring folder = request.from().plugin();
    std::wstring path;
    // The name becomes part of a path, so it must pass as a plain name first. Otherwise the path
    // stays empty, no file is made, and the request ends in the error below.
    if (platform::files::isPlainName(StringUtl::toUtf8(folder)))
      path = TempStorage::createTemporaryPath(folder);
    std::error_code ec;
    platform::files::Descriptor fd;
    if (!path.empty()) fd = platform::files::createFile(StringUtl::toUtf8(path), 0600, false, ec);
    TB_LOG_INFO(L"plugin_name=" << name);
    std::string text;
    // One user per line: two users give "user1\nuser2\n", and no users give an empty file, which
    // is still a valid list. The log gets the names masked, the file in full.
    for (const auto& user : getActiveUsers(name)) {
      TB_LOG_INFO(L"active_user=" << logging::toMaskedString(user));
      text += StringUtl::toUtf8(user) + "\n";
    }
    // The order matters: without a file nothing is written, and the file changes owner after the
    // whole text is in it, so the requester's account does not receive a partial list. handTo
    // counts as failed when its result tests true. Owner 0 needs no handover.
    if (!fd.valid() || !platform::files::writeAll(fd.get(), text.data(), text.size()) ||
        (owner != 0 && platform::files::handTo(fd, owner, group))) {
      // Left root's own (0600) when it cannot be handed over; never answered as a list.
      TB_LOG_ERROR(L"the active-user list cannot be written: " << path);
      answer.sendError(response,
                       makeServiceError(kErrorDestination, L"the active-user list cannot be written"));
      return;
    }
    response.setDataStream(kKeyActiveUsers, DataStream(path, false));
    answer.sendComplete(response);
  });
}

void PluginManager::handleProcessLaunched(const Message& request, ResponseSender& answer) {
  // The announcement is just acknowledged; neither the table nor a record changes here.
  serve(request, answer, kTagProcessLaunched, [&](Message& response) { answer.sendComplete(response); });
}

void PluginManager::handleProcessTerminated(const Message& request, ResponseSender& answer) {
  serve(request, answer, kTagProcessLaunched, [&](Message& response) {
    // Plug-in and user both come from the sender's address, so a process reports its own end. A
    // plug-in missing from the table is passed over and still answered Complete.
    notifyProcessStopped(request.from().plugin(), request.from().user());
    answer.sendComplete(response);
  });
}

}  // namespace tessaband::helmswardk
