#pragma once
// The narrow interfaces through which the log package asks the machine: the print server, the
// displays of the session, and the processor and graphics facts of sysfs. The CUPS and XRandR
// forms live in tb_logtransmission_probes (printer_sources.h), which alone links libcups and
// libXrandr; the sysfs forms take their roots so that tests can pass fixture trees. None of them
// logs: LogTransmissionData reports what they answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaband::lidra {

// One queue as the print server lists it.
struct SpoolerPrinter {
  std::optional<std::wstring> printerName;
  std::optional<std::wstring> driverName;
};

// What the package reads of a queue's driver.
struct DriverInfo {
  std::optional<std::wstring> manufacturer;
  std::uint32_t version = 3;      // driver model version
  std::uint64_t fileVersion = 0;  // four 16-bit parts, most significant first
};

class PrinterSourceIF {
 public:
  enum class EnumResult { Ok, Empty, Failed };
  virtual ~PrinterSourceIF() = default;
  // The local queues in the server's order. Empty: the server has none. Failed: errorCode holds
  // the server's error.
  virtual EnumResult enumeratePrinters(std::vector<SpoolerPrinter>& printers, std::int64_t& errorCode) = 0;
  // The driver of one queue; false when it cannot be read (a queue without driver description).
  virtual bool getDriverInfo(const std::wstring& printerName, DriverInfo& info) = 0;
};

struct MonitorSize {
  int width = 0;
  int height = 0;
};

class DisplaySourceIF {
 public:
  virtual ~DisplaySourceIF() = default;
  // The active monitors of the session's display; empty without a display.
  virtual std::vector<MonitorSize> activeMonitors() = 0;
};

inline constexpr const char kDefaultCpuRoot[] = "/sys/devices/system/cpu";
inline constexpr const char kDefaultPciRoot[] = "/sys/bus/pci/devices";

// The processor vendor text of cpuid leaf 0 (EBX, EDX, ECX); nullopt where there is no cpuid.
std::optional<std::string> cpuVendor();
// The distinct (physical_package_id, core_id) pairs of the cpuN folders under `cpuRoot`; nullopt
// when none can be read.
std::optional<std::size_t> physicalCoreCount(const std::filesystem::path& cpuRoot);
// The vendor ids of the PCI devices of display class (0x03xxxx) under `pciRoot`, in the order of
// the device names; nullopt when the folder cannot be listed.
std::optional<std::vector<std::uint32_t>> displayAdapterVendors(const std::filesystem::path& pciRoot);

}  // namespace tessaband::lidra
