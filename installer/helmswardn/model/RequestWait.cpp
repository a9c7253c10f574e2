#include "installer/helmswardn/model/RequestWait.h"

#include <exception>
#include <memory>

#include "common/Logging.h"
#include "installer/helmswardn/clients/blocking_request.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::helmswardn {

AwaitedAnswer awaitRequest(plugin::PluginFramework& framework, const plugin::Message& message,
                           const wchar_t* logTag, std::chrono::milliseconds limit,
                           const std::function<void(const plugin::Message& answer)>& completedLocked) {
  // The callbacks write only into the shared record; what a late answer writes there is never read.
  struct Outcome : clients::internal::BlockingResult {
    std::uint16_t errorCode = 0;
  };
  auto record = std::make_shared<plugin::AwaitedRequest<Outcome>>();
  clients::internal::BlockingRequestHooks<Outcome> hooks;
  if (completedLocked)
    hooks.completed = [completedLocked](const plugin::Message& answer, Outcome&) { completedLocked(answer); };
  hooks.error = [](const plugin::MessageError& error, Outcome& outcome) {
    outcome.errorCode = error.getCode();
  };
  AwaitedAnswer answer;
  try {
    answer.completed =
        clients::internal::runBlockingRequest(framework, message, logTag, record, hooks, limit);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"POST/" << logTag << L" could not be made: " << logging::widen(e.what()));
    return AwaitedAnswer();
  } catch (...) {
    TB_LOG_ERROR(L"POST/" << logTag << L" could not be made");
    return AwaitedAnswer();
  }
  answer.errorCode = record->with([](const Outcome& outcome) { return outcome.errorCode; });
  return answer;
}

}  // namespace tessaband::helmswardn
