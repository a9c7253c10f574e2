/*
 * Runs the plug-in as one elevated process: a timer on an event loop starts the transmissions,
 * while two request handlers change the consent and the install type. runProgram builds the model,
 * loop, timer and framework in that order and then pumps the loop until it ends. Handlers reach
 * the timer only by posting to the loop, so its handle is touched on the loop alone. A
 * transmission goes from the consent check through building and protecting the package to the
 * upload, then stores its result and deletes the package. The model's stored consent and date link
 * all of these.
 */
#include "plugins/logtransmission/lidra_program.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "common/ThreadAnnotations.h"
#include "messaging/MessageError.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/process.h"
#include "pluginframework/PluginFramework.h"
#include "plugins/logtransmission/LogTransmissionRequest.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/ModuleUtl.h"

namespace tessaband::lidra {

using plugin::Message;
using plugin::MessageError;
using plugin::PluginFramework;
using plugin::ResponseSender;

namespace {

// Answered when the body lacks the key its resource needs; see throwIfRequestKeyNotExists.
constexpr std::uint16_t kRequestKeyNotExists = 1;
constexpr const wchar_t kRequestKeyNotExistsText[] = L"request_key_not_exists_error";
// Stands for every failure that is not a MessageError, so the requester sees no details of it.
constexpr std::uint16_t kUnspecified = 65535;
constexpr const wchar_t kUnspecifiedText[] = L"unspecified_error";

// The range timerDelay keeps to; the upper end is the largest signed 32-bit value, 2147483647 ms
// or nearly 25 days.
constexpr std::chrono::milliseconds kShortestDelay{10};
constexpr std::chrono::milliseconds kLongestDelay{0x7FFFFFFF};

// Building or sending the answer may itself throw, so serve() calls this inside a try block of its
// own.
void answerError(const Message& request, ResponseSender& responder, const MessageError& e) {
  TB_LOG_ERROR(L"code:" << e.getCode() << L" details:" << e.getDetails());
  Message answer = request.createResponse();
  responder.sendError(answer, e);
}

// The frame of both handlers: trace lines, Accept, the sender's rights, then the body's Complete or
// the Error of what it threw.
template <typename Body>
void serve(HandlerContext& context, const wchar_t* tag, const Message& request, ResponseSender& responder,
           Body body) {
  TB_TRACE_IN_MSG(L" Receive: " << L"POST/" << tag);
  try {
    Message accept = request.createResponse();
    // The Accept goes out before the rights are checked, so a refused sender gets an Accept
    // followed by an Error.
    responder.sendAccept(accept);
    const std::wstring sender = request.from().user();
    // A rule set in the context replaces the built-in one entirely.
    const bool allowed = context.mayChange ? context.mayChange(sender) : mayChangeMachineSettings(sender);
    if (!allowed) {
      TB_LOG_ERROR(L"POST/" << tag << L" refused: the account " << logging::toMaskedString(sender)
                            << L" may not change the log transmission settings");
      // Not being a MessageError, this ends in the last handler below: the requester gets the
      // unspecified error, and the reason stands only in the log.
      throw std::runtime_error("sender not allowed");
    }
    body();
    Message complete = request.createResponse();
    responder.sendComplete(complete);
  } catch (const MessageError& e) {
    // A failure to send the answer is logged and goes no further, so no exception from the answer
    // leaves the handler.
    try {
      e.output_log();
      answerError(request, responder, e);
    } catch (...) {
      TB_LOG_ERROR(L"the error answer could not be sent");
    }
  } catch (...) {
    try {
      answerError(request, responder, MessageError(errorDomain(), kUnspecified, kUnspecifiedText));
    } catch (...) {
      TB_LOG_ERROR(L"the error answer could not be sent");
    }
  }
  TB_TRACE_OUT_MSG(L" Receive: " << L"POST/" << tag);
}

}  // namespace

const std::wstring& errorDomain() {
  // Built at the first call and then kept, so the returned reference stays valid; C++ makes this
  // first initialisation thread-safe.
  static const std::wstring domain = MessageError::makeDomain(kPluginName);
  return domain;
}

// Changes the interval only when the file holds a number under the key. With no path, no JSON
// object, no such key, another type or a reading error, the caller's value stays, so it must be
// set beforehand.
void initLogTransmissionTimeFromConfigurationFile(std::uint32_t& intervalMsec) {
  TB_TRACE_IN();
  try {
    const std::wstring path = ModuleUtl::getCustomizationJsonPath(kPluginName);
    const JsonUtl::Value config = path.empty() ? JsonUtl::Value() : JsonUtl::readSettingsFile(path);
    if (config.is_object()) {
      const auto it = config.find(kTimerIntervalKey);
      if (it != config.end() && it->is_number()) {
        std::uint64_t bits = 0;
        // Asked first because a non-negative number also counts as an integer, and one above the
        // signed range would not fit the next branch.
        if (it->is_number_unsigned()) {
          bits = it->get<std::uint64_t>();
        } else if (it->is_number_integer()) {
          bits = static_cast<std::uint64_t>(it->get<std::int64_t>());
        } else {
          // Truncated toward zero; beyond the 64-bit range the nearest end of it.
          const double value = std::trunc(it->get<double>());
          // Converting a double outside the 64-bit range is undefined in C++, so the ends are
          // sorted out before the cast. The upper literal rounds to 2 to the power of 63 as a
          // double, which is already one too large, hence the "greater or equal".
          std::int64_t whole = 0;
          if (std::isnan(value)) {
            whole = 0;
          } else if (value >= 9223372036854775807.0) {
            whole = std::numeric_limits<std::int64_t>::max();
          } else if (value <= -9223372036854775808.0) {
            whole = std::numeric_limits<std::int64_t>::min();
          } else {
            whole = static_cast<std::int64_t>(value);
          }
          bits = static_cast<std::uint64_t>(whole);
        }
        // Only the low 32 bits are kept: 1500.9 gives 1500, 4294972296 gives 5000, and -1 gives
        // 4294967295, which timerDelay later cuts to its upper limit.
        intervalMsec = static_cast<std::uint32_t>(bits & 0xFFFFFFFFu);
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"customization.json not read: " << logging::widen(e.what()));
  }
  TB_LOG_INFO(L"timer_interval_msec = " << intervalMsec);
  TB_TRACE_OUT();
}

// Examples: 0 becomes 10 ms, 60000 stays as it is, and 4294967295 becomes 2147483647 ms.
std::chrono::milliseconds timerDelay(std::uint32_t intervalMsec) {
  const std::chrono::milliseconds delay(static_cast<std::int64_t>(intervalMsec));
  if (delay < kShortestDelay) return kShortestDelay;
  if (delay > kLongestDelay) return kLongestDelay;
  return delay;
}

// ---- timer 100 --------------------------------------------------------------------------------

TransmissionTimer::TransmissionTimer(platform::EventLoop& loop, std::uint32_t intervalMsec,
                                     std::function<void()> action)
    : m_loop(loop), m_delay(timerDelay(intervalMsec)), m_action(std::move(action)) {}

TransmissionTimer::~TransmissionTimer() = default;

// May be called from a handler's thread: the work is posted to the loop, where m_timer is read and
// written without a lock.
void TransmissionTimer::arm() {
  if (!m_loop.post([this] { armOnLoop(); })) TB_LOG_ERROR(L"the timer could not be armed");
}

// Takes effect when the loop gets to it, so a transmission already running on the loop is finished
// first.
void TransmissionTimer::disarm() {
  if (!m_loop.post([this] { disarmOnLoop(); })) TB_LOG_ERROR(L"the timer could not be disarmed");
}

// Writes the member directly instead of posting, so call it before the loop runs, as runProgram
// does. The action replaces the normal one for a single tick.
void TransmissionTimer::setPending(std::function<void()> once) { m_pending = std::move(once); }

void TransmissionTimer::armOnLoop() {
  // Cancelling first means that arming twice leaves one timer, with its delay started anew.
  disarmOnLoop();
  m_timer = m_loop.addTimer(
      m_delay, [this] { tick(); }, false);
  // 0 is the mark for "no timer", which disarmOnLoop relies on.
  if (m_timer == 0) TB_LOG_ERROR(L"SetTimer is failed");
}

void TransmissionTimer::disarmOnLoop() {
  if (m_timer != 0) m_loop.cancelTimer(m_timer);
  m_timer = 0;
}

void TransmissionTimer::tick() {
  m_timer = 0;  // the one-shot timer has fired
  // A copy is run, so the action stays alive even if the members change while it works.
  std::function<void()> action = m_pending ? m_pending : m_action;
  try {
    // Nothing thrown here may pass, or the timer would not be armed again below and the
    // transmissions would stop.
    if (action) action();
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception occured: " << logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
  }
  // Cleared after a failure too: the pending action gets one try, and later ticks use the normal
  // one.
  m_pending = nullptr;
  // The next delay starts when the action has ended, so a long upload cannot overlap with the next
  // tick. A disarm posted meanwhile runs after this and cancels the new timer.
  armOnLoop();
}

// ---- request handlers -------------------------------------------------------------------------

bool mayChangeMachineSettings(const std::wstring& userName) {
  std::string name;
  // A name that is empty or cannot be converted is refused, not looked up.
  if (userName.empty() || !StringUtl::tryToUtf8(userName, name)) return false;
  return name == platform::accounts::localSystemName() || platform::accounts::isAdministrator(name);
}

// The condition states the error: pass true when the key is missing.
void throwIfRequestKeyNotExists(bool condition) {
  if (condition) throw MessageError(errorDomain(), kRequestKeyNotExists, kRequestKeyNotExistsText);
}

void handleLogTransmissionParticipateRequest(HandlerContext& context, const Message& request,
                                             ResponseSender& responder) {
  serve(context, log_tag::participate, request, responder, [&] {
    // Checked before the value is read, so a missing key is answered with its own code.
    throwIfRequestKeyNotExists(request.getDataType(data_key::participate) == Message::DATA_NONE);
    const bool participate = request.getBooleanData(data_key::participate);
    TB_LOG_INFO(L"log_transmission_participate=" << (participate ? L"true" : L"false"));
    // Stored before the timer is armed, because every transmission reads the consent again before
    // it builds anything.
    context.model->saveLogTransmissionParticipate(participate);
    if (participate) {
      // A date that still lies ahead is kept, so giving consent twice does not shift the schedule.
      context.model->calcNextTransmissionDate();
      if (context.armTimer) context.armTimer();
      if (context.reserveAutoRun) context.reserveAutoRun();
    } else {
      // The stored date is left alone; without consent it has no effect, and a later consent takes
      // it up again.
      if (context.disarmTimer) context.disarmTimer();
      if (context.cancelAutoRun) context.cancelAutoRun();
    }
  });
}

void handleLogTransmissionTessabandInstallTypeRequest(HandlerContext& context, const Message& request,
                                                      ResponseSender& responder) {
  serve(context, log_tag::install_type, request, responder, [&] {
    throwIfRequestKeyNotExists(request.getDataType(data_key::install_type) == Message::DATA_NONE);
    const std::int64_t value = request.getIntegerData(data_key::install_type);
    TB_LOG_INFO(L"tessaband_install_type=" << value);
    // The low 32 bits are taken by way of the unsigned type: 2 stays 2, and -1 would become
    // 4294967295.
    context.model->saveTessabandInstallType(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
  });
}

// ---- the two actions --------------------------------------------------------------------------

namespace {

// The parts the build left beside the package (the nested archives, "information.json"): root's
// alone. The folder is root's and no other account adds anything to it.
bool protectPackageParts(const std::filesystem::path& folder, const std::filesystem::path& package) {
  bool ok = true;
  std::error_code ec;
  // The error-code forms do not throw; a failed step ends the loop and leaves its reason in ec for
  // the check below.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The package is left to protectPackage, which may also give it another owner.
    if (it->path() == package) continue;
    std::error_code typeError;
    // is_regular_file looks through a symbolic link to its target, so links have to be excluded
    // separately.
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    std::error_code openError;
    const platform::files::Descriptor fd = platform::files::openRegularForReading(it->path(), openError);
    // The mode is set through the open descriptor and so applies to the very file that was opened,
    // whatever its name refers to later.
    if (openError || platform::files::setMode(fd, 0600)) {
      TB_LOG_ERROR(L"a part of the package cannot be made private");
      // The loop goes on, so one failing part does not leave the others readable; the result is
      // still false.
      ok = false;
    }
  }
  // After a broken listing some parts may not have been visited, so this counts as a failure.
  if (ec) {
    TB_LOG_ERROR(L"the package's folder cannot be listed: " << logging::widen(ec.message()));
    return false;
  }
  return ok;
}

}  // namespace

// Works in a fixed order: first the parts beside the package, then the package's mode, last its
// owner. A false at any step keeps transmitImmediately from requesting the upload.
bool protectPackage(const std::wstring& path) {
  try {
    std::string file;
    if (!StringUtl::tryToUtf8(path, file)) return false;
    if (!protectPackageParts(std::filesystem::path(file).parent_path(), file)) return false;
    std::error_code ec;
    const platform::files::Descriptor fd = platform::files::openRegularForReading(file, ec);
    if (ec) {
      TB_LOG_ERROR(L"the package cannot be opened: " << logging::widen(ec.message()));
      return false;
    }
    // Mode 0600 lets the owner alone read and write. It is set before the owner changes, so the
    // new owner receives a file already closed to others.
    if (const std::error_code e = platform::files::setMode(fd, 0600)) {
      TB_LOG_ERROR(L"the package's mode cannot be set: " << logging::widen(e.message()));
      return false;
    }
    // The download module of the user that this process carries reads it; nobody else.
    const platform::Token token = platform::currentProcessToken();
    // Without a carried identity the package keeps its present owner.
    if (token.carriesIdentity()) {
      const auto account = platform::accounts::findUser(token.userUid);
      if (!account) {
        TB_LOG_ERROR(L"the carried user's account cannot be found");
        return false;
      }
      if (const std::error_code e = platform::files::handTo(fd, account->uid, account->gid)) {
        TB_LOG_ERROR(L"the package cannot be handed to its reader: " << logging::widen(e.message()));
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the package cannot be protected: " << logging::widen(e.what()));
    return false;
  }
}

// The actions share ownership of the model but hold the framework as a plain pointer, so none may
// run once the framework is gone. runProgram keeps to this by releasing it only after the loop has
// returned.
TransmissionActions makeTransmissionActions(const std::shared_ptr<ModelAPI>& model,
                                            PluginFramework& framework,
                                            std::chrono::milliseconds uploadSilenceLimit) {
  TransmissionActions actions;
  PluginFramework* const fw = &framework;
  actions.transmitImmediately = [model, fw, uploadSilenceLimit] {
    TB_LOG_INFO(logging::kTraceIn << L" log_transmission::g_transmitImmediately");
    bool result = false;
    try {
      // Read anew at each run, since the consent may have been withdrawn after the timer was
      // armed.
      if (model->isLogTransmissionParticipate()) {
        std::wstring path;
        if (model->createLogTransmissionFile(path) && !path.empty()) {
          if (protectPackage(path)) {
            result = sorvo::LogTransmissionRequest::request(*fw, path, uploadSilenceLimit);
          }
        }
      }
    } catch (const std::exception& e) {
      TB_LOG_ERROR(L"the transmission failed: " << logging::widen(e.what()));
      result = false;
    } catch (...) {
      TB_LOG_ERROR(L"the transmission failed");
      result = false;
    }
    // Reached on every path, also without consent or after an exception. A stored failure is what
    // makes isTransmissionPossible wait for the next calendar day.
    model->saveLogTransmissionResult(result);
    // The request has returned by now, with a final answer or at the silence limit, so the package
    // is removed after success and failure alike.
    model->deleteLogTransmissionFile();
    // Only a success moves the date. If an upload due on 7 March at 09:05 fails that day, the
    // passed date stays and the next try may come from 8 March on; a success then moves it into
    // April.
    if (result) model->calcNextTransmissionDate();
    TB_LOG_INFO(logging::kTraceOut << L" log_transmission::g_transmitImmediately");
  };
  // Copied into a local so that the next lambda can own it; a reference to actions would dangle
  // once this function has returned.
  const auto immediately = actions.transmitImmediately;
  actions.transmitNormally = [model, immediately] {
    TB_LOG_INFO(logging::kTraceIn << L" log_transmission::g_transmitNormally");
    if (model->isTransmissionPossible()) immediately();
    TB_LOG_INFO(logging::kTraceOut << L" log_transmission::g_transmitNormally");
  };
  return actions;
}

// ---- the program ------------------------------------------------------------------------------

namespace {

// The lambdas hold the context and the mutex by reference, so both must outlive the framework;
// runProgram declares them ahead of it.
void registerWithFramework(PluginFramework& framework, HandlerContext& context,
                           const std::shared_ptr<ModelAPI>& model, Mutex& terminateMutex) {
  framework
      .onInstall([model] {
        TB_LOG_INFO(L"onInstall is called");
        // Installing prepares the id and the first date, whether or not consent is ever given.
        model->generateGUID();
        model->calcNextTransmissionDate();
      })
      .onUninstall([] { TB_LOG_INFO(L"onUninstall is called"); })
      .onUpdate([](const std::wstring&) { TB_LOG_INFO(L"onUpdate is called"); })
      .onStart([](const boost::program_options::variables_map&) { TB_LOG_INFO(L"onStart is called"); })
      .onStop([] { TB_LOG_INFO(L"onStop is called"); })
      .onResume([] { TB_LOG_INFO(L"onResume is called"); })
      .registerRequestHandler(Message::METHOD_POST, resource::participate,
                              [&context](const Message& request, ResponseSender& responder) {
                                handleLogTransmissionParticipateRequest(context, request, responder);
                              })
      .registerRequestHandler(Message::METHOD_POST, resource::install_type,
                              [&context](const Message& request, ResponseSender& responder) {
                                handleLogTransmissionTessabandInstallTypeRequest(context, request, responder);
                              })
      .onTerminate([&terminateMutex] {
        TB_LOG_INFO(L"onTerminate is called");
        terminateMutex.lock();  // never given back
        PluginFramework::endProcess(0);
      });
}

}  // namespace

int pumpMessages(platform::EventLoop& loop) { return loop.run(); }

// The order of the checks matters: options, elevation, single instance, then the model. Each
// refusal returns -1 before the loop, timer or framework exists.
int runProgram(int argc, const char* const argv[], const ProgramSettings& settings) {
  boost::program_options::variables_map options;
  if (!PluginFramework::beginPluginProgram(argc, argv, kPluginName, options)) return -1;
  // The settings are the machine's and the package gathers every account's logs: only root runs
  // the plug-in (an administrator's elevated token).
  const bool elevated = settings.isElevated ? settings.isElevated() : platform::files::effectiveUid() == 0;
  if (!elevated) {
    TB_LOG_ERROR(L"Not Elevated Error");
    return -1;
  }

  // Declared here to live until the function ends, after the framework, timer and loop. It is
  // claimed before the model is created, so a start refused at this point has not used the
  // plug-in's stored state through it.
  NamedMutex singleInstance(kSingleInstanceMutexName);
  if (!PluginFramework::claimPluginProgram(singleInstance, settings.isSystemDriveFreeSpaceLow)) return -1;
  std::shared_ptr<ModelAPI> model = ModelAPI::create(settings.sources, settings.clock);
  if (!model) {
    TB_LOG_ERROR(L"createModel() is failed");
    return -1;
  }

  int exitCode = -1;
  // Taken by the first terminate for good: a second one waits for the process's end.
  Mutex terminateMutex;
  HandlerContext context;
  context.model = model;
  try {
    // Stands when the configuration file gives no usable number.
    std::uint32_t intervalMsec = kDefaultTimerIntervalMsec;
    initLogTransmissionTimeFromConfigurationFile(intervalMsec);
    platform::EventLoop loop;
    // Declared before the timer, whose lambda refers to it. It stays empty until the framework
    // runs, and an empty action makes a tick do nothing.
    TransmissionActions actions;
    // The timer calls the normal action, which is set before the loop runs its first tick.
    TransmissionTimer timer(loop, intervalMsec, [&actions] {
      if (actions.transmitNormally) actions.transmitNormally();
    });
    context.armTimer = [&timer] { timer.arm(); };
    context.disarmTimer = [&timer] { timer.disarm(); };
    // Made after the loop and the timer, so it ends (with its handling threads) before them.
    std::unique_ptr<PluginFramework> framework = std::make_unique<PluginFramework>(options);
    PluginFramework* const fw = framework.get();
    // The outcome of the reservation is ignored: both callbacks are empty, and the consent request
    // does not depend on it.
    context.reserveAutoRun = [fw] { fw->reserveAutoRun([] {}, [](const MessageError&) {}); };
    context.cancelAutoRun = [fw] { fw->cancelAutoRun([] {}, [](const MessageError&) {}); };
    // Comes after the context has been filled, because the handlers use its functions as soon as
    // requests arrive.
    registerWithFramework(*framework, context, model, terminateMutex);
    if (framework->run()) {
      actions = makeTransmissionActions(model, *framework, settings.uploadSilenceLimit);
      if (model->isLogTransmissionParticipate()) {
        // An overdue transmission takes the first tick without asking isTransmissionPossible, so
        // it goes out even on a Saturday. It still waits for one timer delay.
        if (model->isTransmissionImmediately()) timer.setPending(actions.transmitImmediately);
        timer.arm();
      }
      exitCode = pumpMessages(loop);
      timer.disarm();
      // Released here, while the loop and the timer that its handlers use still exist.
      framework.reset();
    } else {
      TB_LOG_ERROR(L"framework.run() is Failed");
      exitCode = -1;
      framework.reset();
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception occured");
    TB_LOG_ERROR(L"what: " << logging::widen(e.what()));
    // By now leaving the try block has already destroyed the framework, the timer and the loop, in
    // that order.
    exitCode = -1;
  } catch (...) {
    TB_LOG_ERROR(L"exception occured");
    exitCode = -1;
  }
  TB_LOG_INFO(L"WinMain is finished");
  return exitCode;
}

}  // namespace tessaband::lidra
