#pragma once
// The request handlers of the delayed-execution plug-in and its life cycle (the resources, keys and
// error codes, which its clients share, are in client/tumbe_defs.h).
//
// Three POST resources: a registration of a launch (a program to start once a process has ended),
// the execution of a registered launch, and its unregistration. Every request is answered Accept
// at once, then Complete or Error. Handlers run one at a time under the handler mutex.
//
// Who may do what: a launch starts as the user of the process it waits for, so a registration is
// accepted only when that user is the user the message names as its sender, and when the sender's
// own process (the message's "process_id") belongs to that user as well. A registered launch can
// be executed or unregistered only by the same sender (plug-in, user and process id).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ThreadAnnotations.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/ResponseSender.h"
#include "plugins/delayexec/client/tumbe_defs.h"
#include "plugins/delayexec/tumbe.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::platform {
class EventLoop;
}

namespace tessaband::tumbe {

inline constexpr const wchar_t kSingleInstanceMutexName[] = L"Global\\tessaband_plugin_tumbe";

namespace log_tag {
inline constexpr const wchar_t registration[] = L"resource_registration_of_launching_process_request";
inline constexpr const wchar_t execution[] = L"resource_executing_registered_request";
inline constexpr const wchar_t unregistration[] = L"resource_unregistration_of_request";
}  // namespace log_tag

// makeDomain("mtessdly").
const std::wstring& errorDomain();

void throwIfRequestKeyNotExists(bool condition);
void throwIfReserveLaunchingProcessError(bool condition);
[[noreturn]] void throwRequestCheckError(const std::wstring& check);

// What the handlers share: the model, the process control that makes the launches, and the handler
// mutex (timed, so that handlers waiting for it give up once the process is terminating).
struct HandlerContext {
  ModelAPI* model = nullptr;
  std::shared_ptr<ProcessControl> control;
  TimedMutex mutex;
  std::atomic<bool> terminating{false};
};

void handleRegistrationOfLaunchingProcessRequest(HandlerContext& context, const plugin::Message& request,
                                                 plugin::ResponseSender& responder);
void handleExecutingRegisteredRequest(HandlerContext& context, const plugin::Message& request,
                                      plugin::ResponseSender& responder);
void handleUnregistrationOfRequest(HandlerContext& context, const plugin::Message& request,
                                   plugin::ResponseSender& responder);

// The sender of a request as its message names it.
RequestOwner ownerOf(const plugin::Message& request);

// Registers the six logging life-cycle callbacks, the three handlers and the terminate callback.
void registerWithFramework(plugin::PluginFramework& framework, HandlerContext& context);

// Logs, takes the handler mutex for good (a running handler finishes first, no other starts) and
// ends the process with exit code 0.
[[noreturn]] void onTerminate(HandlerContext& context) ACQUIRE(context.mutex);

// The program's loop; its result is the exit code.
int pumpMessages(platform::EventLoop& loop);

// What the program's start consults, as settings of the run.
struct ProgramSettings {
  // The low-disk test of the start; empty: ProcessUtl::isSystemDriveFreeSpaceLow.
  std::function<bool()> isSystemDriveFreeSpaceLow;
};

// The program: options, single instance, disk space, model, framework, loop. -1 for every start
// failure, otherwise the loop's result.
int runProgram(int argc, const char* const argv[], const ProgramSettings& settings = {});

}  // namespace tessaband::tumbe
