/*
 * Answers three questions about the hardware: the processor vendor from the cpuid instruction, the
 * number of physical cores and the display adapter vendors from small sysfs text files. The two
 * sysfs probes walk a folder, read its attributes with readLine() and turn them into numbers with
 * parseNumber(). An entry with a missing file or a malformed number is skipped, while a folder
 * that cannot be opened gives nullopt.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "plugins/logtransmission/package/probes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tessaband::lidra {

namespace {

// The first line of a small sysfs file; nullopt when it cannot be read.
std::optional<std::string> readLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<unsigned long long> parseNumber(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    // With base 16 std::stoull accepts the 0x prefix that sysfs writes, as in 0x1002.
    unsigned long long value = std::stoull(text, &used, base);
    // The whole text must be the number, so "12x" is refused and not read as 12.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

bool isCpuFolderName(const std::string& name) {
  // At least one digit must follow the prefix: "cpu12" passes, "cpu" and "cpufreq" do not.
  if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> cpuVendor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
  std::string vendor(12, '\0');
  for (int i = 0; i < 4; ++i) {
    // Each register holds four characters, lowest byte first; the text runs through EBX, EDX and
    // then ECX.
    vendor[i] = static_cast<char>((ebx >> (8 * i)) & 0xFF);
    vendor[4 + i] = static_cast<char>((edx >> (8 * i)) & 0xFF);
    vendor[8 + i] = static_cast<char>((ecx >> (8 * i)) & 0xFF);
  }
  return vendor;
#else
  return std::nullopt;
#endif
}

std::optional<std::size_t> physicalCoreCount(const std::filesystem::path& cpuRoot) {
  std::error_code ec;
  std::filesystem::directory_iterator it(cpuRoot, ec);
  if (ec) return std::nullopt;
  // Threads of one core share a pair and count once. The package id is part of the pair because
  // core ids repeat from one package to the next.
  std::set<std::pair<unsigned long long, unsigned long long>> cores;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (!isCpuFolderName(it->path().filename().string())) continue;
    auto package = readLine(it->path() / "topology" / "physical_package_id");
    auto core = readLine(it->path() / "topology" / "core_id");
    if (!package || !core) continue;  // an offline processor has no topology
    auto p = parseNumber(*package, 10);
    auto c = parseNumber(*core, 10);
    if (!p || !c) continue;
    cores.emplace(*p, *c);
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be checked here too.
  if (ec || cores.empty()) return std::nullopt;
  return cores.size();
}

std::optional<std::vector<std::uint32_t>> displayAdapterVendors(const std::filesystem::path& pciRoot) {
  std::error_code ec;
  std::filesystem::directory_iterator it(pciRoot, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> devices;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    devices.push_back(it->path());
  }
  // A directory is listed in no particular order; sorting makes the result repeatable.
  std::sort(devices.begin(), devices.end());
  std::vector<std::uint32_t> vendors;
  for (const auto& device : devices) {
    auto cls = readLine(device / "class");
    auto vendor = readLine(device / "vendor");
    if (!cls || !vendor) continue;
    auto c = parseNumber(*cls, 16);
    auto v = parseNumber(*vendor, 16);
    if (!c || !v || *v > 0xFFFFFFFFull) continue;
    // The base class is the third byte: 0x030000 gives 0x03 and is kept, 0x040300 gives 0x04 and
    // is not.
    if (((*c >> 16) & 0xFF) != 0x03) continue;
    vendors.push_back(static_cast<std::uint32_t>(*v));
  }
  // A machine without a display adapter gives an empty list here, not nullopt.
  return vendors;
}

}  // namespace tessaband::lidra
