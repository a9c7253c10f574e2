#include "installer/helmswardn/clients/GaskoAPI.h"

#include <future>
#include <memory>
#include <string>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/clients/Timer.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "messaging/Message.h"
#include "messaging/RequestSender.h"
#include "pluginframework/AwaitedRequest.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::gasko {

using controller::Timer;
using plugin::Message;

namespace {

constexpr wchar_t kLogTag[] = L"resource_notify_updatable_driver_check_result";

// The outputs of one request's Complete and the state of its watch.
struct DriverCheckResult {
  bool result = false;  // Complete: true; Error, or the module's process gone: false
  bool hasExistUpdatableDriver = false;
  bool existUpdatableDriver = false;
  bool hasProcessId = false;
  std::uint32_t processId = 0;
  // The watch, started by the first Accept with a process id while the request is open; taken by
  // the returning call.
  std::future<void> watch;
  // The answer of the last check, handed from the timer's task to the watch.
  bool checked = false;
  bool alive = true;
};
using DriverCheckRecord = plugin::AwaitedRequest<DriverCheckResult>;

std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(value & 0xffffffff); }

// Checks the process once a period until the request ends; ends it with false when the process is
// gone. Each period is armed only after the previous one has set the timer idle again.
void watchProcess(const std::shared_ptr<DriverCheckRecord>& record, const std::shared_ptr<Timer>& timer,
                  std::uint32_t processId) {
  try {
    for (;;) {
      if (!record->update([](DriverCheckResult& result) { result.checked = false; })) return;
      const bool armed = timer->start([record, processId] {
        const bool alive = GaskoAPI::existGaskoProcess(processId);
        record->update([alive](DriverCheckResult& result) {
          result.checked = true;
          result.alive = alive;
        });
      });
      if (!armed) {
        // Only a stopped timer refuses: the request has ended or is about to.
        record->waitUntil([](const DriverCheckResult&) { return false; });
        return;
      }
      if (!record->waitUntil([](const DriverCheckResult& result) { return result.checked; })) return;
      if (record->with([](DriverCheckResult& result) { return result.alive; })) continue;
      record->finishWith([processId](DriverCheckResult& result) {
        TB_LOG_ERROR(L"the driver-check module's process " << processId << L" has ended without an answer");
        result.result = false;
      });
      return;
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the watch ended: " << logging::widen(e.what()));
  }
}

}  // namespace

static_assert(GaskoAPI::kDefaultWatchPeriodSeconds == Timer::kDefaultIntervalSeconds,
              "the watch checks at the timer's own period unless told otherwise");

bool GaskoAPI::existGaskoProcess(std::uint32_t processId) {
  TB_TRACE_IN();
  const bool running = ProcessUtl::isProcessRunning(processId);
  TB_TRACE_OUT();
  return running;
}

bool GaskoAPI::notifyUpdatableDriverCheckResult(PluginFramework& framework,
                                                const std::string& targetPluginName,
                                                bool& existUpdatableDriver, std::uint32_t& processId,
                                                unsigned int watchPeriodSeconds) {
  TB_TRACE_IN();
  TB_LOG_INFO(L"target_plugin_name" << StringUtl::fromUtf8Lossy(targetPluginName));
  const std::wstring target = StringUtl::fromUtf8(targetPluginName);
  if (target.empty()) {
    TB_LOG_ERROR(L"the target plug-in name is empty or not UTF-8: nothing sent");
    TB_TRACE_OUT();
    return false;
  }
  Message message = framework.createRequestMessageForOwnUser(target, Message::METHOD_POST, kResource);
  message.setBooleanData(data_key::exist_updatable_driver, false);

  auto record = std::make_shared<DriverCheckRecord>();
  auto timer = std::make_shared<Timer>(watchPeriodSeconds);
  std::weak_ptr<Timer> weakTimer = timer;  // the callbacks never keep the timer alive
  plugin::AwaitedAnswers<DriverCheckResult> answers;
  answers.request = std::wstring(L"POST/") + kLogTag;
  answers.accepted = [record, weakTimer](const Message& answer) {
    if (answer.getDataType(data_key::processid) != Message::DATA_INTEGER) return;
    const std::uint32_t watched = low32(answer.getIntegerData(data_key::processid));
    record->update([&](DriverCheckResult& result) {
      if (result.watch.valid()) return;
      const std::shared_ptr<Timer> held = weakTimer.lock();
      if (!held) return;
      try {
        result.watch =
            std::async(std::launch::async, [record, held, watched] { watchProcess(record, held, watched); });
      } catch (const std::exception& e) {
        TB_LOG_ERROR(L"the module's process cannot be watched: " << logging::widen(e.what()));
      }
    });
  };
  answers.completed = [](const Message& answer, DriverCheckResult& result) {
    result.result = true;
    if (answer.getDataType(data_key::exist_updatable_driver) == Message::DATA_BOOL) {
      result.hasExistUpdatableDriver = true;
      result.existUpdatableDriver = answer.getBooleanData(data_key::exist_updatable_driver);
    }
    if (answer.getDataType(data_key::processid) == Message::DATA_INTEGER) {
      result.hasProcessId = true;
      result.processId = low32(answer.getIntegerData(data_key::processid));
    }
  };
  answers.failed = [](const plugin::MessageError&, DriverCheckResult& result) { result.result = false; };

  plugin::RequestSender sender = framework.createRequestSender(message);
  const plugin::AnswerTiming timing;  // no limit: the watch ends a request whose module has gone
  const plugin::AwaitEnd end = plugin::awaitAnswer(sender, record, answers, timing);
  plugin::logUnanswered(end, answers.request, timing);
  const bool result =
      end == plugin::AwaitEnd::answered && record->with([](const DriverCheckResult& r) { return r.result; });

  // The record has ended: no watch starts any more. After the running watch nothing arms the
  // timer, whose stop its running period sees at once. The timer's destructor waits for that
  // period's task.
  std::future<void> watch = record->with([](DriverCheckResult& r) { return std::move(r.watch); });
  if (watch.valid()) watch.wait();
  watch = std::future<void>();
  timer->stop();
  timer.reset();

  if (result) {
    record->with([&](DriverCheckResult& r) {
      if (r.hasExistUpdatableDriver) existUpdatableDriver = r.existUpdatableDriver;
      if (r.hasProcessId) processId = r.processId;
    });
  }
  TB_TRACE_OUT();
  return result;
}

}  // namespace tessaband::gasko
