/*
 * Carries the router's requests about a destination over to the plug-in manager's records. Each
 * method loads the atomic manager pointer once and works with that copy, so a concurrent detach()
 * cannot turn it null between the test and the use. Once detached, the methods that act do nothing
 * and the flags query gives default flags. A non-zero process id from a message is checked against
 * an account before a record gets it.
 */
#include "service/PluginManagerManipulator.h"

#include "common/Logging.h"
#include "service/MessageDestination.h"
#include "service/MessageRouter.h"
#include "service/PluginManager.h"
#include "service/ServiceDefs.h"
#include "service/ServiceSecurity.h"

namespace tessaband::helmswardk {

using plugin::Message;
using plugin::MessageActor;

void PluginManagerManipulator::registerNewDestination(const MessageActor& actor, const Message& announcement,
                                                      const std::shared_ptr<ProcessId>& announcer) {
  TB_TRACE_IN_MSG(L" dest.user()=" << logging::toMaskedString(actor.user()) << L" dest.plugin()="
                                   << actor.plugin());
  PluginManager* manager = m_plugin_manager.load();
  if (manager != nullptr && announcement.getDataType(kKeyProcessId) == Message::DATA_INTEGER) {
    // Only the low 32 bits are kept, so the check, the log line and the record all see the same
    // number; -1, for example, becomes 4294967295.
    auto id = static_cast<std::uint32_t>(announcement.getIntegerData(kKeyProcessId) & 0xffffffffu);
    if (!security::mayRegisterAs(id, actor.user())) {
      TB_LOG_ERROR(L"process_id=" << id << L" does not belong to " << logging::toMaskedString(actor.user())
                                  << L"; not registered");
    } else {
      // Installing comes before the lookup below, so a plug-in announced for the first time can be
      // found there. Without both strings the install is skipped, but the process is still
      // registered if the plug-in is already known.
      if (announcement.validateData(
              {{kKeyPluginName, Message::DATA_STRING}, {kKeyInstallDir, Message::DATA_STRING}}))
        manager->installPlugin(announcement.getStringData(kKeyPluginName),
                               announcement.getStringData(kKeyInstallDir), true);
      auto processId =
          announcer && id != 0 && announcer->getId() == id ? announcer : std::make_shared<ProcessId>(id);
      // An unknown plug-in is passed over silently here, whereas startNewDestination throws for
      // it.
      if (auto record = manager->findPlugin(actor.plugin()))
        record->registerLaunchedProcess(actor.user(), processId);
    }
  }
  TB_TRACE_OUT();
}

void PluginManagerManipulator::startNewDestination(const MessageActor& actor, const Message& request,
                                                   const msg_queue::SenderCredentials& sender) {
  TB_TRACE_IN_MSG(L" dest.user()=" << logging::toMaskedString(actor.user()) << L" dest.plugin()="
                                   << actor.plugin());
  PluginManager* manager = m_plugin_manager.load();
  // A request without an integer process id returns normally and starts nothing, even when the
  // plug-in is not installed.
  if (manager != nullptr && request.getDataType(kKeyProcessId) == Message::DATA_INTEGER) {
    auto id = static_cast<std::uint32_t>(request.getIntegerData(kKeyProcessId) & 0xffffffffu);
    // Pinned before it is looked at: the start takes the identity of the very process checked.
    auto requesterId = std::make_shared<ProcessId>(id);
    // Id 0 needs no check because it lends no process: PluginProcess::start takes it as the user's
    // session.
    if (id != 0 && !security::mayLendProcess(id, sender.uid)) {
      TB_LOG_INFO(L"process_id=" << id << L" is not the sending account's; the user's session is used");
      // A refused id becomes a ProcessId of 0, not a null pointer, which PluginProcess::start
      // would reject as a failed launch.
      requesterId = std::make_shared<ProcessId>(0);
    }
    if (auto record = manager->findPlugin(actor.plugin())) {
      record->startProcess(actor.user(), kModeStartFromK, requesterId);
    } else {
      // A plug-in that is not installed is never started: the request ends now, not after the
      // delivery window.
      throw makeServiceError(kErrorDestination, actor.plugin() + L" is not installed");
    }
  }
  TB_TRACE_OUT();
}

void PluginManagerManipulator::notifyDestinationRemoved(const MessageActor& actor) {
  TB_TRACE_IN_MSG(L" dest.user()=" << logging::toMaskedString(actor.user()) << L" dest.plugin()="
                                   << actor.plugin());
  // Only the record of an ended process goes: the end point itself is gone already, and a newer
  // one of the same user may be starting.
  if (PluginManager* manager = m_plugin_manager.load())
    if (auto record = manager->findPlugin(actor.plugin())) record->forgetEndedProcess(actor.user());
  TB_TRACE_OUT();
}

// A detached manager and an unknown plug-in give the same result, so the caller cannot tell them
// apart.
PluginFlags PluginManagerManipulator::flagsOf(const std::wstring& pluginName) {
  PluginManager* manager = m_plugin_manager.load();
  if (manager == nullptr) return PluginFlags();
  auto record = manager->findPlugin(pluginName);
  return record ? record->flags() : PluginFlags();
}

}  // namespace tessaband::helmswardk
