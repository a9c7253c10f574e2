#include "plugins/logtransmission/awaited_request.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/Logging.h"
#include "messaging/MessageError.h"
#include "messaging/RequestSender.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::lidra {

using plugin::Message;
using plugin::MessageError;

namespace {

// The waiting state of one request, shared with the callbacks (which may outlive the call).
struct Awaited {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool result = false;
  std::chrono::steady_clock::time_point lastAnswer = std::chrono::steady_clock::now();
};

}  // namespace

bool sendAndAwaitFinalAnswer(plugin::PluginFramework& framework, const Message& request,
                             const std::wstring& logTag, std::chrono::milliseconds silenceLimit) {
  const std::wstring line = L" Send: " + Message::methodToString(request.method()) + L"/" + logTag + L" @";
  auto state = std::make_shared<Awaited>();
  auto heard = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lastAnswer = std::chrono::steady_clock::now();
    state->changed.notify_all();
  };
  auto finish = [state](bool result) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->finished) return;
    state->finished = true;
    state->result = result;
    state->changed.notify_all();
  };

  plugin::RequestSender sender = framework.createRequestSender(request);
  sender.onAccepted([line, heard](const Message&) {
    TB_TRACE_IN_MSG(line << L"onAccepted");
    heard();
    TB_TRACE_OUT_MSG(line << L"onAccepted");
  });
  sender.onProgress([heard](const Message&, std::uint8_t) { heard(); });
  sender.onCompleted([line, finish](const Message&) {
    TB_TRACE_IN_MSG(line << L"onCompleted");
    finish(true);
    TB_TRACE_OUT_MSG(line << L"onCompleted");
  });
  sender.onError([line, finish](const Message&, const MessageError&) {
    TB_TRACE_IN_MSG(line << L"onError");
    finish(false);
    TB_TRACE_OUT_MSG(line << L"onError");
  });

  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lastAnswer = std::chrono::steady_clock::now();
  }
  if (!sender.send()) {
    TB_LOG_ERROR(Message::methodToString(request.method())
                 << L"/" << logTag << L" could not be sent: no answer will come");
    return false;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->finished) {
    const auto deadline = state->lastAnswer + silenceLimit;
    if (std::chrono::steady_clock::now() >= deadline) break;
    state->changed.wait_until(lock, deadline);
  }
  if (!state->finished) {
    state->finished = true;  // a late answer changes nothing
    TB_LOG_ERROR(Message::methodToString(request.method())
                 << L"/" << logTag << L" got no answer for " << silenceLimit.count() << L" ms");
    return false;
  }
  return state->result;
}

}  // namespace tessaband::lidra
