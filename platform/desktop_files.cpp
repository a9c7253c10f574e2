#include "platform/desktop_files.h"

#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/system_files.h"

namespace tessaband::platform::desktop {
namespace {

namespace fs = std::filesystem;

// A value of a desktop entry: no line breaks; "\" doubled as the format asks.
std::string entryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// An argument of an Exec key: quoted when it holds a reserved character, with '"', '`', '$' and '\'
// escaped inside the quotes and '%' doubled (the field codes).
std::string execArgument(const std::string& word) {
  bool quote = word.empty();
  std::string inner;
  for (char c : word) {
    if (std::string(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
    if (c == '%') inner += '%';
    inner += c;
  }
  // The entry's value escapes once more: every "\" of the argument is written "\\".
  return entryValue(quote ? "\"" + inner + "\"" : inner);
}

}  // namespace

std::string menuEntryText(const fs::path& program, const std::string& name, const std::string& comment) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         entryValue(name) +
         "\n"
         "Comment=" +
         entryValue(comment) +
         "\n"
         "Exec=pkexec " +
         execArgument(program.string()) +
         "\n"
         "Terminal=false\n"
         "Categories=System;\n";
}

std::string polkitActionText(const fs::path& program, const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
         "<policyconfig>\n"
         "  <vendor>MARVU</vendor>\n"
         "  <action id=\"" +
         std::string(kPolkitActionId) +
         "\">\n"
         "    <description>Run " +
         internal::xmlText(name) +
         "</description>\n"
         "    <message>Authentication is required to run " +
         internal::xmlText(name) +
         "</message>\n"
         "    <defaults>\n"
         "      <allow_any>auth_admin</allow_any>\n"
         "      <allow_inactive>auth_admin</allow_inactive>\n"
         "      <allow_active>auth_admin_keep</allow_active>\n"
         "    </defaults>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
         internal::xmlText(program.string()) +
         "</annotate>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

std::string autostartEntryText(const fs::path& agent) {
  // A machine other than the default one names its root to the agent.
  std::string exec = isIsolatedMachine()
                         ? "env " + execArgument("TESSABAND_ROOT=" + machineRoot().string()) + " "
                         : std::string();
  exec += execArgument(agent.string());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessaband session agent\n"
         "Comment=Tells the Tessaband service that this user has logged on\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

std::error_code installDesktopFiles(const fs::path& program, const fs::path& agent, const std::string& name,
                                    const std::string& comment) {
  std::error_code first;
  std::vector<std::pair<const char*, std::string>> files;
  if (!agent.empty()) files.emplace_back(kAutostartEntryFile, autostartEntryText(agent));
  // pkexec keeps no environment: an entry of another machine root would start the program on the
  // default one. Such a machine gets neither the entry nor the action that serves it.
  if (!isIsolatedMachine()) {
    files.emplace_back(kMenuEntryFile, menuEntryText(program, name, comment));
    files.emplace_back(kPolkitActionFile, polkitActionText(program, name));
  }
  for (const auto& [file, text] : files) {
    std::error_code ec = system_files::writeFile(file, text, 0644);
    if (ec && !first) first = ec;
  }
  // No agent: no entry names one, an earlier install's neither.
  if (agent.empty()) {
    std::error_code ec = system_files::removeEntry(kAutostartEntryFile);
    if (ec && !first) first = ec;
  }
  return first;
}

std::error_code removeDesktopFiles() {
  std::error_code first;
  for (const char* file : {kMenuEntryFile, kPolkitActionFile, kAutostartEntryFile}) {
    std::error_code ec = system_files::removeEntry(file);
    if (ec && !first) first = ec;
  }
  return first;
}

}  // namespace tessaband::platform::desktop
