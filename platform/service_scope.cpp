/*
 * Prepares the start of a service program in a systemd scope: whether to use systemd-run at all,
 * which unit name is free, and the description and argument vector to pass. The launcher carries
 * the unit lookup that the naming step calls, and the chosen name then goes into the command.
 * Nothing here starts the service; the only process run is systemctl, to ask about a unit.
 */
#include "platform/service_scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/boot_unit.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/utf8.h"

namespace tessaband::platform::scm {

namespace {

bool unitNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '-';
}

// systemd's LoadState of the unit through the host's systemctl ("not-found" when it has none of
// the name), waited for at most ten seconds; nullopt when it cannot be asked.
std::optional<bool> hostUnitExists(const std::string& unit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  files::Descriptor reading(ends[0]);
  files::Descriptor writing(ends[1]);
  // Its answer is one short line: it fits the pipe, so systemctl ends without a reader.
  const bool answered = runHostSystemctl({"show", "--property=LoadState", "--value", "--", unit},
                                         std::chrono::seconds(10), writing.get());
  // Our own write end must be closed before reading; otherwise a read from a pipe that got no
  // answer would wait forever.
  writing = files::Descriptor();
  std::string answer(256, '\0');
  const ssize_t got = ::read(reading.get(), answer.data(), answer.size());
  if (!answered || got <= 0) return std::nullopt;
  answer.resize(static_cast<size_t>(got));
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer.empty()) return std::nullopt;
  // Any other load state, "masked" for example, counts as a name in use.
  return answer != "not-found";
}

}  // namespace

ServiceLauncher machineServiceLauncher() {
  ServiceLauncher launcher;
  if (isLiveSystemdHost()) {
    launcher.systemdRun = kSystemdRun;
    launcher.unitExists = hostUnitExists;
  }
  return launcher;
}

std::string scopeUnitName(const std::string& folder, const UnitLookup& unitExists,
                          std::chrono::milliseconds goneWait) {
  std::string unit = "tessaband-";
  // Works byte by byte, so a two-byte UTF-8 letter such as "ü" becomes "__".
  for (char c : folder) unit += unitNameCharacter(c) ? c : '_';
  if (unitExists) {
    const std::string stable = unit + ".scope";
    const auto deadline = std::chrono::steady_clock::now() + goneWait;
    for (;;) {
      const std::optional<bool> exists = unitExists(stable);
      if (!exists) break;
      if (!*exists) return stable;
      // Tested after the lookup, so even a zero wait asks once. At 3000 ms with quick answers, the
      // name is asked for about 16 times, 200 ms apart.
      if (std::chrono::steady_clock::now() >= deadline) {
        for (int n = 2; n <= 9; ++n) {
          const std::string next = unit + "-" + std::to_string(n) + ".scope";
          const std::optional<bool> taken = unitExists(next);
          // A lookup without an answer ends the numbering too, and the random name below is used.
          if (!taken) break;
          if (!*taken) return next;
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::string random = system::createUuid();
  // Without the dashes the first 12 characters are all digits: "123e4567-e89b-..." gives
  // "123e4567e89b".
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  return unit + "-" + random.substr(0, 12) + ".scope";
}

std::string scopeDescription(const std::string& serviceName, const std::string& folder) {
  std::u32string points;
  // Decoding must come first, as it fills points. The ranges cover the control characters below
  // 0x20 and from 0x7f to 0x9f.
  const bool printable = utf8::decodeUtf8(serviceName, points) &&
                         std::none_of(points.begin(), points.end(),
                                      [](char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); });
  return "Tessaband service " + (printable ? serviceName : folder);
}

std::vector<std::string> scopeCommand(const std::filesystem::path& systemdRun, const std::string& unit,
                                      const std::string& description,
                                      const std::vector<std::string>& command) {
  // --collect unloads the scope even after a failure, which frees its name for the next start. The
  // "--" keeps arguments of the command that begin with a dash from being read as options of
  // systemd-run.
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
