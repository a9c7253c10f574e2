// SetupHelper: option parsing, the predicates on the options, the framework and the pre-start
// checks.
#include <cstdio>
#include <cwctype>
#include <exception>
#include <set>
#include <sstream>

#include "common/Logging.h"
#include "common/ProcessUtl.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "common/program_message_box.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "installer/helmswardn/program/WxMessageBox.h"
#include "platform/message_box.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "programhelpers/SecurityUtl.h"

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

// A refused run ends here, before it has started or changed anything: the named objects of its
// checks go with it, and so does the account's folder of them when the run made it.
[[noreturn]] void endRun(int code) {
  platform::leaveNamedObjects();
  std::fflush(nullptr);
  platform::system::exitImmediately(code);
}

enum class Order { BoxFirst, LogFirst };

// The end of a failed check: its line and, in GUI mode, its box, in the row's order. Outside GUI
// mode nobody sees a box, so its text goes to stderr for whoever ran the command.
[[noreturn]] void failCheck(const LangDB& wording, const SetupHelper::Options& options,
                            const wchar_t* logText, const wchar_t* captionId, const wchar_t* textId,
                            Order order, int exitCode) {
  const bool gui = SetupHelper::isGuiMode(options);
  if (gui && order == Order::BoxFirst) showCheckBox(wording, captionId, textId);
  TB_LOG_ERROR(logText);
  if (gui && order == Order::LogFirst) showCheckBox(wording, captionId, textId);
  if (!gui) std::fprintf(stderr, "mtessman: %s\n", StringUtl::toUtf8Lossy(word(wording, textId)).c_str());
  endRun(exitCode);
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

namespace {

namespace po = boost::program_options;

// The commands of the command table: at most one of them is run.
constexpr const char* kCommands[] = {plugin::program_switch::install, plugin::program_switch::uninstall,
                                     plugin::program_switch::stop, plugin::program_switch::update,
                                     plugin::program_switch::autoupdated};

// Every option the program takes: the framework's options of the starts and the program's switches.
// The whole description keeps a pointer to the part it was given, so both live in one object.
struct AllOptions {
  po::options_description own = plugin::PluginFrameworkForN::createProgramOptionsDescription();
  po::options_description all = plugin::PluginFramework::createProgramOptionsDescription(own);
};

bool isCommand(const std::string& name) {
  for (const char* command : kCommands)
    if (name == command) return true;
  return false;
}

}  // namespace

std::string SetupHelper::commandLineProblem(const std::vector<std::string>& arguments) {
  const AllOptions described;
  po::parsed_options parsed(&described.all);
  try {
    po::positional_options_description noPositional;
    parsed = po::command_line_parser(arguments)
                 .options(described.all)
                 .positional(noPositional)
                 .style(po::command_line_style::default_style)
                 .run();
  } catch (const po::too_many_positional_options_error&) {
    for (const auto& argument : arguments)
      if (argument.empty() || argument[0] != '-') return "unexpected word '" + argument + "'";
    return "unexpected word";
  } catch (const std::exception& e) {
    return e.what();
  }
  std::string first;
  for (const auto& option : parsed.options) {
    if (option.unregistered || option.string_key.empty())
      return "unrecognised option '" +
             (option.original_tokens.empty() ? option.string_key : option.original_tokens.front()) + "'";
    if (!isCommand(option.string_key) || option.string_key == first) continue;
    if (!first.empty()) return "--" + first + " and --" + option.string_key + " cannot be given together";
    first = option.string_key;
  }
  try {
    po::variables_map options;
    po::store(parsed, options);
    po::notify(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

bool SetupHelper::asksForUsage(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments)
    if (argument == "--help" || argument == "-h") return true;
  return false;
}

std::string SetupHelper::usage() {
  const AllOptions described;
  const po::options_description& description = described.all;
  // A short name that two options share is refused as ambiguous, so only the long name is shown.
  std::multiset<std::string> shorts;
  for (const auto& option : description.options()) {
    const std::string name = option->canonical_display_name(po::command_line_style::allow_dash_for_short);
    if (name.size() == 2) shorts.insert(name);
  }
  struct Group {
    const char* title;
    std::vector<std::string> names;
  };
  namespace sw = plugin::program_switch;
  namespace opt = plugin::program_option;
  const Group groups[] = {
      {"Commands (at most one):", {sw::install, sw::uninstall, sw::stop, sw::update, sw::autoupdated}},
      {"Switches of --install and --update:",
       {sw::cdinstall, sw::logtransmission, sw::updatabledriversnotification,
        sw::installedbydriverinstaller}},
      {"Options of the starts that the service makes:",
       {opt::launch, opt::force, opt::path, opt::require, opt::setup, opt::cdsetting, opt::oldver}},
  };
  std::ostringstream out;
  out << "Usage: mtessman [COMMAND] [SWITCHES]\n"
         "       mtessman --help\n"
         "Without a command mtessman starts its screens.\n";
  for (const auto& group : groups) {
    out << "\n" << group.title << "\n";
    for (const auto& name : group.names) {
      const po::option_description* option = description.find_nothrow(name, false);
      if (option == nullptr) continue;
      const std::string shortName =
          option->canonical_display_name(po::command_line_style::allow_dash_for_short);
      std::string names = "      --" + name;
      if (shortName.size() == 2 && shorts.count(shortName) == 1) names = "  " + shortName + ", --" + name;
      if (option->semantic()->max_tokens() > 0) names += " VALUE";
      out << names;
      const std::size_t width = 40;
      out << std::string(names.size() < width ? width - names.size() : 1, ' ') << option->description()
          << "\n";
    }
  }
  out << "\n  -h, --help" << std::string(40 - 12, ' ') << "This text\n";
  return out.str();
}

std::unique_ptr<plugin::PluginFrameworkForN> SetupHelper::createPluginFramework(const Options& options) {
  // Why the framework cannot be made; an uninstall goes on without it, any other run ends with it.
  std::string why = "an unknown error";
  try {
    return std::make_unique<plugin::PluginFrameworkForN>(options);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  if (!has(options, "uninstall")) {
    const std::string line = "the plug-in framework cannot be made: " + why;
    TB_LOG_ERROR(StringUtl::fromUtf8Lossy(line));
    std::fprintf(stderr, "mtessman: %s\n", line.c_str());
    return nullptr;
  }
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
            Order::BoxFirst, exit_code::kInstallerRunning);
}

void SetupHelper::checkLimitedCommunication(const LangDB& wording, const Options& options) {
  const bool gui = isGuiMode(options);
  const std::wstring caption = gui ? word(wording, L"double_launched_error_caption") : std::wstring();
  const std::wstring text = gui ? word(wording, L"double_launched_error_text") : std::wstring();
  if (!plugin::PluginFramework::isLimitedCommunication(options, caption, text)) return;
  TB_LOG_ERROR(L"limited communication error");
  endRun(exit_code::kLimitedCommunication);
}

void SetupHelper::duringNotifingDriverUpdateError(const LangDB& wording, const Options& options,
                                                  NamedMutex& notify) {
  if (has(options, "uninstall")) return;
  if (!notify.open()) return;
  failCheck(wording, options, L"notify driver update double launched error", L"double_launched_error_caption",
            L"during_update_driver_error_text", Order::LogFirst, exit_code::kDriverUpdateNotifying);
}

void SetupHelper::duringAutoUpdatingError(const LangDB& wording, const Options& options) {
  if (has(options, "uninstall")) return;
  if (!probeExists(kAutoUpdatingMutexName)) return;
  failCheck(wording, options, L"during auto update error", L"during_auto_updating_error_caption",
            L"during_auto_updating_error_text", Order::LogFirst, exit_code::kAutoUpdating);
}

void SetupHelper::doubleLaunchError(const LangDB& wording, const Options& options, NamedMutex& launched) {
  if (launched.create()) return;
  failCheck(wording, options, L"double launched error", L"double_launched_error_caption",
            L"double_launched_error_text", Order::BoxFirst, exit_code::kDoubleLaunched);
}

void SetupHelper::notAdminError(const LangDB& wording, const Options& options) {
  if (SecurityUtl::isProcessInAdministratorsGroup()) return;
  failCheck(wording, options, L"not admin error", L"not_admin_error_caption", L"not_admin_error_text",
            Order::BoxFirst, exit_code::kNotAdmin);
}

void SetupHelper::fewFreeHDDError(const LangDB& wording, const Options& options) {
  if (has(options, "uninstall")) return;
  if (!ProcessUtl::isSystemDriveFreeSpaceLow()) return;
  failCheck(wording, options, L"few free hdd error", L"few_free_hdd_error_caption",
            L"few_free_hdd_error_text", Order::BoxFirst, exit_code::kFewFreeDiskSpace);
}

namespace {

constexpr wchar_t kStartFailureCaptionId[] = L"cant_start_error_caption";
constexpr wchar_t kStartFailureTextId[] = L"cant_start_error_text";
constexpr wchar_t kManagerWord[] = L"$manager";
// The box's texts when the wording has none of its own.
constexpr wchar_t kEnglishStartFailureCaption[] = L"$manager cannot start";
constexpr wchar_t kEnglishStartFailureText[] =
    L"$manager cannot start because some of its files are missing or damaged. Install $manager again.";
constexpr wchar_t kEnglishManagerName[] = L"Tessaband Manager";

std::wstring replacedAll(std::wstring text, const std::wstring& word, const std::wstring& replacement) {
  for (std::size_t at = text.find(word); at != std::wstring::npos;
       at = text.find(word, at + replacement.size()))
    text.replace(at, word.size(), replacement);
  return text;
}

// Whether the wording holds the box's texts (an id without text comes back as itself).
bool hasStartFailureTexts(const LangDB* wording) {
  return wording && word(*wording, kStartFailureCaptionId) != kStartFailureCaptionId &&
         word(*wording, kStartFailureTextId) != kStartFailureTextId;
}

}  // namespace

std::pair<std::wstring, std::wstring> SetupHelper::startFailureTexts(const LangDB* wording) {
  if (hasStartFailureTexts(wording))
    return {word(*wording, kStartFailureCaptionId), word(*wording, kStartFailureTextId)};
  // The product's name as the market's replace words give it, when they were read.
  std::wstring name = wording ? word(*wording, kManagerWord) : std::wstring();
  if (name.empty() || name == kManagerWord) name = kEnglishManagerName;
  return {replacedAll(kEnglishStartFailureCaption, kManagerWord, name),
          replacedAll(kEnglishStartFailureText, kManagerWord, name)};
}

void SetupHelper::showStartFailureBox(const LangDB* wording) {
  const auto [caption, text] = startFailureTexts(wording);
  TB_LOG_ERROR(L"the program cannot start: " << text);
  // English texts read left to right whatever the interface language.
  if (hasStartFailureTexts(wording)) {
    showProgramMessageBox(text, caption, platform::message_box_style::ok);
    return;
  }
  // The English box says OK in English too.
  WxMessageBox::useOkText(L"OK");
  // Where no dialog is installed, the box becomes a line of the log, as the program's box does.
  platform::setMessageBoxLineWriterIfUnset([](const std::wstring& line) { TB_LOG_INFO(line); });
  platform::showMessageBox(text, caption, platform::message_box_style::ok);
}

void SetupHelper::cantLaunchServiceError(const LangDB& wording, const Options& options, bool serviceRunning,
                                         const std::string& why) {
  if (has(options, "uninstall") || serviceRunning) return;
  // What the manager said goes first: the box's text asks for a restart, which mends none of it.
  if (!why.empty()) {
    TB_LOG_ERROR(StringUtl::fromUtf8Lossy(why));
    if (!isGuiMode(options)) std::fprintf(stderr, "mtessman: %s\n", why.c_str());
  }
  failCheck(wording, options, L"cant launch service error", L"cant_launch_service_error_caption",
            L"cant_launch_service_error_text", Order::LogFirst, exit_code::kServiceNotLaunched);
}

}  // namespace tessaband::helmswardn
