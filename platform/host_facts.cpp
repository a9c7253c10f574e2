/*
 * Reads machine settings from the registry and facts from uname and sysconf, and converts text
 * with iconv. The functions share no state and can be called in any order. A missing value ends in
 * a default or an empty optional, not in an error code.
 */
#include "platform/host_facts.h"

#include <iconv.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/registry.h"

namespace tessaband::platform::host {

std::string cupsServerSetting() {
  auto value = registry::getString(registry::Hive::LocalMachine, kPlatformSettingsKey, kCupsServerValue);
  return value ? *value : std::string();
}

std::filesystem::path profilesFolder() {
  auto value = registry::getString(registry::Hive::LocalMachine, kPlatformSettingsKey, kProfilesFolderValue);
  if (value && !value->empty()) return std::filesystem::path(*value);
  return std::filesystem::path(kDefaultProfilesFolder);
}

std::optional<std::pair<unsigned, unsigned>> parseKernelRelease(std::string_view release) {
  auto number = [&release](std::size_t& pos) -> std::optional<unsigned> {
    std::size_t start = pos;
    unsigned long value = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(release[pos] - '0');
      if (value > 0xFFFFFFFFul) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    return static_cast<unsigned>(value);
  };
  // For "6.1.0-18-amd64" the first call stops at the dot with pos 1, the second starts at 2 and
  // reads 1; the rest is ignored. "6." gives nullopt, since number needs at least one digit.
  std::size_t pos = 0;
  auto major = number(pos);
  if (!major || pos >= release.size() || release[pos] != '.') return std::nullopt;
  ++pos;
  auto minor = number(pos);
  if (!minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

std::optional<std::pair<unsigned, unsigned>> kernelVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  return parseKernelRelease(names.release);
}

std::optional<unsigned long> onlineProcessorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) return std::nullopt;
  return static_cast<unsigned long>(count);
}

std::optional<std::string> convertToUtf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> input(bytes.begin(), bytes.end());
  char* in = input.data();
  std::size_t inLeft = input.size();
  char chunk[1024];
  bool ok = true;
  while (inLeft > 0) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof(chunk);
    std::size_t r = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
    out.append(chunk, sizeof(chunk) - dstLeft);
    // E2BIG only means that chunk is full: its bytes are already in out, and the next round goes
    // on where in and inLeft now stand. Any other error, such as a sequence cut off at the end,
    // fails the whole conversion.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* dst = chunk;
    std::size_t dstLeft = sizeof(chunk);
    // A call without input makes iconv write out what it still holds back; without it the last
    // character of some character sets could be lost.
    if (::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) ok = false;
    out.append(chunk, sizeof(chunk) - dstLeft);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tessaband::platform::host
