/*
 * Sends one request and holds the calling thread until a shared record is finished, then returns
 * the record's result. The Complete and Error callbacks and the calling thread meet through that
 * record: each changes it under its mutex, and whichever finishes it first settles the result. The
 * caller's hooks run inside the callbacks to take data out of the answers.
 */
#include "installer/helmswardn/clients/blocking_request.h"

#include <string>

#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::clients::internal {

using plugin::Message;
using plugin::MessageError;

bool runBlockingRequest(plugin::PluginFramework& framework, const Message& message, const wchar_t* logTag,
                        const std::shared_ptr<CompletionRecord>& record, const BlockingRequestHooks& hooks,
                        std::optional<std::chrono::milliseconds> limit) {
  const std::wstring tag = logTag;
  std::unique_lock<std::mutex> lock(record->mutex);
  plugin::RequestSender sender = framework.createRequestSender(message);
  // The callbacks capture copies of the hooks, so they do not need the caller's hooks object when
  // an answer arrives.
  const auto accepted = hooks.accepted;
  const auto completedLocked = hooks.completedLocked;
  const auto errorLocked = hooks.errorLocked;
  sender.onAccepted([tag, accepted](const Message& answer) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onAccepted");
    try {
      if (accepted) accepted(answer);
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"accepted answer not taken: " << logging::widen(e.what()));
    }
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onAccepted");
  });
  sender.onCompleted([tag, record, completedLocked](const Message& answer) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onCompleted");
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      // An answer that finds the record finished, for instance by the time limit, skips the hook
      // too. The hook runs with the mutex held, so it must not lock it again.
      if (!record->finished) {
        try {
          if (completedLocked) completedLocked(answer);
        } catch (const std::exception& e) {
          TB_LOG_ERROR(L"complete answer not read: " << logging::widen(e.what()));
        }
        // Reached even when the hook threw a std::exception: Complete still counts as true, and
        // the waiting thread is not left blocked.
        record->finishLocked(true);
      }
    }
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onCompleted");
  });
  sender.onError([tag, record, errorLocked](const Message&, const MessageError& error) {
    TB_TRACE_IN_MSG(L" Send: POST/" << tag << L" @onError");
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      if (!record->finished) {
        try {
          if (errorLocked) errorLocked(error);
        } catch (const std::exception& e) {
          TB_LOG_ERROR(L"error answer not read: " << logging::widen(e.what()));
        }
        record->finishLocked(false);
      }
    }
    TB_TRACE_OUT_MSG(L" Send: POST/" << tag << L" @onError");
  });

  // The record's mutex is held from here to the wait, so no answer is lost in between; the
  // callbacks, which run on the framework's threads, wait for it.
  if (!sender.send()) {
    TB_LOG_ERROR(L"POST/" << tag << L" could not be sent: no answer will come");
    record->finishLocked(false);
    return false;
  }
  if (!limit) {
    record->changed.wait(lock, [&] { return record->finished; });
    return record->result;
  }
  // When the time is up, wait_for tests the predicate once more under the mutex, so an answer that
  // finished the record at the last moment still counts.
  if (!record->changed.wait_for(lock, *limit, [&] { return record->finished; })) {
    TB_LOG_ERROR(L"POST/" << tag << L" got no final answer within " << limit->count() << L" ms");
    record->finishLocked(false);  // an answer that comes later changes nothing
    return false;
  }
  return record->result;
}

}  // namespace tessaband::clients::internal
