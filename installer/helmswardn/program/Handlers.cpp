/*
 * Serves the run's update checks: two handlers answer a messaging request through its responder,
 * and the third takes a posted list and reports failure by throwing. The two request handlers
 * first pass the sender through one account check, which sends the refusal itself. The handlers
 * share the RunState: they get the model through SetupHelper::createModelAPIOnce and mark the run
 * handled only once the outcome is settled. Failures travel as exceptions, which the request
 * handlers turn into error answers.
 */
#include "installer/helmswardn/program/Handlers.h"

#include <exception>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "installer/helmswardn/commands/CommandFactory.h"
#include "installer/helmswardn/model/HelmswardnError.h"
#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "installer/helmswardn/sorvo/HTTPError.h"
#include "messaging/MessageError.h"

namespace tessaband::helmswardn {

// The string is built on the first call and kept, so the returned reference stays valid for
// callers on different threads.
const std::wstring& programErrorDomain() {
  static const std::wstring domain = plugin::MessageError::makeDomain(L"mtessman");
  return domain;
}

namespace {

// The checks talk to this program's modules (and ask its user's notifier for proxy credentials):
// they serve root and this program's own user alone. Anyone else is answered 403 with an error line.
bool servesSender(RunState& state, const plugin::Message& request, plugin::ResponseSender& responder,
                  plugin::Message& answer) {
  const std::wstring sender = request.from().user();
  // The framework may have passed into the model already; its user was kept.
  const std::wstring& own = state.userName;
  // An empty sender is refused first, because it would otherwise equal a userName that is still
  // empty. The program's own name must match exactly; only the comparison with the system account
  // ignores the sender's case.
  if (!sender.empty() &&
      (sender == own || StringUtl::toLower(sender) == SystemInfo().getLocalSystemUserName()))
    return true;
  TB_LOG_ERROR(L"request of " << logging::toMaskedString(sender) << L" refused: " << request.resource()
                              << L" serves root and this program's user only");
  responder.sendError(answer, plugin::MessageError(programErrorDomain(), 403,
                                                   request.resource() + L" is not allowed for this account"));
  // The error answer has gone out by now, so on false the caller must send nothing more, only mark
  // the run handled.
  return false;
}

}  // namespace

namespace setup {

void handleSilentUpdateCheckRequest(RunState& state, const plugin::Message& request,
                                    plugin::ResponseSender& responder) {
  // Declared first so that it is destroyed last: waitForServedRequests keeps counting this call
  // until the answer has been sent.
  RunState::HandlerCall call(state);
  TB_LOG_INFO(L"Trace::In Receive: GET/resource_newer_tessaband_update_check_silent");
  plugin::Message answer = request.createResponse();
  if (!servesSender(state, request, responder, answer)) {
    state.markHandled();
    TB_LOG_INFO(L"Trace::Out Receive: GET/resource_newer_tessaband_update_check_silent");
    return;
  }
  // Accepted before the check runs, so a later failure reaches the sender as an error after the
  // accept.
  responder.sendAccept(answer);
  try {
    state.notify.create();  // the answer is not looked at; a mutex held elsewhere is just opened
    auto model = SetupHelper::createModelAPIOnce(state);
    if (!model) throw plugin::MessageError(programErrorDomain(), 1000, L"");
    // Starts as a failure: if the factory returns no command, the answer still completes, with
    // key_exists_update false and the unspecified error's code.
    error::ErrorDetails details = error::ErrorDetails::unspecifiedError();
    bool exists = false;
    {
      // The inner block destroys the command before the answer is filled in and sent.
      auto command =
          CommandFactory::createCommandByResoucePath(model, CommandFactory::kSilentUpdateCheckResource);
      if (command) exists = command->execute(details);
    }
    answer.setBooleanData(L"key_exists_update", exists);
    answer.setIntegerData(L"key_error", error::ErrorDetails::toAPIError(details.code()));
    answer.setIntegerData(L"key_sorvo_error", details.getSorvoErrorCode());
    answer.setStringData(L"key_sorvo_error_details", details.details());
    responder.sendComplete(answer);
  } catch (const plugin::MessageError& e) {
    e.output_log();
    responder.sendError(answer, e);
  } catch (...) {
    responder.sendError(answer, plugin::MessageError(programErrorDomain(), 1000, L"unspecified_error"));
  }
  state.markHandled();
  TB_LOG_INFO(L"Trace::Out Receive: GET/resource_newer_tessaband_update_check_silent");
}

void handleNotifyDriverUpdateCheckRequest(RunState& state, const plugin::Message& request,
                                          plugin::ResponseSender& responder) {
  RunState::HandlerCall call(state);
  TB_LOG_INFO(L"Trace::In Receive: POST/resource_driver_auto_updatecheck");
  plugin::Message answer = request.createResponse();
  if (!servesSender(state, request, responder, answer)) {
    state.markHandled();
    TB_LOG_INFO(L"Trace::Out Receive: POST/resource_notify_driver_updatecheck");
    return;
  }
  // The order matters: a run not launched for a request never tries to take the mutex. If create()
  // returns false, because the mutex exists already, the request is accepted and completed without
  // a check.
  if (!SetupHelper::isLaunchedForRequest(state.options) || !state.notify.create()) {
    responder.sendAccept(answer);
    responder.sendComplete(answer);
  } else {
    // The notify mutex is this process's now, until it ends.
    try {
      auto model = SetupHelper::createModelAPIOnce(state);
      if (!model) http_client::throwBadRequestError();
      // An update already on record skips the driver check. The accept waits for this result, so a
      // failure is answered with an error alone.
      if (!model->m_repository->readExistUpdate() && !SetupHelper::runUpdatableDriverCheckCommand(model))
        http_client::throwBadRequestError();
      responder.sendAccept(answer);
      responder.sendComplete(answer);
    } catch (const plugin::MessageError& e) {
      e.output_log();
      responder.sendError(answer, e);
    } catch (...) {
      responder.sendError(answer, plugin::MessageError(programErrorDomain(), 1000, L"unspecified_error"));
    }
  }
  state.markHandled();
  TB_LOG_INFO(L"Trace::Out Receive: POST/resource_notify_driver_updatecheck");
}

}  // namespace setup

void auto_update_check_handler(RunState& state, const std::vector<std::shared_ptr<sorvo::SoftInfo>>& list) {
  RunState::HandlerCall call(state);
  TB_LOG_INFO(L"auto_update_check_handler is called");
  try {
    auto model = SetupHelper::createModelAPIOnce(state);
    if (!model) http_client::throwBadRequestError();
    if (!SetupHelper::runHandleAutoUpdateCheckCommand(model, list)) http_client::throwBadRequestError();
  } catch (const plugin::MessageError& e) {
    e.output_log();
    // Marked before the rethrow, since the line at the end of the function is not reached on this
    // path.
    state.markHandled();
    throw;
  } catch (...) {
    // Reported as a failure, not as success: the module gets an Error answer.
    const plugin::MessageError error(programErrorDomain(), 400, L"");
    error.output_log();
    state.markHandled();
    throw error;
  }
  state.markHandled();
  TB_LOG_INFO(L"auto_update_check_handler is finished");
}

}  // namespace tessaband::helmswardn
