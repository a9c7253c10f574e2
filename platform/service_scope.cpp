#include "platform/service_scope.h"

#include <algorithm>

#include "platform/boot_unit.h"
#include "platform/system.h"
#include "platform/utf8.h"

namespace tessaband::platform::scm {

namespace {

bool unitNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

ServiceLauncher machineServiceLauncher() {
  ServiceLauncher launcher;
  if (isLiveSystemdHost()) launcher.systemdRun = kSystemdRun;
  return launcher;
}

std::string scopeUnitName(const std::string& folder) {
  std::string unit = "tessaband-";
  for (char c : folder) unit += unitNameCharacter(c) ? c : '_';
  std::string random = system::createUuid();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  return unit + "-" + random.substr(0, 12) + ".scope";
}

std::string scopeDescription(const std::string& serviceName, const std::string& folder) {
  std::u32string points;
  const bool printable = utf8::decodeUtf8(serviceName, points) &&
                         std::none_of(points.begin(), points.end(),
                                      [](char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); });
  return "Tessaband service " + (printable ? serviceName : folder);
}

std::vector<std::string> scopeCommand(const std::filesystem::path& systemdRun, const std::string& unit,
                                      const std::string& description,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv{
      systemdRun.string(),
      "--scope",
      "--quiet",
      "--collect",
      "--unit=" + unit,
      "--description=" + description,
      // Stopped after the boot unit, whose stop ends every service through its stop control.
      std::string("--property=Before=") + kBootUnitName,
      "--",
  };
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace tessaband::platform::scm
