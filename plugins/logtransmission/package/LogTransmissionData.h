#pragma once
// The log package: one zip in the plug-in's temporary folder ("_temp/mtesslog/") named
// "<installation id>_<YYYY-MM-DDhhmmss>.zip" that holds, in this order,
//   "MARVU_DRV.zip"     the maker's driver logs below <common application data>/MARVU_DRV/,
//   "information.json"  system and printer facts,
//   "V4Store.zip"       the store-app driver-utility logs of every home folder below the
//                       profiles folder (AppData/Local/Packages/<package>/LocalState/MARVU_DRV/
//                       <printer>/).
// Only printers whose driver comes from a maker of the brand family are reported, and printer and
// user folder names travel only as name hashes (name_hash.h).
//
// The build runs as root over folders that other accounts can write: the walks never enter a
// linked folder and take only regular files, read without following a link and checked to lie
// below the walked folder, in pieces; a log file larger than 16 MiB, one that would take the
// package's log files past 64 MiB, and one with a "\" in a name are left out with an "[Error]"
// line. The package holds other accounts' private logs: its folder is the builder's alone (0700)
// and every file the build writes is created new, 0600 (platform/exclusive_file.h); whoever
// uploads the package is handed it by the plug-in.
//
// Every operation catches what it throws, logs it as "[Error]" and answers false, 0 or an empty
// text, unless its comment says otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "plugins/logtransmission/package/Zipper.h"
#include "plugins/logtransmission/package/information_json.h"
#include "plugins/logtransmission/package/probes.h"

namespace tessaband::lidra {

// One printer of the brand family.
struct IconInformation {
  std::wstring printerName;
  std::wstring driverName;
  std::wstring hashedPrinterName;
  std::uint32_t driverVersionNumber = 0;
  std::string driverVersion;  // "1.2.3.4"
};

// The maker's manufacturer words, lower case, in a fixed order.
const std::vector<std::wstring>& brandFamilyList();
// The printers of the last package build (process-wide; written only by the build).
std::vector<IconInformation>& iconInformationList();

// Where the facts come from. Missing sources count as none: no printer, no display.
struct LogTransmissionSources {
  std::shared_ptr<PrinterSourceIF> printers;
  std::shared_ptr<DisplaySourceIF> displays;
  std::filesystem::path cpuRoot = kDefaultCpuRoot;
  std::filesystem::path pciRoot = kDefaultPciRoot;
  // The local time of the build; the clock when empty.
  std::function<TimeUtl::DateTime()> localTime;
};

class LogTransmissionData {
 public:
  explicit LogTransmissionData(LogTransmissionSources sources = LogTransmissionSources());
  virtual ~LogTransmissionData();

  // Builds the package; true only when all three entries were produced. The path is set once the
  // name is known, also when the zip then cannot be made.
  bool createLogTransmissionFile(const std::wstring& installationId, std::uint32_t installType,
                                 std::wstring& packagePath);
  // Removes the plug-in's temporary folder with everything in it; a failed removal is thrown.
  bool deleteLogTransmissionFile();

  bool writeInformationFile(const std::wstring& installationId, std::uint32_t installType, Zipper& zip);
  bool getSystemInformation(const std::wstring& installationId, std::uint32_t installType, JsonValue& out);
  bool getDisplayResolution(JsonValue& out);
  bool getCPUInfo(JsonValue& out);
  bool getCPUPhysicalCoreData(std::string& out);
  bool getGPUInfo(JsonValue& out);
  bool getPrinterInformation(JsonValue& out);
  void getPrinterDriverInfo(JsonValue& out);
  bool getCustomizedDriverSettingRegistryData(const std::wstring& printerName, std::uint32_t version,
                                              std::wstring& out);

  // The printer list.
  void setIconInformationList();
  void setIconInformationListFromPrinterInfo2(const SpoolerPrinter& printer);
  bool getEnumPrinters(std::vector<SpoolerPrinter>& printers);
  bool isMarvuFamilyOEM(const DriverInfo& info);

  // The nested archives.
  bool addDriverLogFile(Zipper& zip);
  bool addV4StoreLogFile(Zipper& zip);
  bool createV4StoreLogFile(std::wstring& archivePath);
  bool getUserFolderPath(std::wstring& profilesFolder);
  bool addV4StoreLogFileByAllUsers(Zipper& zip, const std::wstring& profilesFolder);
  bool addV4StoreLogFileByPackages(Zipper& zip, const std::wstring& profilesFolder,
                                   const std::wstring& packagesFolder);
  void addV4StoreLogFileByPrinterIconName(Zipper& zip, const std::wstring& profilesFolder,
                                          const std::wstring& printerLogFolder);

  // Entry names: the components of a path below the walked folder joined with "\", the one at
  // `index` rewritten by `rule`. False (and an empty name) without a rule, with too few
  // components or when the rule fails.
  using ComponentRule = std::function<bool(const std::wstring& component, std::wstring& replacement)>;
  static bool makeZipEntryName(const std::vector<std::wstring>& components, std::wstring& entryName,
                               std::size_t index, const ComponentRule& rule);
  static bool hashPathComponent(const std::wstring& component, std::wstring& replacement);
  static bool lookUpPrinterComponent(const std::wstring& component, std::wstring& replacement);
  // The text the two log patterns are searched in: the components joined with "\".
  static std::wstring joinComponents(const std::vector<std::wstring>& components);
  static bool matchesGuiLogPattern(const std::wstring& relativeText);
  static bool matchesModuleLogPattern(const std::wstring& relativeText);

  // The folder of the package and its nested archives ("" when it cannot be prepared).
  static std::wstring temporaryFolder();
  // <common application data>/MARVU_DRV/
  static std::wstring driverLogRoot();

 private:
  // Copies the file into the archive in pieces. A log file (`isLogFile`) larger than 16 MiB, or one
  // that would take the package's log files past 64 MiB, is left out with an "[Error]" line.
  bool addFileToZip(Zipper& zip, const std::wstring& entryName, const std::filesystem::path& file,
                    const std::filesystem::path& walkedRoot, bool isLogFile);
  static bool hasPlainComponents(const std::vector<std::wstring>& components);

  LogTransmissionSources m_sources;
  std::uint64_t m_packageLogBytes = 0;  // the log files' bytes in the package being built
};

}  // namespace tessaband::lidra
