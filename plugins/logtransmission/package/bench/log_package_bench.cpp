// One side of scripts/bench-log-package.sh: the log package of PRINTERS printers, each with one
// driver log and one store-app log, on the machine root that TESSABAND_ROOT names.
//   log_package_bench prepare PRINTERS   writes the two log trees and the profiles folder setting
//   log_package_bench machine HOME       only the profiles folder setting (HOME: a prepared root's
//                                        home), for a fresh machine root beside the prepared trees
//   log_package_bench build PRINTERS     builds the package once; prints "seconds=<wall time>
//                                        wchar=<bytes the process wrote> package=<its size>
//                                        files=<its size and that of the parts made beside it>"
// The trees: <root>/ProgramData/MARVU_DRV/PrinterN/mlog/a.json and
// <root>/home/UserA/AppData/Local/Packages/VendorMARVUDriverUtility_x/LocalState/MARVU_DRV/PrinterN/mlog/x.json.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"

namespace fs = std::filesystem;
using namespace tessaband::lidra;
namespace reg = tessaband::platform::registry;

namespace {

class Printers : public PrinterSourceIF {
 public:
  explicit Printers(int count) : m_count(count) {}
  EnumResult enumeratePrinters(std::vector<SpoolerPrinter>& out, std::int64_t& errorCode) override {
    errorCode = 0;
    for (int i = 0; i < m_count; ++i) out.push_back({name(i), std::wstring(L"MARVU Model 1")});
    return EnumResult::Ok;
  }
  bool getDriverInfo(const std::wstring&, DriverInfo& info) override {
    info = DriverInfo{std::wstring(L"MARVU"), 3, 0x0001000200000000ull};
    return true;
  }
  static std::wstring name(int i) { return L"Printer" + std::to_wstring(i); }

 private:
  int m_count;
};

class Displays : public DisplaySourceIF {
 public:
  std::vector<MonitorSize> activeMonitors() override { return {{1920, 1080}}; }
};

// About 8 KiB of log lines that differ per printer.
std::string logText(int printer, const char* kind) {
  std::string out;
  for (int line = 0; out.size() < 8192; ++line)
    out += "{\"time\":\"2025-03-07T09:05:" + std::to_string(line % 60) +
           "\",\"printer\":" + std::to_string(printer) + ",\"" + kind + "\":\"job " +
           std::to_string(line * 7919 % 10007) + " done\"}\n";
  return out;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The bytes this process has written so far (write and pwrite of every kind of file).
unsigned long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

bool setProfilesFolder(const fs::path& home) {
  return reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                        tessaband::platform::host::kProfilesFolderValue, home.string()) == reg::Status::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* rootText = std::getenv("TESSABAND_ROOT");
  const std::string mode = argc == 3 ? argv[1] : "";
  const int printers = argc == 3 && mode != "machine" ? std::atoi(argv[2]) : 1;
  if (!rootText || (mode != "prepare" && mode != "build" && mode != "machine") || printers < 1) {
    std::fprintf(stderr, "usage: TESSABAND_ROOT=ROOT %s prepare|build PRINTERS | machine HOME\n", argv[0]);
    return 2;
  }
  const fs::path root = rootText;
  if (mode == "machine") return setProfilesFolder(argv[2]) ? 0 : 1;
  if (mode == "prepare") {
    const fs::path home = root / "home";
    const fs::path store =
        home / "UserA/AppData/Local/Packages/VendorMARVUDriverUtility_x/LocalState/MARVU_DRV";
    for (int i = 0; i < printers; ++i) {
      const std::string name = "Printer" + std::to_string(i);
      write(root / "ProgramData/MARVU_DRV" / name / "mlog/a.json", logText(i, "driver"));
      write(store / name / "mlog/x.json", logText(i, "store"));
    }
    const fs::path sys = root / "sys";
    write(sys / "cpu/cpu0/topology/physical_package_id", "0\n");
    write(sys / "cpu/cpu0/topology/core_id", "0\n");
    write(sys / "pci/0000:00:02.0/class", "0x030000\n");
    write(sys / "pci/0000:00:02.0/vendor", "0x1002\n");
    return setProfilesFolder(home) ? 0 : 1;
  }
  LogTransmissionSources sources;
  sources.printers = std::make_shared<Printers>(printers);
  sources.displays = std::make_shared<Displays>();
  sources.cpuRoot = root / "sys/cpu";
  sources.pciRoot = root / "sys/pci";
  LogTransmissionData data(sources);
  std::wstring path;
  const auto start = std::chrono::steady_clock::now();
  const bool built = data.createLogTransmissionFile(L"0f1e2d3c-aaaa-bbbb-cccc-000000000001", 1, path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!built) {
    std::fprintf(stderr, "the package was not built\n");
    return 1;
  }
  const unsigned long long wrote = bytesWritten();
  std::error_code ec, walk;
  const auto size = fs::file_size(fs::path(path), ec);
  // The package and the parts made beside it on the way (the two log archives, information.json).
  unsigned long long files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path(), walk))
    if (entry.is_regular_file(walk)) files += entry.file_size(walk);
  std::printf("seconds=%.4f wchar=%llu package=%llu files=%llu\n", seconds, wrote,
              ec ? 0ull : static_cast<unsigned long long>(size), files);
  return 0;
}
