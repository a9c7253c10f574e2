/*
 * Builds one zip package of driver logs, store-app logs and a JSON description of the machine.
 * createLogTransmissionFile empties the temporary folder, reloads the shared printer list and then
 * runs the three adding steps, each of which writes a file into that folder and copies it into the
 * package through addFileToZip. The printer list must be loaded before these steps, because it
 * supplies the JSON's printer entries, decides which module logs are taken and gives the hashed
 * names that replace printer names. A byte count in the object limits the logs of both nested
 * archives together, so one object builds one package at a time.
 */
#include "plugins/logtransmission/package/LogTransmissionData.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <system_error>

#include "common/CommonDirectory.h"
#include "common/LockedFile.h"
#include "common/Logging.h"
#include "common/RegistryUtl.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "common/UILanguage.h"
#include "platform/calendar.h"
#include "platform/exclusive_file.h"
#include "platform/files.h"
#include "platform/host_facts.h"
#include "platform/named_object.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/name_hash.h"
#include "plugins/logtransmission/shared/log_transmission_defs.h"

namespace fs = std::filesystem;

namespace tessaband::lidra {

namespace {

constexpr const wchar_t kDriverLogFolder[] = L"MARVU_DRV";
constexpr const wchar_t kDriverLogArchive[] = L"MARVU_DRV.zip";
constexpr const wchar_t kStoreLogArchive[] = L"V4Store.zip";
constexpr const wchar_t kInformationFile[] = L"information.json";
// Stands in the JSON where a value could not be read, so that the key is still there and the
// failure can be told from a real value.
constexpr const char kProbeError[] = "TSB ERROR";
constexpr const wchar_t kPrintersKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
// A log file larger than this is left out (as a PPD file is); so is every file that would take the
// log files of one package past the second limit.
constexpr std::uint64_t kMaxLogFileBytes = 16u << 20;
// 16u << 20 is 16777216 and 64u << 20 is 67108864, so four log files of the largest size just fill
// a package. The nested archives and information.json are not counted themselves.
constexpr std::uint64_t kMaxPackageLogBytes = 64u << 20;

fs::path fsPath(const std::wstring& text) { return fs::path(StringUtl::toUtf8Lossy(text)); }
std::wstring wide(const fs::path& path) { return StringUtl::fromUtf8Lossy(path.string()); }

// The indexes given to makeZipEntryName count these parts from 0: "a/b/c.json" gives "a", "b" and
// "c.json", and "c.json" has index 2.
std::vector<std::wstring> componentsOf(const fs::path& relative) {
  std::vector<std::wstring> out;
  for (const auto& part : relative) out.push_back(wide(part));
  return out;
}

// True for a folder that is not a link; a missing entry is false, other errors are thrown.
bool isRealFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// A printer name that names exactly one folder below MARVU_DRV.
bool isSingleComponent(const std::wstring& name) {
  // Appending an empty name or "." would stay in the same folder, ".." would leave it, and a "/"
  // would add levels or, in front, replace the whole path. A NUL would cut the path short when it
  // reaches the system.
  return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

// std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January 2024.
TimeUtl::DateTime localNow() {
  std::tm local{};
  platform::calendar::localTime(static_cast<std::int64_t>(std::time(nullptr)), local);
  TimeUtl::DateTime t;
  t.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  t.month = static_cast<std::uint16_t>(local.tm_mon + 1);
  t.day = static_cast<std::uint16_t>(local.tm_mday);
  t.hour = static_cast<std::uint16_t>(local.tm_hour);
  t.minute = static_cast<std::uint16_t>(local.tm_min);
  t.second = static_cast<std::uint16_t>(local.tm_sec);
  return t;
}

std::string versionText(std::uint64_t version) {
  return std::to_string((version >> 48) & 0xFFFF) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
         std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

const std::wregex& guiLogPattern() {
  static const std::wregex pattern(L"(gui\\\\log\\\\.+json)");
  return pattern;
}
const std::wregex& moduleLogPattern() {
  static const std::wregex pattern(L"(mlog\\\\.+json)");
  return pattern;
}

}  // namespace

// The words must stay in lower case, because both users lower their text before comparing.
// isMarvuFamilyOEM wants the whole manufacturer name to equal a word; the store-app search wants a
// word directly followed by "driverutility" within a folder name.
const std::vector<std::wstring>& brandFamilyList() {
  static const std::vector<std::wstring> list = {L"marvu",  L"brontaler", L"quellmark", L"dravent",
                                                 L"pomfry", L"vxo",       L"telko",     L"qv"};
  return list;
}

// One list for the whole process, refilled for each package. No lock guards its contents, so
// nothing else may read it while setIconInformationList runs.
std::vector<IconInformation>& iconInformationList() {
  static std::vector<IconInformation> list;
  return list;
}

LogTransmissionData::LogTransmissionData(LogTransmissionSources sources) : m_sources(std::move(sources)) {}

LogTransmissionData::~LogTransmissionData() = default;

// Creates the folder when needed and returns its path, or an empty string when that fails. Callers
// append a file name directly to the result, so they count on the path ending in a slash. For the
// same reason the loop below strips the ending: filename() of "/a/b/" is empty, that of "/a/b" is
// "b".
std::wstring LogTransmissionData::temporaryFolder() {
  const std::wstring path = TempStorage(kPluginName).getPath();
  if (path.empty()) return path;
  // The package holds other accounts' logs: only the builder enters its folder.
  fs::path folder = fsPath(path);
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  std::error_code ec;
  const platform::files::Descriptor parent = platform::files::openFolder(folder.parent_path(), ec);
  if (!parent.valid()) return std::wstring();
  platform::files::FolderForm form;
  form.owner = platform::files::effectiveUid();
  form.mode = 0700;
  // The folder is named relative to the open parent, so renaming or replacing the parent's path
  // after it was opened does not lead to another place.
  if (!platform::files::ensureFolderAt(parent, folder.filename().string(), form, ec).valid())
    return std::wstring();
  return path;
}

std::wstring LogTransmissionData::driverLogRoot() {
  const std::wstring common = SystemInfo().getCommonAppDataPath();
  if (common.empty()) return std::wstring();
  return common + L"/" + kDriverLogFolder + L"/";
}

// ---- the package ---------------------------------------------------------------------------

bool LogTransmissionData::createLogTransmissionFile(const std::wstring& installationId,
                                                    std::uint32_t installType, std::wstring& packagePath) {
  // Declared outside the try block so that the handler can drop the archive as well. packagePath
  // is set before the archive exists, so it may hold a path even when the result is false.
  std::unique_ptr<Zipper> package;
  try {
    // Runs first, so that no package or nested archive of an earlier run is left. The folder goes
    // too, and temporaryFolder() makes it again below. An error while deleting is thrown and ends
    // in the handler.
    deleteLogTransmissionFile();
    m_packageLogBytes = 0;
    setIconInformationList();
    const TimeUtl::DateTime now = m_sources.localTime ? m_sources.localTime() : localNow();
    // The id becomes part of a file name: a "/" would move the package to another folder, and a
    // NUL would cut the name short.
    if (installationId.find(L'/') != std::wstring::npos || installationId.find(L'\0') != std::wstring::npos) {
      TB_LOG_ERROR(L"installation id is not a file name.");
      return false;
    }
    std::wstring name = installationId + L"_" + now.toString() + L".zip";
    std::wstring cleaned;
    // Colons and spaces are dropped from the whole name, the id included: an id "a b" contributes
    // "ab".
    for (wchar_t c : name)
      if (c != L':' && c != L' ') cleaned.push_back(c);
    const std::wstring folder = temporaryFolder();
    packagePath = folder + cleaned;
    if (!folder.empty()) package = Zipper::create(packagePath);
    if (!package) {
      TB_LOG_ERROR(L"log_transmission_file.get() is nullptr.");
      return false;
    }
    // The results are kept and combined only at the end, so a failed step does not keep the later
    // ones from running. The package is closed in either case, and an incomplete one may remain in
    // the folder with a false result.
    const bool drivers = addDriverLogFile(*package);
    const bool information = writeInformationFile(installationId, installType, *package);
    const bool store = addV4StoreLogFile(*package);
    const bool closed = package->close();
    package.reset();
    return drivers && information && store && closed;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    package.reset();
    return false;
  }
}

// Takes the path from TempStorage directly, because temporaryFolder() would create the folder that
// is to be removed. A failure of remove_all is thrown, not returned.
bool LogTransmissionData::deleteLogTransmissionFile() {
  const std::wstring folder = TempStorage(kPluginName).getPath();
  if (!folder.empty()) fs::remove_all(fsPath(folder));
  return true;
}

// False means that the file was left out or could not be read. The callers in this class ignore
// the result, so one unreadable file does not fail the package. Pass isLogFile as false for files
// built here: their logs were counted when they went into the nested archive.
bool LogTransmissionData::addFileToZip(Zipper& zip, const std::wstring& entryName, const fs::path& file,
                                       const fs::path& walkedRoot, bool isLogFile) {
  namespace files = platform::files;
  // The file's mutex, as every reader of shared files takes it.
  std::unique_ptr<platform::NamedMutexHandle> guard =
      LockedFile::createGlobalMutex(StringUtl::replaceBackslashesWithSlashes(wide(file)));
  if (!guard) return false;
  // Abandoned counts as held too: the former owner ended without releasing, and the file is only
  // read here.
  const platform::MutexWaitResult waited = guard->wait();
  if (waited != platform::MutexWaitResult::Acquired && waited != platform::MutexWaitResult::Abandoned)
    return false;
  // Releases the mutex on each return below. It is declared before the descriptor and so destroyed
  // after it, which keeps the mutex held until reading is over.
  struct Release {
    platform::NamedMutexHandle& handle;
    ~Release() { handle.release(); }
  } release{*guard};

  // Never through a link, never blocking on a FIFO, only below the walked folder.
  std::error_code ec;
  const files::Descriptor fd = files::openRegularForReading(file, ec);
  std::string opened;
  // The closing slash keeps a sibling out: with the root "/a/logs" the prefix is "/a/logs/", which
  // "/a/logs2/x" does not begin with. A root of "/" stays as it is. The root has to be given with
  // its links resolved, or files below it would fail the comparison.
  std::string prefix = walkedRoot.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix != "/") prefix += "/";
  // The path is asked of the open descriptor, so the test is about the file that will be read,
  // even if the name has come to mean another file since the walk saw it.
  if (!fd.valid() || !files::openedPath(fd, opened) || opened.compare(0, prefix.size(), prefix) != 0 ||
      opened.size() == prefix.size())
    return false;
  const auto info = files::inspect(fd, ec);
  if (!info || !info->isRegularFile) return false;
  std::uint64_t left = info->size;
  if (isLogFile) {
    if (info->size > kMaxLogFileBytes) {
      TB_LOG_ERROR(L"log file left out: larger than " << kMaxLogFileBytes << L" bytes (" << info->size
                                                      << L").");
      return false;
    }
    // Written as a subtraction so that a huge size cannot wrap a sum around; the count never
    // passes the limit, so the difference is never negative. With 60 MiB counted, a file of 5 MiB
    // is left out, but a later one of 3 MiB still goes in.
    if (info->size > kMaxPackageLogBytes - m_packageLogBytes) {
      TB_LOG_ERROR(L"log file left out: the package's log files would pass " << kMaxPackageLogBytes
                                                                             << L" bytes.");
      return false;
    }
    // Counted before reading, so a file whose copying fails keeps its share of the limit.
    m_packageLogBytes += info->size;
  }
  TimeUtl::DateTime time;
  // The result is not checked: a file without a readable time is still packed.
  LockedFile::getFileTime(wide(file), time);
  // Read in pieces, no more than the size it had when opened (a file that grows meanwhile is cut
  // there).
  return zip.addStream(
      entryName,
      [&fd, &left](char* buffer, std::size_t size) -> std::int64_t {
        // 0 ends the entry, either because the opening size is used up or because the file has
        // shrunk and readSome finds nothing more. A negative result is handed on unchanged and
        // takes nothing from `left`.
        if (left == 0) return 0;
        const std::int64_t n =
            files::readSome(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
        if (n > 0) left -= static_cast<std::uint64_t>(n);
        return n;
      },
      time);
}

// A name whose part holds "\" would become other parts of the entry name: such a file is left out.
bool LogTransmissionData::hasPlainComponents(const std::vector<std::wstring>& components) {
  for (const auto& part : components) {
    if (part.find(L'\\') != std::wstring::npos) {
      TB_LOG_ERROR(L"log file left out: a backslash in its name.");
      return false;
    }
  }
  return true;
}

// ---- information.json ----------------------------------------------------------------------

bool LogTransmissionData::writeInformationFile(const std::wstring& installationId, std::uint32_t installType,
                                               Zipper& zip) {
  // Collects the system values and the printer values separately and merges them into one
  // top-level object. The result is true even when the file could not be written or added, so the
  // package then goes on without it.
  JsonValue information;
  getSystemInformation(installationId, installType, information);
  JsonValue printers;
  getPrinterInformation(printers);
  for (const auto& [key, value] : printers.members()) information.set(key, value);
  const std::string text = information.serialize();
  const std::wstring folder = temporaryFolder();
  if (folder.empty()) return true;
  const fs::path file = fsPath(folder + kInformationFile);
  std::error_code ec;
  platform::files::writeNewFile(file, text.data(), text.size(), ec);
  // addFileToZip compares with the resolved path of the opened file, so links in the temporary
  // folder's path have to be resolved here as well.
  fs::path root = fs::canonical(fsPath(folder), ec);
  if (ec) root = fsPath(folder);
  addFileToZip(zip, kInformationFile, file, root, false);
  return true;
}

bool LogTransmissionData::getSystemInformation(const std::wstring& installationId, std::uint32_t installType,
                                               JsonValue& out) {
  out.set("Machine ID", StringUtl::toUtf8Lossy(installationId));
  auto kernel = platform::host::kernelVersion();
  out.set("OS Version", kernel ? std::to_string(kernel->first) + "." + std::to_string(kernel->second)
                               : std::string(kProbeError));
  // 0 stands for no language found, so it is never written as a number.
  const int language = UILanguage::getUserDefaultUILanguage();
  out.set("UI Language", language != 0 ? std::to_string(language) : std::string(kProbeError));
  JsonValue displays = JsonValue::array();
  getDisplayResolution(displays);
  out.set("Display Resolution", displays);
  JsonValue cpu;
  getCPUInfo(cpu);
  out.set("CPU Info", cpu);
  JsonValue gpu;
  getGPUInfo(gpu);
  out.set("GPU Info", gpu);
  // Any value other than 1 and 2, 0 included, is written as "WEB".
  out.set("Tessaband Install Type", installType == 1 ? "CD" : installType == 2 ? "Gasko" : "WEB");
  return true;
}

// One text for each monitor, such as "1920x1080". Without a display source the array stays empty
// and holds no error text.
bool LogTransmissionData::getDisplayResolution(JsonValue& out) {
  out = JsonValue::array();
  if (!m_sources.displays) return true;
  for (const auto& monitor : m_sources.displays->activeMonitors())
    out.push(std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
  return true;
}

bool LogTransmissionData::getCPUInfo(JsonValue& out) {
  auto vendor = cpuVendor();
  out.set("CPU vendor", vendor ? *vendor : std::string(kProbeError));
  auto logical = platform::host::onlineProcessorCount();
  out.set("CPU Logical Core", logical ? std::to_string(*logical) : std::string(kProbeError));
  std::string physical;
  getCPUPhysicalCoreData(physical);
  out.set("CPU Physical Core", physical);
  return true;
}

// On failure `out` receives the error text as well, so getCPUInfo can use it without looking at
// the result.
bool LogTransmissionData::getCPUPhysicalCoreData(std::string& out) {
  auto count = physicalCoreCount(m_sources.cpuRoot);
  if (!count) {
    TB_LOG_ERROR(L"GetLogicalProcessorInformation is failed.");
    out = kProbeError;
    return false;
  }
  out = std::to_string(*count);
  return true;
}

// Vendor numbers are written in decimal: 0x1234 becomes "4660". A failed query gives an array
// holding just the error text, which sets it apart from the empty array of a machine with no
// adapter found.
bool LogTransmissionData::getGPUInfo(JsonValue& out) {
  JsonValue vendors = JsonValue::array();
  bool ok = true;
  auto ids = displayAdapterVendors(m_sources.pciRoot);
  if (!ids) {
    TB_LOG_ERROR(L"dxgi_handle is nullptr.");
    vendors.push(kProbeError);
    ok = false;
  } else {
    for (std::uint32_t id : *ids) vendors.push(std::to_string(id));
  }
  out.set("GPU vendor", vendors);
  return ok;
}

bool LogTransmissionData::getPrinterInformation(JsonValue& out) {
  JsonValue printers;
  getPrinterDriverInfo(printers);
  out.set("Printer Driver Info", printers);
  return true;
}

void LogTransmissionData::getPrinterDriverInfo(JsonValue& out) {
  // An exception ends the loop, but the printers already set stay in `out`.
  try {
    // Each printer's settings are read as the programs read a key (made when missing); the keys
    // that these reads make are written together, not one commit for each printer.
    const platform::registry::KeyBatch madeKeys(platform::registry::Hive::LocalMachine);
    for (const auto& record : iconInformationList()) {
      JsonValue printer;
      printer.set("Printer Driver Name", StringUtl::toUtf8Lossy(record.driverName));
      std::wstring settings;
      getCustomizedDriverSettingRegistryData(record.printerName, record.driverVersionNumber, settings);
      printer.set("Customized driver settings", StringUtl::toUtf8Lossy(settings));
      printer.set("Printer Driver Version", record.driverVersion);
      // The printer's own name appears only as this hash, while the driver's name is written in
      // clear. lookUpPrinterComponent puts the same hash into the entry names, so settings and
      // logs of one printer can be matched.
      out.set(StringUtl::toUtf8Lossy(record.hashedPrinterName), printer);
    }
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
  }
}

// The meaning of `out` depends on the driver version. For version 4 it is "1" when UI_Customize
// holds any text, otherwise "0". For other versions it is the stored number itself. A missing or
// unusable value gives "0", and the result is true in each case.
bool LogTransmissionData::getCustomizedDriverSettingRegistryData(const std::wstring& printerName,
                                                                 std::uint32_t version, std::wstring& out) {
  out = L"0";
  // A name with a backslash would reach another key.
  if (printerName.empty() || printerName.find(L'\\') != std::wstring::npos) return true;
  const RegistryUtl registry(RegistryUtl::HKEY_LOCAL_MACHINE,
                             std::wstring(kPrintersKey) + L"\\" + printerName + L"\\" +
                                 (version == 4 ? L"QueueProperties" : L"PrinterDriverData") + L"\\");
  if (version == 4) {
    std::wstring text = registry.getString(L"UI_Customize");
    // A value that consists of nothing but its terminator has to count as empty.
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    out = text.empty() ? L"0" : L"1";
    return true;
  }
  std::uint32_t type = RegistryUtl::REG_NONE;
  std::vector<std::uint8_t> bytes;
  std::int32_t value = 0;
  if (registry.get(L"common_scope::Customize_Enable", type, bytes) && type == RegistryUtl::REG_DWORD &&
      bytes.size() == 4) {
    // Puts the bytes together with the lowest first: 01 00 00 00 gives 1, and FF FF FF FF gives
    // -1. Each byte is made unsigned 32-bit before the shift, since shifting a plain int by 24
    // could reach its sign bit.
    value = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24));
  }
  out = std::to_wstring(value);
  return true;
}

// ---- the printer list ----------------------------------------------------------------------

void LogTransmissionData::setIconInformationList() {
  // Cleared before the query, so that a failed one leaves no printers of an earlier run. With an
  // empty list the package has no module logs, but GUI logs are still packed, as their names need
  // no look-up.
  iconInformationList().clear();
  std::vector<SpoolerPrinter> printers;
  if (!getEnumPrinters(printers)) {
    TB_LOG_ERROR(L"getEnumPrinters is failed.");
    return;
  }
  for (const auto& printer : printers) setIconInformationListFromPrinterInfo2(printer);
}

// Having no printers, or no printer source, is reported as false just like a failed query; only
// the log line differs. The caller then keeps an empty list.
bool LogTransmissionData::getEnumPrinters(std::vector<SpoolerPrinter>& printers) {
  try {
    printers.clear();
    std::int64_t code = 0;
    const auto result = m_sources.printers ? m_sources.printers->enumeratePrinters(printers, code)
                                           : PrinterSourceIF::EnumResult::Empty;
    if (result == PrinterSourceIF::EnumResult::Empty) {
      TB_LOG_ERROR(L"printer_info_size is 0");
      return false;
    }
    if (result == PrinterSourceIF::EnumResult::Failed) {
      TB_LOG_ERROR(L"EnumPrinters() is failed. GetLastError()=" << code);
      return false;
    }
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

// A printer that lacks a name, its driver's details or a listed manufacturer is skipped, and the
// remaining ones are still examined.
void LogTransmissionData::setIconInformationListFromPrinterInfo2(const SpoolerPrinter& printer) {
  if (!printer.printerName || !printer.driverName) {
    TB_LOG_ERROR(L"printer_info_2.pPrinterName or printer_info_2.pDriverName is nullptr.");
    return;
  }
  DriverInfo info;
  if (!m_sources.printers || !m_sources.printers->getDriverInfo(*printer.printerName, info)) {
    TB_LOG_ERROR(L"getDriverInfo8 is failed.");
    return;
  }
  if (!isMarvuFamilyOEM(info)) return;
  IconInformation record;
  record.printerName = *printer.printerName;
  record.driverName = *printer.driverName;
  // Hashed once and stored, so that the JSON and the entry names cannot differ.
  record.hashedPrinterName = hashName(record.printerName);
  record.driverVersionNumber = info.version;
  record.driverVersion = versionText(info.fileVersion);
  iconInformationList().push_back(std::move(record));
}

// The manufacturer must equal a listed word apart from case: "Marvu" is accepted, "Marvu Print" is
// not.
bool LogTransmissionData::isMarvuFamilyOEM(const DriverInfo& info) {
  if (!info.manufacturer) {
    TB_LOG_ERROR(L"driver_info_8.pszMfgName is NULL");
    return false;
  }
  const std::wstring lowered = StringUtl::toLower(*info.manufacturer);
  for (const auto& word : brandFamilyList())
    if (lowered == word) return true;
  return false;
}

// ---- entry names ---------------------------------------------------------------------------

bool LogTransmissionData::makeZipEntryName(const std::vector<std::wstring>& components,
                                           std::wstring& entryName, std::size_t index,
                                           const ComponentRule& rule) {
  // Replaces exactly one part and joins the result. With index 0 and a rule that turns "P1" into
  // "h", the parts "P1", "mlog", "a.json" become "h\mlog\a.json". When there is no rule, too few
  // parts or the rule refuses, the result is false and entryName is empty.
  entryName.clear();
  if (!rule || components.size() < index + 1) return false;
  std::wstring replacement;
  if (!rule(components[index], replacement)) return false;
  std::vector<std::wstring> parts = components;
  parts[index] = replacement;
  entryName = joinComponents(parts);
  return true;
}

bool LogTransmissionData::hashPathComponent(const std::wstring& component, std::wstring& replacement) {
  if (component.empty()) return false;
  replacement = hashName(component);
  return true;
}

// The comparison is exact, case included. A folder that belongs to no listed printer is refused,
// so its files are left out and its name is not revealed.
bool LogTransmissionData::lookUpPrinterComponent(const std::wstring& component, std::wstring& replacement) {
  for (const auto& record : iconInformationList()) {
    if (record.printerName == component) {
      replacement = record.hashedPrinterName;
      return true;
    }
  }
  return false;
}

std::wstring LogTransmissionData::joinComponents(const std::vector<std::wstring>& components) {
  std::wstring text;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) text.push_back(L'\\');
    text += components[i];
  }
  return text;
}

bool LogTransmissionData::matchesGuiLogPattern(const std::wstring& relativeText) {
  return std::regex_search(relativeText, guiLogPattern());
}

bool LogTransmissionData::matchesModuleLogPattern(const std::wstring& relativeText) {
  return std::regex_search(relativeText, moduleLogPattern());
}

// ---- driver logs ---------------------------------------------------------------------------

namespace {

// The deepest level of a log tree that is walked. A folder there is not entered (a chain of
// folders deeper than any log tree would hold every open folder of the walk at once), and the walk
// goes on with what comes after it. True for a folder left out.
constexpr int kMaxLogTreeDepth = 32;

// Entries directly below the root have depth 0, so folders at depth 31 are the first not entered,
// and files at depth 31 are the deepest that can be packed. The caller must go on to the next
// entry when this is true.
bool leaveOutBelow(fs::recursive_directory_iterator& it) {
  std::error_code ec;
  if (it.depth() + 1 < kMaxLogTreeDepth || !fs::is_directory(it->symlink_status(ec))) return false;
  it.disable_recursion_pending();
  return true;
}

}  // namespace

// Returns true whatever happens: missing or unreadable driver logs are logged and do not fail the
// package.
bool LogTransmissionData::addDriverLogFile(Zipper& zip) {
  const std::wstring folder = temporaryFolder();
  const std::wstring archive = folder + kDriverLogArchive;
  try {
    std::unique_ptr<Zipper> nested;
    if (!folder.empty()) nested = Zipper::create(archive);
    if (!nested) {
      TB_LOG_ERROR(L"marvu_drv_zip_file.get() is nullptr.");
    } else {
      const fs::path given = fsPath(driverLogRoot());
      // A linked root is not entered; a missing one ends the walk here.
      if (fs::is_symlink(fs::symlink_status(given)))
        throw fs::filesystem_error("linked driver-log root", given,
                                   std::make_error_code(std::errc::not_a_directory));
      // Resolved because addFileToZip compares with resolved paths, and because the relative parts
      // below are taken from this root.
      const fs::path root = fs::canonical(given);
      std::error_code walkError;
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, walkError),
          end;
      for (; !walkError && it != end; it.increment(walkError)) {
        if (leaveOutBelow(it)) continue;
        if (!fs::is_regular_file(it->symlink_status())) continue;
        const auto components = componentsOf(it->path().lexically_relative(root));
        const std::wstring text = joinComponents(components);
        std::wstring entryName;
        bool named = false;
        if (matchesGuiLogPattern(text))
          named = makeZipEntryName(components, entryName, 2, hashPathComponent);
        else if (matchesModuleLogPattern(text))
          named = makeZipEntryName(components, entryName, 0, lookUpPrinterComponent);
        // The original parts are tested, since a hash in the entry name could hide a backslash.
        if (named && hasPlainComponents(components)) addFileToZip(*nested, entryName, it->path(), root, true);
      }
      if (walkError)
        TB_LOG_ERROR(L"the driver-log walk ended early: " << logging::widen(walkError.message()));
      // Must come before the block at the end, which reads the archive as a finished file.
      nested->close();
    }
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
  }
  // Also runs after an exception, so the logs gathered up to then can still be sent. If no archive
  // was made, addFileToZip finds nothing to open.
  if (!folder.empty()) {
    std::error_code ec;
    fs::path root = fs::canonical(fsPath(folder), ec);
    if (ec) root = fsPath(folder);
    addFileToZip(zip, kDriverLogArchive, fsPath(archive), root, false);
  }
  return true;
}

// ---- store-app logs ------------------------------------------------------------------------

bool LogTransmissionData::addV4StoreLogFile(Zipper& zip) {
  // Unlike the driver logs, a store archive that cannot be created or closed makes the whole
  // package fail. A failure to copy the finished archive into the package does not.
  std::wstring archive;
  if (!createV4StoreLogFile(archive) || archive.empty()) return false;
  std::error_code ec;
  const fs::path file = fsPath(archive);
  fs::path root = fs::canonical(file.parent_path(), ec);
  if (ec) root = file.parent_path();
  addFileToZip(zip, kStoreLogArchive, file, root, false);
  return true;
}

bool LogTransmissionData::createV4StoreLogFile(std::wstring& archivePath) {
  std::wstring profiles;
  if (!getUserFolderPath(profiles)) {
    TB_LOG_ERROR(L"getUserFolderPath is failed.");
    return false;
  }
  const std::wstring folder = temporaryFolder();
  archivePath = folder.empty() ? std::wstring() : folder + kStoreLogArchive;
  std::unique_ptr<Zipper> nested;
  if (!archivePath.empty()) nested = Zipper::create(archivePath);
  if (!nested) {
    TB_LOG_ERROR(L"v4_store_log_file.get() is nullptr.");
    return false;
  }
  // The result is ignored: a profiles folder that cannot be listed leaves an empty archive, and
  // success then depends on close() alone.
  addV4StoreLogFileByAllUsers(*nested, profiles);
  return nested->close();
}

bool LogTransmissionData::getUserFolderPath(std::wstring& profilesFolder) {
  try {
    std::error_code ec;
    // Links in the configured path are resolved here, once; from this folder downward the later
    // steps refuse them. The path is returned with a slash at its end.
    const fs::path configured = platform::host::profilesFolder();
    fs::path real = fs::weakly_canonical(configured, ec);
    if (ec) real = configured;
    std::wstring text = wide(real);
    if (text.empty()) {
      TB_LOG_ERROR(L"profiles_dir_size is 0");
      return false;
    }
    if (text.back() != L'/') text.push_back(L'/');
    profilesFolder = text;
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"Unknown Exception.");
    return false;
  }
}

bool LogTransmissionData::addV4StoreLogFileByAllUsers(Zipper& zip, const std::wstring& profilesFolder) {
  const fs::path profiles = fsPath(profilesFolder);
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  if (ec) {
    TB_LOG_ERROR(L"FindFirstFile is failed.");
    return false;
  }
  std::vector<fs::path> homes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error ends the listing, but the homes found before it are still searched.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == "." || name == "..") continue;  // the folder itself and its parent are no profiles
    std::error_code statusError;
    // Links are not followed, and a home whose status cannot be read is passed over without
    // stopping the others.
    if (fs::is_directory(it->symlink_status(statusError)) && !statusError) homes.push_back(it->path());
  }
  for (const auto& home : homes)
    addV4StoreLogFileByPackages(zip, profilesFolder, wide(home / "AppData" / "Local" / "Packages"));
  return true;
}

bool LogTransmissionData::addV4StoreLogFileByPackages(Zipper& zip, const std::wstring& profilesFolder,
                                                      const std::wstring& packagesFolder) {
  const fs::path packages = fsPath(packagesFolder);
  // Every folder from the home down to the packages must be a real folder, not a link.
  const fs::path profiles = fsPath(profilesFolder);
  fs::path step = profiles;
  // Tests the home, AppData, Local and Packages in turn. An account that lacks one of them simply
  // has no store logs.
  for (const auto& part : packages.lexically_relative(profiles)) {
    step /= part;
    if (!isRealFolder(step)) return false;
  }
  // Errors thrown here or by isRealFolder are first caught in createLogTransmissionFile, so they
  // end the whole package and not just this account's part.
  for (fs::directory_iterator it(packages), end; it != end; ++it) {
    if (!fs::is_directory(it->symlink_status())) continue;
    const std::wstring lowered = StringUtl::toLower(wide(it->path().filename()));
    bool isMakersPackage = false;
    for (const auto& word : brandFamilyList()) {
      // A folder named "x.MarvuDriverUtility_1" is accepted, because its lowered name contains
      // "marvudriverutility".
      if (lowered.find(word + L"driverutility") != std::wstring::npos) {
        isMakersPackage = true;
        break;
      }
    }
    if (!isMakersPackage) continue;
    // Folders are looked up from the printer list and not by listing MARVU_DRV, so folders of
    // printers not in the list are never opened.
    for (const auto& record : iconInformationList()) {
      if (!isSingleComponent(record.printerName)) continue;
      addV4StoreLogFileByPrinterIconName(
          zip, profilesFolder,
          wide(it->path() / "LocalState" / kDriverLogFolder / fsPath(record.printerName)));
    }
  }
  return true;
}

void LogTransmissionData::addV4StoreLogFileByPrinterIconName(Zipper& zip, const std::wstring& profilesFolder,
                                                             const std::wstring& printerLogFolder) {
  const fs::path folder = fsPath(printerLogFolder);
  const fs::path profiles = fsPath(profilesFolder);
  try {
    // LocalState, MARVU_DRV and the printer's folder must be real folders too.
    const fs::path package = folder.parent_path().parent_path().parent_path();
    // The folder is three levels below the package, so three parent_path() calls lead back to it.
    // The package and the folders above it were tested by the caller.
    for (const fs::path& step : {package / "LocalState", package / "LocalState" / kDriverLogFolder, folder})
      if (!isRealFolder(step)) return;
    std::error_code walkError;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, walkError),
        end;
    for (; !walkError && it != end; it.increment(walkError)) {
      if (leaveOutBelow(it)) continue;
      if (!fs::is_regular_file(it->symlink_status())) continue;
      // Taken relative to the profiles folder, not the printer's, so the positions are fixed: 0 is
      // the home, 1 to 3 are AppData, Local and Packages, 4 is the package, 5 LocalState, 6
      // MARVU_DRV and 7 the printer.
      const auto components = componentsOf(it->path().lexically_relative(profiles));
      if (!matchesModuleLogPattern(joinComponents(components))) continue;
      if (!hasPlainComponents(components)) continue;
      std::wstring first;
      // `first` serves only as a test that part 0 exists and can be hashed, which the direct use
      // of components[0] below depends on.
      if (!makeZipEntryName(components, first, 0, hashPathComponent)) continue;
      std::vector<std::wstring> hashed = components;
      hashPathComponent(components[0], hashed[0]);
      std::wstring entryName;
      // Works on the copy whose home name is already hashed, so the final name hides both the
      // account and the printer. Part 7 is still the plain printer name here, as the look-up needs
      // it.
      if (!makeZipEntryName(hashed, entryName, 7, lookUpPrinterComponent)) continue;
      addFileToZip(zip, entryName, it->path(), folder, true);
    }
  } catch (...) {
    // Ends the walk of this one printer's folder; the caller goes on with the next printer.
    TB_LOG_ERROR(L"Unknown Exception.");
  }
}

}  // namespace tessaband::lidra
