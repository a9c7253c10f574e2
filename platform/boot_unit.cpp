#include "platform/boot_unit.h"

#include <sys/stat.h>

#include "platform/machine.h"
#include "platform/module.h"
#include "platform/scm_store.h"
#include "platform/system_files.h"
#include "platform/trusted_path.h"

namespace tessaband::platform::scm {
namespace {

namespace fs = std::filesystem;

bool anyAutomaticService() {
  for (const std::string& name : store::list()) {
    ServiceConfig config;
    if (store::read(name, config) && config.startType == StartType::Auto) return true;
  }
  return false;
}

bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A word of a unit's command line: quoted, with the characters systemd treats specially escaped.
std::string unitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string bootUnitText(const fs::path& platformctl) {
  std::string text =
      "[Unit]\n"
      "Description=Tessaband services with automatic start\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=yes\n";
  if (isIsolatedMachine())
    text += "Environment=" + unitWord("TESSABAND_ROOT=" + machineRoot().string()) + "\n";
  // A service that fails to start does not fail the unit: that would end the services that did
  // start and keep the stop from running at shutdown.
  text += "ExecStart=-" + unitWord(platformctl.string()) + " boot\n";
  text += "ExecStop=" + unitWord(platformctl.string()) + " shutdown\n";
  text += "TimeoutStartSec=" + std::to_string(kBootUnitStartTimeoutSec) + "\n";
  text += "TimeoutStopSec=" + std::to_string(kBootUnitStopTimeoutSec) + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

fs::path bootTool() {
  const fs::path self = executablePath();
  if (self.empty()) return {};
  if (self.filename() == "platformctl") return self;
  fs::path tool = self.parent_path().parent_path() / "bin" / "platformctl";
  return isRegularFile(tool) ? tool : fs::path();
}

std::error_code syncBootUnit() {
  if (!system_files::systemdIsInit()) return {};
  if (!anyAutomaticService()) {
    std::error_code ec = system_files::removeEntry(kBootUnitLink);
    std::error_code ec2 = system_files::removeEntry(kBootUnitFile);
    return ec ? ec : ec2;
  }
  const fs::path tool = bootTool();
  if (tool.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // The unit runs the tool as root at every start: one that another account could replace is refused.
  if (!checkTrustedPath(tool)) return std::make_error_code(std::errc::operation_not_permitted);
  if (std::error_code ec = system_files::writeFile(kBootUnitFile, bootUnitText(tool), 0644)) return ec;
  return system_files::writeLink(kBootUnitLink, std::string("/") + kBootUnitFile);
}

}  // namespace tessaband::platform::scm
