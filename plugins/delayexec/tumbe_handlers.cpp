/*
 * Serves the client requests about delayed launches: registering one, handing it to the worker and
 * dropping it. Each handler runs its body inside serve, which holds the context's mutex, so
 * handlers sharing a context run one at a time, and which turns what the body throws into an error
 * answer. Bodies therefore report failure by throwing. Registration binds the launch to its
 * sender; execution and unregistration rebuild that owner from their own message, and the model
 * compares the two.
 */
#include "plugins/delayexec/tumbe_handlers.h"

#include <chrono>
#include <exception>
#include <string>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/accounts.h"
#include "pluginframework/PluginFrameworkDefs.h"

namespace tessaband::tumbe {

using plugin::Message;
using plugin::MessageError;
using plugin::ResponseSender;

const std::wstring& errorDomain() {
  static const std::wstring domain = MessageError::makeDomain(kPluginName);
  return domain;
}

// The condition names the failure: true throws, false lets the handler go on.
void throwIfRequestKeyNotExists(bool condition) {
  if (condition) {
    throw MessageError(errorDomain(), error::request_key_not_exists, error::request_key_not_exists_text);
  }
}

void throwIfReserveLaunchingProcessError(bool condition) {
  if (condition) {
    throw MessageError(errorDomain(), error::reserve_launching_process,
                       error::reserve_launching_process_text);
  }
}

void throwRequestCheckError(const std::wstring& check) {
  throw MessageError(errorDomain(), error::request_check, check);
}

// All three parts count when owners are compared, so a second process of the same user cannot run
// or drop the launch. A message without an integer process id keeps 0 and matches only a
// registration that had 0 too.
RequestOwner ownerOf(const Message& request) {
  RequestOwner owner;
  const auto from = request.from();
  owner.pluginName = from.plugin();
  owner.userName = from.user();
  if (request.getDataType(plugin::system_data_key::process_id) == Message::DATA_INTEGER) {
    owner.processId = request.getIntegerData(plugin::system_data_key::process_id);
  }
  return owner;
}

namespace {

// Takes the handler mutex in slices, so that a handler gives up once the process is terminating
// (the terminate callback holds the mutex until the process ends); true when taken.
bool takeHandlerMutex(HandlerContext& context) TRY_ACQUIRE(true, context.mutex) {
  // The flag is read again after each wait of up to 50 ms, so a waiting handler gives up soon
  // after termination begins; once it is set, even a free mutex is not taken.
  while (!context.terminating) {
    if (context.mutex.tryLockFor(std::chrono::milliseconds(50))) return true;
  }
  return false;
}

bool sameUser(const std::wstring& a, const std::wstring& b) {
  // Ordinary names must match exactly: "usera" and "UserA" are two users.
  if (a == b) return true;
  // The LocalSystem account's name stands lower-cased in actors; compare it without case.
  const std::wstring system = StringUtl::toLower(StringUtl::fromUtf8(platform::accounts::localSystemName()));
  return StringUtl::toLower(a) == system && StringUtl::toLower(b) == system;
}

// A launch starts as the user of the awaited process: only that user may ask for it. The message's
// sender names its user and its process; both must agree with the awaited process's user.
bool isSenderEntitled(HandlerContext& context, const RequestOwner& owner, const UserToken& awaited) {
  const std::wstring awaitedUser = awaited.userName();
  // An empty sender name is refused first, as it would otherwise equal an empty name from the
  // token.
  if (owner.userName.empty() || !sameUser(owner.userName, awaitedUser)) {
    TB_LOG_ERROR(L"the awaited process belongs to " << logging::toMaskedString(awaitedUser)
                                                    << L", not to the sender "
                                                    << logging::toMaskedString(owner.userName));
    return false;
  }
  if (owner.processId != 0) {
    // The range is checked before the cast to 32 bits, which would turn 4294967301 into 5 and look
    // up an unrelated process.
    if (owner.processId < 0 || owner.processId > INT32_MAX) {
      TB_LOG_ERROR(L"the sender's process id is invalid: " << owner.processId);
      return false;
    }
    // A sender that has already ended yields no token and is refused too.
    auto sender = context.control->openProcessToken(static_cast<std::uint32_t>(owner.processId));
    if (!sender || !sameUser(sender->userName(), owner.userName)) {
      TB_LOG_ERROR(L"the sender's process " << owner.processId << L" does not belong to "
                                            << logging::toMaskedString(owner.userName));
      return false;
    }
  }
  return true;
}

void answerError(const Message& request, ResponseSender& responder, const MessageError& e) {
  TB_LOG_ERROR(L"code:" << e.getCode() << L" details:" << e.getDetails());
  Message answer = request.createResponse();
  responder.sendError(answer, e);
}

// The frame that every handler shares: trace lines, the handler mutex, Accept, then the body's
// Complete or the Error of what it threw.
template <typename Body>
void serve(HandlerContext& context, const wchar_t* tag, const Message& request, ResponseSender& responder,
           Body body) {
  TB_TRACE_IN_MSG(L" Receive: " << L"POST/" << tag);
  // A handler that gives up here sends nothing, not even Accept.
  if (!takeHandlerMutex(context)) {
    TB_LOG_INFO(L"terminating; request not served");
    return;
  }
  // The mutex is locked already; adopt_lock makes the guard only release it, on every way out of
  // the function.
  TimedMutexLock lock(context.mutex, std::adopt_lock);
  try {
    Message accept = request.createResponse();
    responder.sendAccept(accept);
    // A throw in the body skips Complete, so a refused request gets Accept and then Error.
    body();
    Message complete = request.createResponse();
    responder.sendComplete(complete);
  } catch (const MessageError& e) {
    // Building or sending the answer can throw as well, and from inside a catch block that would
    // leave serve, so it is caught on its own.
    try {
      answerError(request, responder, e);
    } catch (...) {
      TB_LOG_ERROR(L"the error answer could not be sent");
    }
  } catch (...) {
    try {
      answerError(request, responder,
                  MessageError(errorDomain(), error::unspecified, error::unspecified_text));
    } catch (...) {
      TB_LOG_ERROR(L"the error answer could not be sent");
    }
  }
  TB_TRACE_OUT_MSG(L" Receive: " << L"POST/" << tag);
}

std::wstring readRequestId(const Message& request) {
  throwIfRequestKeyNotExists(request.getDataType(key::request_id) == Message::DATA_NONE);
  std::wstring id = request.getStringData(key::request_id);
  TB_LOG_INFO(L"key_request_id=" << id);
  if (id.empty()) throwRequestCheckError(error::request_id_empty);
  return id;
}

}  // namespace

void handleRegistrationOfLaunchingProcessRequest(HandlerContext& context, const Message& request,
                                                 ResponseSender& responder) {
  serve(context, log_tag::registration, request, responder, [&] {
    throwIfRequestKeyNotExists(request.getDataType(key::request_id) == Message::DATA_NONE);
    throwIfRequestKeyNotExists(request.getDataType(key::executable_file_path) == Message::DATA_NONE);
    throwIfRequestKeyNotExists(request.getDataType(key::processid) == Message::DATA_NONE);
    // Wrong kinds and a missing "key_arguments" raise data errors: the catch-all answer.
    const std::wstring id = request.getStringData(key::request_id);
    const std::wstring path = request.getStringData(key::executable_file_path);
    const std::wstring arguments = request.getStringData(key::arguments);
    const std::int64_t processId = request.getIntegerData(key::processid);
    TB_LOG_INFO(L"key_request_id=" << id);
    TB_LOG_INFO(L"key_executable_file_path=" << path);
    TB_LOG_INFO(L"key_arguments=" << arguments);
    TB_LOG_INFO(L"key_processid=" << processId);
    if (id.empty()) throwRequestCheckError(error::request_id_empty);
    if (path.empty()) throwRequestCheckError(error::executable_file_path_empty);
    // Only the low 32 bits count, and zero is tested after the cut: 4294967296 becomes 0 and is
    // refused.
    const auto awaited = static_cast<std::uint32_t>(static_cast<std::uint64_t>(processId) & 0xffffffffu);
    if (awaited == 0) throwRequestCheckError(error::processid_zero);

    const RequestOwner owner = ownerOf(request);
    // An awaited process that has ended already leaves the identity to the sender's own process
    // (the entitlement below checks that it is the sender's user's).
    const std::uint32_t sender =
        owner.processId > 0 && owner.processId <= INT32_MAX ? static_cast<std::uint32_t>(owner.processId) : 0;
    // Kept under its concrete type, as RequestIF has no token() for the entitlement check.
    std::shared_ptr<DelayProcessExecutionRequest> launch =
        DelayProcessExecutionRequest::create(path, arguments, awaited, context.control, sender);
    const bool entitled = launch && isSenderEntitled(context, owner, launch->token());
    // Registration is tried only for an entitled sender. A launch that could not be made, a
    // foreign user, a full quota and a duplicate id all give the client this same error.
    throwIfReserveLaunchingProcessError(!entitled || !context.model->registerRequest(id, launch, owner));
  });
}

void handleExecutingRegisteredRequest(HandlerContext& context, const Message& request,
                                      ResponseSender& responder) {
  serve(context, log_tag::execution, request, responder, [&] {
    const std::wstring id = readRequestId(request);
    // The Complete that follows tells the client that the launch is queued, not that the program
    // has started.
    throwIfReserveLaunchingProcessError(!context.model->executeRegisteredRequest(id, ownerOf(request)));
  });
}

void handleUnregistrationOfRequest(HandlerContext& context, const Message& request,
                                   ResponseSender& responder) {
  serve(context, log_tag::unregistration, request, responder, [&] {
    const std::wstring id = readRequestId(request);
    // Once a launch has gone to the worker it is no longer in the pool, so this fails with the
    // same error as an unknown id.
    throwIfReserveLaunchingProcessError(!context.model->unregisterRequest(id, ownerOf(request)));
  });
}

}  // namespace tessaband::tumbe
