// Option parsing of the plug-in programs.
#include <boost/program_options.hpp>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/program_message_box.h"
#include "messaging/MessageError.h"
#include "platform/cmdline.h"
#include "platform/message_box.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkDefs.h"
#include "pluginframework/PluginFrameworkUtl.h"

namespace po = boost::program_options;

namespace tessaband::plugin {

namespace {

// The help text is laid out for 80 columns, of which at least 40 are kept for the descriptions.
// Boost requires the second width to stay well below the first.
constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionWidth = 40;

// Logs first and throws second, so a caller that swallows the exception still leaves a trace of
// it. The noreturn mark lets the catch blocks below end with this call and no return value.
[[noreturn]] void throwInvalidOptions() {
  MessageError error(PluginFrameworkUtl::frameworkDomain(), framework_error::invalid_program_options,
                     framework_error::invalid_program_options_text);
  error.output_log();
  throw error;
}

// Boost expects the long and short names in one string, so a long name "abc" with 'x' becomes
// "abc,x". The temporary's c_str() is good until the whole add_options chain ends, and Boost
// copies the text before that.
std::string optionName(const char* longName, char shortName) {
  return std::string(longName) + "," + shortName;
}

}  // namespace

po::options_description PluginFramework::createProgramOptionsDescription(
    const po::options_description& ownOptions) {
  po::options_description description(kLineLength, kMinDescriptionWidth);
  // The framework's options take std::string values, and getLaunchMode relies on that type:
  // as<std::string>() throws for another type, and the launch mode would then read as empty.
  description.add_options()(optionName(program_option::launch, 'l').c_str(), po::value<std::string>(),
                            "Launch mode")(optionName(program_option::force, 'f').c_str(),
                                           po::value<std::string>(), "Force")(
      optionName(program_option::path, 'p').c_str(), po::value<std::string>(), "Path")(
      optionName(program_option::require, 'r').c_str(), po::value<std::string>(), "Require")(
      optionName(program_option::setup, 's').c_str(), po::value<std::string>(), "Setup")(
      optionName(program_option::cdsetting, 'c').c_str(), po::value<std::string>(), "CDSetting")(
      optionName(program_option::oldver, 'v').c_str(), po::value<std::string>(),
      "Old plugin version : needed when launchmode is \"update\"");
  description.add(ownOptions);
  return description;
}

// The other overloads turn their input into a word list and end here. The list must hold arguments
// only, without the program path. Whatever goes wrong in parsing, checking or storing leaves as
// the one logged invalid_program_options error, so callers need not know Boost's exceptions.
po::variables_map PluginFramework::parseProgramOptions(const std::vector<std::string>& arguments,
                                                       const po::options_description& ownOptions) {
  try {
    po::options_description description = createProgramOptionsDescription(ownOptions);
    // No positional words: without this description the parser would silently drop them.
    po::positional_options_description noPositional;
    // The default style takes a value after a space or an equals sign for long names, after a
    // space or directly attached for short ones, and also accepts an unambiguous beginning of a
    // long name.
    po::parsed_options parsed = po::command_line_parser(arguments)
                                    .options(description)
                                    .positional(noPositional)
                                    .style(po::command_line_style::default_style)
                                    .run();
    for (const auto& option : parsed.options) {
      // A named option has a key and position_key -1. An entry that looks like a bare word or an
      // unknown name is refused here even if the parser let it through.
      if (option.string_key.empty() || option.position_key >= 0 || option.unregistered) {
        throwInvalidOptions();
      }
    }
    po::variables_map options;
    // Storing converts the values and throws when a single-valued option is given twice, so a
    // duplicate also ends as invalid options.
    po::store(parsed, options);
    po::notify(options);
    return options;
  } catch (const MessageError&) {
    // This error was already logged by throwInvalidOptions. Without this branch the catch-all
    // below would log it a second time.
    throw;
  } catch (...) {
    throwInvalidOptions();
  }
}

po::variables_map PluginFramework::parseProgramOptions(const std::string& commandLine,
                                                       const po::options_description& ownOptions) {
  std::vector<std::string> arguments;
  // Only the splitting is guarded. The parse call stays outside the try because it logs and throws
  // its own error, which would otherwise be logged twice.
  try {
    arguments = platform::splitCommandLine(commandLine);
  } catch (...) {
    throwInvalidOptions();
  }
  return parseProgramOptions(arguments, ownOptions);
}

po::variables_map PluginFramework::parseProgramOptions(int argc, const char* const argv[],
                                                       const po::options_description& ownOptions) {
  std::vector<std::string> arguments;
  // Starts at 1 to leave out the program path. A null argv or an argc of 0 gives an empty list,
  // which parses as no options, and null entries are skipped.
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    if (argv[i] != nullptr) arguments.emplace_back(argv[i]);
  }
  return parseProgramOptions(arguments, ownOptions);
}

// Never reports a problem: an absent option, a value of another type and text that cannot be
// converted all come back as an empty string, so callers cannot tell these cases apart.
std::wstring PluginFramework::getLaunchMode(const po::variables_map& options) {
  auto it = options.find(program_option::launch);
  if (it == options.end() || it->second.empty()) return std::wstring();
  try {
    return StringUtl::fromUtf8(it->second.as<std::string>());
  } catch (...) {
    return std::wstring();
  }
}

bool PluginFramework::isLimitedCommunication(const po::variables_map& options, const std::wstring& caption,
                                             const std::wstring& text) {
  bool limited = false;
  isLimitedCommunication(options, caption, text, limited);
  return limited;
}

void PluginFramework::isLimitedCommunication(const po::variables_map& options, const std::wstring& caption,
                                             const std::wstring& text, bool& limited) {
  // The flag is written before the message box appears, so the caller's variable already holds the
  // answer while the box is open. With both texts empty the check is silent, which is how
  // beginPluginProgram uses it; one non-empty text is enough to show the box.
  limited = getLaunchMode(options) == launch_mode::start_limited_communication;
  if (limited && (!caption.empty() || !text.empty())) {
    showProgramMessageBox(text, caption, platform::message_box_style::ok);
  }
}

// ---- main program ----

po::options_description PluginFrameworkForN::createProgramOptionsDescription() {
  // These are switches without a value: their presence alone carries the meaning, and a form with
  // "=value" is refused by the parser.
  po::options_description description(kLineLength, kMinDescriptionWidth);
  description.add_options()(optionName(program_switch::install, 'i').c_str(), "Install")(
      optionName(program_switch::uninstall, 'u').c_str(), "Uninstall")(
      optionName(program_switch::stop, 's').c_str(), "Stop process")(
      optionName(program_switch::update, 'p').c_str(), "Update")(
      optionName(program_switch::autoupdated, 'a').c_str(), "Auto update")(
      optionName(program_switch::cdinstall, 'c').c_str(), "CD Install")(
      optionName(program_switch::logtransmission, 'o').c_str(), "Log Transmission")(
      optionName(program_switch::updatabledriversnotification, 'd').c_str(),
      "Updatable Drivers Notification")(optionName(program_switch::installedbydriverinstaller, 'n').c_str(),
                                        "Installed By Driver Installer");
  return description;
}

// The switches go in as the caller's own options, so parsing and errors are those of
// PluginFramework::parseProgramOptions.
po::variables_map PluginFrameworkForN::parseProgramOptions(const std::string& commandLine) {
  return PluginFramework::parseProgramOptions(commandLine, createProgramOptionsDescription());
}

po::variables_map PluginFrameworkForN::parseProgramOptions(int argc, const char* const argv[]) {
  return PluginFramework::parseProgramOptions(argc, argv, createProgramOptionsDescription());
}

po::variables_map PluginFrameworkForN::parseProgramOptions(const std::vector<std::string>& arguments) {
  return PluginFramework::parseProgramOptions(arguments, createProgramOptionsDescription());
}

}  // namespace tessaband::plugin
