#include "installer/helmswardn/clients/GaskoAPI.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/clients/Timer.h"
#include "installer/helmswardn/clients/blocking_request.h"
#include "installer/helmswardn/clients/shared/driver_check_defs.h"
#include "messaging/Message.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::gasko {

using controller::Timer;
using plugin::Message;

namespace {

constexpr wchar_t kLogTag[] = L"resource_notify_updatable_driver_check_result";

std::atomic<unsigned int> g_watchPeriodSeconds{Timer::kDefaultIntervalSeconds};

// The completion record of one request with the outputs of its Complete and the watch's state.
struct DriverCheckRecord : clients::internal::CompletionRecord {
  bool hasExistUpdatableDriver = false;
  bool existUpdatableDriver = false;
  bool hasProcessId = false;
  std::uint32_t processId = 0;
  // The watch, started by the first Accept with a process id; taken by the returning call, after
  // which (closed) no watch starts.
  std::future<void> watch;
  bool closed = false;
  // The answer of the last check, handed from the timer's task to the watch.
  bool checked = false;
  bool alive = true;
};

std::uint32_t low32(std::int64_t value) { return static_cast<std::uint32_t>(value & 0xffffffff); }

// Checks the process once a period until the request ends; ends it with false when the process is
// gone. Each period is armed only after the previous one has set the timer idle again.
void watchProcess(const std::shared_ptr<DriverCheckRecord>& record, const std::shared_ptr<Timer>& timer,
                  std::uint32_t processId) {
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (record->finished) return;
        record->checked = false;
      }
      const bool armed = timer->start([record, processId] {
        const bool alive = GaskoAPI::existGaskoProcess(processId);
        std::lock_guard<std::mutex> lock(record->mutex);
        record->checked = true;
        record->alive = alive;
        record->changed.notify_all();
      });
      std::unique_lock<std::mutex> lock(record->mutex);
      if (!armed) {
        // Only a stopped timer refuses: the request has ended or is about to.
        record->changed.wait(lock, [&] { return record->finished; });
        return;
      }
      record->changed.wait(lock, [&] { return record->finished || record->checked; });
      if (record->finished) return;
      if (!record->alive) {
        TB_LOG_ERROR(L"the driver-check module's process " << processId << L" has ended without an answer");
        record->finishLocked(false);
        return;
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the watch ended: " << logging::widen(e.what()));
  }
}

}  // namespace

unsigned int GaskoAPI::watchPeriodSeconds() { return g_watchPeriodSeconds.load(); }

void GaskoAPI::setWatchPeriodSeconds(unsigned int seconds) { g_watchPeriodSeconds.store(seconds); }

bool GaskoAPI::existGaskoProcess(std::uint32_t processId) {
  TB_TRACE_IN();
  const bool running = ProcessUtl::isProcessRunning(processId);
  TB_TRACE_OUT();
  return running;
}

bool GaskoAPI::notifyUpdatableDriverCheckResult(PluginFramework& framework,
                                                const std::string& targetPluginName,
                                                bool& existUpdatableDriver, std::uint32_t& processId) {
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
  auto timer = std::make_shared<Timer>(watchPeriodSeconds());
  std::weak_ptr<Timer> weakTimer = timer;  // the callbacks never keep the timer alive
  clients::internal::BlockingRequestHooks hooks;
  hooks.accepted = [record, weakTimer](const Message& answer) {
    if (answer.getDataType(data_key::processid) != Message::DATA_INTEGER) return;
    const std::uint32_t watched = low32(answer.getIntegerData(data_key::processid));
    std::lock_guard<std::mutex> lock(record->mutex);
    if (record->finished || record->closed || record->watch.valid()) return;
    const std::shared_ptr<Timer> held = weakTimer.lock();
    if (!held) return;
    try {
      record->watch =
          std::async(std::launch::async, [record, held, watched] { watchProcess(record, held, watched); });
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"the module's process cannot be watched: " << logging::widen(e.what()));
    }
  };
  hooks.completedLocked = [record](const Message& answer) {
    if (answer.getDataType(data_key::exist_updatable_driver) == Message::DATA_BOOL) {
      record->hasExistUpdatableDriver = true;
      record->existUpdatableDriver = answer.getBooleanData(data_key::exist_updatable_driver);
    }
    if (answer.getDataType(data_key::processid) == Message::DATA_INTEGER) {
      record->hasProcessId = true;
      record->processId = low32(answer.getIntegerData(data_key::processid));
    }
  };

  const bool result =
      clients::internal::runBlockingRequest(framework, message, kLogTag, record, hooks, std::nullopt);

  // The watch ends with the request; after it nothing arms the timer, whose stop its running
  // period sees at once. The timer's destructor waits for that period's task.
  std::future<void> watch;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    record->closed = true;
    watch = std::move(record->watch);
  }
  if (watch.valid()) watch.wait();
  watch = std::future<void>();
  timer->stop();
  timer.reset();

  if (result) {
    std::lock_guard<std::mutex> lock(record->mutex);
    if (record->hasExistUpdatableDriver) existUpdatableDriver = record->existUpdatableDriver;
    if (record->hasProcessId) processId = record->processId;
  }
  TB_TRACE_OUT();
  return result;
}

}  // namespace tessaband::gasko
