#pragma once
// The blocking request of the main program's clients of the log-transmission plug-in and the
// driver-check module: one request, three answer callbacks and a wait on a completion record until
// Complete or Error (or whatever else the caller lets finish the record).
//
// The record is shared by the call, the callbacks and whatever else the caller hands it to (the
// driver-check watch): the callbacks only write into the record, under its mutex, and only the
// returning call copies from it into its caller's variables, so an answer that arrives after the
// call has returned changes nothing the caller reads. Once the record is finished, later answers
// change nothing in it either.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "messaging/Message.h"
#include "messaging/MessageError.h"

namespace tessaband::plugin {
class PluginFramework;
}

namespace tessaband::clients::internal {

struct CompletionRecord {
  std::mutex mutex;
  std::condition_variable changed;
  bool result = false;
  bool finished = false;

  // Ends the request with the result and wakes the waiter; the caller holds `mutex`.
  void finishLocked(bool withResult) {
    result = withResult;
    finished = true;
    changed.notify_all();
  }
};

struct BlockingRequestHooks {
  // Runs inside the accepted callback's trace lines, without the record's mutex.
  std::function<void(const plugin::Message& answer)> accepted;
  // Runs inside the completed callback with the record's mutex held, before the record is
  // finished with true; only while the record is not finished yet.
  std::function<void(const plugin::Message& answer)> completedLocked;
  // Runs inside the error callback with the record's mutex held, before the record is finished
  // with false; only while the record is not finished yet.
  std::function<void(const plugin::MessageError& error)> errorLocked;
};

// Sends the request (POST; `logTag` names it in the trace lines of its callbacks) and waits until
// the record is finished; then its result. False at once, with an "[Error]" line, when the request
// cannot be put into the service's queue; false after `limit`, with an "[Error]" line, when the
// record is still not finished by then (no limit: the wait ends only with the record). Both
// finish the record with false. An exception while the sender is made passes to the caller.
bool runBlockingRequest(plugin::PluginFramework& framework, const plugin::Message& message,
                        const wchar_t* logTag, const std::shared_ptr<CompletionRecord>& record,
                        const BlockingRequestHooks& hooks, std::optional<std::chrono::milliseconds> limit);

}  // namespace tessaband::clients::internal
