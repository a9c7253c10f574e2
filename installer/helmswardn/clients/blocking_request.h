#pragma once
// The blocking request of the main program's clients of the log-transmission plug-in and the
// driver-check module: one POST, three answer callbacks and a wait on an awaited-request record
// until Complete or Error (or whatever else the caller lets finish the record).
//
// The record is shared by the call, the callbacks and whatever else the caller hands it to (the
// driver-check watch): the callbacks only write into the record, and only the returning call copies
// from it into its caller's variables, so an answer that arrives after the call has returned
// changes nothing the caller reads. Once the record has ended, later answers change nothing in it
// either.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Logging.h"
#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::clients::internal {

// What every blocking request ends with; a caller's result type may add to it.
struct BlockingResult {
  bool result = false;
};

template <typename Result>
struct BlockingRequestHooks {
  // Runs inside the accepted callback's trace lines, without the record's lock.
  std::function<void(const plugin::Message& answer)> accepted;
  // Runs inside the completed callback under the record's lock, before the record is finished
  // with true; only while the record is open.
  std::function<void(const plugin::Message& answer, Result& result)> completed;
  // Runs inside the error callback under the record's lock, before the record is finished with
  // false; only while the record is open.
  std::function<void(const plugin::MessageError& error, Result& result)> error;
};

// Sends the request (POST; `logTag` names it in the trace lines of its callbacks) and waits until
// the record has ended; then its result. False at once, with an "[Error]" line, when the request
// cannot be put into the service's queue; false after `limit`, with an "[Error]" line, when the
// record is still open by then (no limit: the wait ends only with the record). An exception while
// the sender is made passes to the caller.
template <typename Result>
bool runBlockingRequest(plugin::PluginFramework& framework, const plugin::Message& message,
                        const wchar_t* logTag, const std::shared_ptr<plugin::AwaitedRequest<Result>>& record,
                        const BlockingRequestHooks<Result>& hooks,
                        std::optional<std::chrono::milliseconds> limit) {
  using plugin::Message;
  const std::wstring tag = logTag;
  plugin::RequestSender sender = framework.createRequestSender(message);
  const auto accepted = hooks.accepted;
  const auto completed = hooks.completed;
  const auto error = hooks.error;
  sender.onAccepted([tag, accepted](const Message& answer) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onAccepted");
    try {
      if (accepted) accepted(answer);
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"accepted answer not taken: " << logging::widen(e.what()));
    }
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onAccepted");
  });
  sender.onCompleted([tag, record, completed](const Message& answer) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onCompleted");
    record->finishWith([&](Result& result) {
      try {
        if (completed) completed(answer, result);
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"complete answer not read: " << logging::widen(e.what()));
      }
      result.result = true;
    });
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onCompleted");
  });
  sender.onError([tag, record, error](const Message&, const plugin::MessageError& answer) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onError");
    record->finishWith([&](Result& result) {
      try {
        if (error) error(answer, result);
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"error answer not read: " << logging::widen(e.what()));
      }
      result.result = false;
    });
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onError");
  });

  plugin::AnswerTiming timing;
  timing.limit = limit;
  switch (record->sendAndWait(sender, timing)) {
    case plugin::AwaitEnd::answered:
      return record->with([](Result& result) { return result.result; });
    case plugin::AwaitEnd::notSent:
      TB_LOG_ERROR(L"POST/" << tag << L" could not be sent: no answer will come");
      return false;
    case plugin::AwaitEnd::timedOut:
      TB_LOG_ERROR(L"POST/" << tag << L" got no final answer within " << limit->count() << L" ms");
      return false;  // an answer that comes later changes nothing
  }
  return false;
}

}  // namespace tessaband::clients::internal
