// SetupHelper: option parsing, the predicates on the options, the framework and the pre-start
// checks.
#include <cstdio>
#include <cwctype>
#include <exception>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/SystemInfo.h"
#include "common/program_message_box.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/helpers/SecurityUtl.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "platform/message_box.h"
#include "platform/system.h"

namespace tessaband::helmswardn {

namespace {

std::wstring lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

std::wstring word(const LangDB& wording, const wchar_t* id) {
  return wording.lookup(id, LangDB::OrderedMap());
}

// The box of a failed check: no owner window, OK only, no icon (the right-to-left styles of the
// interface language are added by the program's box).
void showCheckBox(const LangDB& wording, const wchar_t* captionId, const wchar_t* textId) {
  showProgramMessageBox(word(wording, textId), word(wording, captionId), platform::message_box_style::ok);
}

[[noreturn]] void endRun() {
  std::fflush(nullptr);
  platform::system::exitImmediately(0);
}

enum class Order { BoxFirst, LogFirst };

// The end of a failed check: its line and, in GUI mode, its box, in the row's order.
[[noreturn]] void failCheck(const LangDB& wording, const SetupHelper::Options& options,
                            const wchar_t* logText, const wchar_t* captionId, const wchar_t* textId,
                            Order order) {
  const bool gui = SetupHelper::isGuiMode(options);
  if (gui && order == Order::BoxFirst) showCheckBox(wording, captionId, textId);
  TB_LOG_ERROR(logText);
  if (gui && order == Order::LogFirst) showCheckBox(wording, captionId, textId);
  endRun();
}

bool has(const SetupHelper::Options& options, const char* name) { return options.count(name) != 0; }

// Whether a mutex of the name exists, by a probe that is released and closed at once.
bool probeExists(const wchar_t* name) {
  NamedMutex probe(name);
  return !probe.create();
}

}  // namespace

bool SetupHelper::parseOptions(const std::vector<std::string>& arguments, Options& options) {
  try {
    options = plugin::PluginFrameworkForN::parseProgramOptions(arguments);
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"Parse Error");
    return false;
  }
}

std::unique_ptr<plugin::PluginFrameworkForN> SetupHelper::createPluginFramework(const Options& options) {
  try {
    return std::make_unique<plugin::PluginFrameworkForN>(options);
  } catch (...) {
  }
  if (!has(options, "uninstall")) return nullptr;
  try {
    return std::make_unique<plugin::NullPluginFrameworkForN>();
  } catch (...) {
    return nullptr;
  }
}

std::wstring SetupHelper::getLaunchMode(const Options& options) {
  return plugin::PluginFramework::getLaunchMode(options);
}

bool SetupHelper::hasCommandSwitch(const Options& options) {
  for (const char* name : {"install", "update", "uninstall", "stop", "autoupdated", "cdinstall",
                           "logtransmission", "updatabledriversnotification", "installedbydriverinstaller"})
    if (has(options, name)) return true;
  return false;
}

bool SetupHelper::isLaunchedForRequest(const Options& options) {
  return has(options, "launch") && getLaunchMode(options) != L"start_from_other_plugin";
}

bool SetupHelper::isRunningAsLocalSystem() {
  return lowered(ProcessUtl::getCurrentProcessUserName()) == SystemInfo().getLocalSystemUserName();
}

bool SetupHelper::isGuiMode(const Options& options) {
  if (options.empty()) return true;
  const std::wstring mode = getLaunchMode(options);
  if (mode == L"start_from_other_plugin") return true;
  if (mode == L"start_limited_communication") return !isRunningAsLocalSystem();
  return false;
}

void SetupHelper::checkJapaneseLanguage(const LangDBManager& wording) {
  flowui::g_isNotJapanese = lowered(wording.getLanguage()) != L"japanese" ? 1 : 0;
}

void SetupHelper::checkTessabandInstallerRunningError(const LangDB& wording, const Options& options) {
  if (hasCommandSwitch(options)) return;
  if (!probeExists(kInstallerMutexName)) return;
  failCheck(wording, options, L"tessaband installer running error",
            L"tessaband_installer_running_error_caption", L"tessaband_installer_running_error_text",
            Order::BoxFirst);
}

void SetupHelper::checkLimitedCommunication(const LangDB& wording, const Options& options) {
  const bool gui = isGuiMode(options);
  const std::wstring caption = gui ? word(wording, L"double_launched_error_caption") : std::wstring();
  const std::wstring text = gui ? word(wording, L"double_launched_error_text") : std::wstring();
  if (!plugin::PluginFramework::isLimitedCommunication(options, caption, text)) return;
  TB_LOG_ERROR(L"limited communication error");
  endRun();
}

void SetupHelper::duringNotifingDriverUpdateError(const LangDB& wording, const Options& options,
                                                  NamedMutex& notify) {
  if (has(options, "uninstall")) return;
  if (!notify.open()) return;
  failCheck(wording, options, L"notify driver update double launched error", L"double_launched_error_caption",
            L"during_update_driver_error_text", Order::LogFirst);
}

void SetupHelper::duringAutoUpdatingError(const LangDB& wording, const Options& options) {
  if (has(options, "uninstall")) return;
  if (!probeExists(kAutoUpdatingMutexName)) return;
  failCheck(wording, options, L"during auto update error", L"during_auto_updating_error_caption",
            L"during_auto_updating_error_text", Order::LogFirst);
}

void SetupHelper::doubleLaunchError(const LangDB& wording, const Options& options, NamedMutex& launched) {
  if (launched.create()) return;
  failCheck(wording, options, L"double launched error", L"double_launched_error_caption",
            L"double_launched_error_text", Order::BoxFirst);
}

void SetupHelper::notAdminError(const LangDB& wording, const Options& options) {
  if (SecurityUtl::isProcessInAdministratorsGroup()) return;
  failCheck(wording, options, L"not admin error", L"not_admin_error_caption", L"not_admin_error_text",
            Order::BoxFirst);
}

void SetupHelper::fewFreeHDDError(const LangDB& wording, const Options& options) {
  if (has(options, "uninstall")) return;
  if (!ProcessUtl::isSystemDriveFreeSpaceLow()) return;
  failCheck(wording, options, L"few free hdd error", L"few_free_hdd_error_caption",
            L"few_free_hdd_error_text", Order::BoxFirst);
}

void SetupHelper::cantLaunchServiceError(const LangDB& wording, const Options& options, bool serviceRunning) {
  if (has(options, "uninstall") || serviceRunning) return;
  failCheck(wording, options, L"cant launch service error", L"cant_launch_service_error_caption",
            L"cant_launch_service_error_text", Order::LogFirst);
}

}  // namespace tessaband::helmswardn
