// Whole packages over fixture trees: the printer list, the entry-name rules of both nested
// archives, "information.json", the sysfs probes and the package's own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/CommonDirectory.h"
#include "common/Logging.h"
#include "common/RegistryUtl.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"
#include "plugins/logtransmission/package/name_hash.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"

using namespace lidra_test;
using namespace tessaband::lidra;
namespace reg = tessaband::platform::registry;

namespace {

// Expected entry names are built with hashName() itself, so the tests that use this check where a
// hash stands in a name, not its value.
std::string hash(const std::wstring& name) { return utf8(hashName(name)); }

// A print server made of plain fields. The result, the error code and the list are independent of
// each other: with Failed the queues are still handed out, so a test can show that the caller goes
// by the result.
class FakePrinters : public PrinterSourceIF {
 public:
  EnumResult result = EnumResult::Ok;
  std::int64_t code = 0;
  std::vector<SpoolerPrinter> printers;
  std::map<std::wstring, DriverInfo> drivers;  // a printer without entry has no driver information
  // Runs inside enumeratePrinters(), which lets a test change the temp folder in the middle of a
  // build.
  std::function<void()> onEnumerate;

  EnumResult enumeratePrinters(std::vector<SpoolerPrinter>& out, std::int64_t& errorCode) override {
    if (onEnumerate) onEnumerate();
    out = printers;
    errorCode = code;
    return result;
  }
  bool getDriverInfo(const std::wstring& name, DriverInfo& info) override {
    auto it = drivers.find(name);
    // False stands for a queue whose driver cannot be read. An entry whose manufacturer is nullopt
    // is a different case: the driver is read but names no maker.
    if (it == drivers.end()) return false;
    info = it->second;
    return true;
  }
  // Adds a queue together with its driver. A test that wants a queue without driver information
  // pushes to `printers` directly. The version is packed as four 16-bit parts, so the default 0
  // means 0.0.0.0.
  void add(const std::wstring& name, const std::wstring& driver, std::optional<std::wstring> maker,
           std::uint64_t version = 0) {
    printers.push_back({name, driver});
    drivers[name] = DriverInfo{std::move(maker), 3, version};
  }
};

// Hands out the monitors it was given; an empty list is also the answer of a session without a
// display.
class FakeDisplays : public DisplaySourceIF {
 public:
  std::vector<MonitorSize> monitors;
  std::vector<MonitorSize> activeMonitors() override { return monitors; }
};

// Gives each test a machine root of its own with a profiles folder, processor and PCI trees, one
// printer of the brand and two monitors. Tests alter these members and then build through
// makeData().
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logToStandardError(machine.path());
    home = machine.path() / "home";
    fs::create_directories(home);
    // Points the profiles folder at the fixture, so that the user folders the tests create under
    // `home` are the ones the build searches.
    ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                             tessaband::platform::host::kProfilesFolderValue, home.string()),
              reg::Status::Ok);
    driverLogs = machine.path() / "ProgramData" / "MARVU_DRV";
    cpuRoot = machine.path() / "sys" / "cpu";
    pciRoot = machine.path() / "sys" / "pci";
    // Two packages: package 0 has cores 0 and 1 with two threads each, package 1 core 0 once.
    const std::pair<int, int> topology[] = {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {1, 0}};
    // Five processors, but the distinct pairs are (0,0), (0,1) and (1,0), so the expected core
    // count is 3.
    for (int i = 0; i < 5; ++i) {
      writeFile(cpuRoot / ("cpu" + std::to_string(i)) / "topology" / "physical_package_id",
                std::to_string(topology[i].first) + "\n");
      writeFile(cpuRoot / ("cpu" + std::to_string(i)) / "topology" / "core_id",
                std::to_string(topology[i].second) + "\n");
    }
    // Begins with "cpu" like the processor folders but has no number, so it must not be taken for
    // one.
    writeFile(cpuRoot / "cpufreq" / "x", "");
    // The first device has display class 0x03 and must be reported. The second has class 0x04, so
    // its vendor must not show up.
    writeFile(pciRoot / "0000:00:02.0" / "class", "0x030000\n");
    writeFile(pciRoot / "0000:00:02.0" / "vendor", "0x1002\n");
    writeFile(pciRoot / "0000:00:1f.3" / "class", "0x040300\n");
    writeFile(pciRoot / "0000:00:1f.3" / "vendor", "0x8086\n");
    printers = std::make_shared<FakePrinters>();
    printers->add(L"PrinterA", L"MARVU Model 1", L"MARVU", 0x0001000200000000ull);
    displays = std::make_shared<FakeDisplays>();
    displays->monitors = {{1920, 1080}, {1280, 1024}};
  }

  // The roots are taken as they are at the time of the call, so a test that replaces cpuRoot or
  // pciRoot does so first. The clock reads `now` through the fixture each time it is asked, which
  // lets a test move the time between two builds of one object.
  LogTransmissionData makeData() {
    LogTransmissionSources sources;
    sources.printers = printers;
    sources.displays = displays;
    sources.cpuRoot = cpuRoot;
    sources.pciRoot = pciRoot;
    sources.localTime = [this] { return now; };
    return LogTransmissionData(sources);
  }

  fs::path tempFolder() const { return machine.path() / "ProgramData" / "MARVU_TSB" / "_temp" / "mtesslog"; }

  // The entry's data is itself a zip archive and is read like one. A missing entry fails the test
  // here, so a caller that expects an empty archive cannot mistake an absent one for it.
  std::vector<ZipEntry> nested(const std::vector<ZipEntry>& package, const std::string& name) {
    for (const auto& e : package)
      if (e.name == name) return readZip(e.data);
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  tessaband::test::MachineRoot machine;
  fs::path home, driverLogs, cpuRoot, pciRoot;
  std::shared_ptr<FakePrinters> printers;
  std::shared_ptr<FakeDisplays> displays;
  // Month, day, hour, minute and second each have one digit, so the expected package names also
  // show the zero padding.
  TimeUtl::DateTime now{2025, 3, 7, 9, 5, 2};
};

}  // namespace

// Seven queues go in, counting PrinterA from SetUp(), and two come out in the server's order. The
// five others are dropped for their maker, their missing driver information or their missing name.
TEST_F(PackageTest, PrinterListKeepsTheBrandFamilyOnlyAndLogsWhatItSkips) {
  printers->add(L"Quell", L"Q 2", L"QUELLMARK", 0x0001000200030004ull);
  // The maker has to match exactly: neither the longer "Marvu Corp." nor "MARVU " with its
  // trailing blank belongs to the family.
  printers->add(L"Corp", L"C", L"Marvu Corp.");
  printers->add(L"Spaced", L"S", L"MARVU ");
  // This queue and the two pushed below fail in three different ways, and each has its own line in
  // the log: no maker, no driver information, no printer name.
  printers->add(L"NoMaker", L"N", std::nullopt);
  printers->printers.push_back({L"Raw", L"Local Raw Printer"});  // no driver information
  printers->printers.push_back({std::nullopt, L"x"});
  ::testing::internal::CaptureStderr();
  makeData().setIconInformationList();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The list is reached through a free function and is still there after the temporary object that
  // filled it is gone.
  const auto& list = iconInformationList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].printerName, L"PrinterA");
  EXPECT_EQ(list[0].hashedPrinterName, hashName(L"PrinterA"));
  EXPECT_EQ(list[0].driverVersion, "1.2.0.0");
  EXPECT_EQ(list[0].driverVersionNumber, 3u);
  EXPECT_EQ(list[1].printerName, L"Quell");
  EXPECT_EQ(list[1].driverVersion, "1.2.3.4");
  for (const char* line : {"driver_info_8.pszMfgName is NULL", "getDriverInfo8 is failed.",
                           "printer_info_2.pPrinterName or printer_info_2.pDriverName is nullptr."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("tessaband::lidra::LogTransmissionData::isMarvuFamilyOEM() in LogTransmissionData.cpp"),
            std::string::npos)
      << log;
}

// PrinterA stays in the fake's list in both cases, so an empty result shows that the enumeration
// result decides and not the list handed out with it.
TEST_F(PackageTest, FailedOrEmptyEnumerationsLeaveTheListEmpty) {
  struct Case {
    PrinterSourceIF::EnumResult result;
    std::int64_t code;
    const char* line;
  } cases[] = {{PrinterSourceIF::EnumResult::Empty, 0, "printer_info_size is 0"},
               {PrinterSourceIF::EnumResult::Failed, 1283, "EnumPrinters() is failed. GetLastError()=1283"}};
  for (const auto& c : cases) {
    printers->result = c.result;
    printers->code = c.code;
    ::testing::internal::CaptureStderr();
    makeData().setIconInformationList();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(iconInformationList().empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Follows the case's own line in both cases; the error code appears in the text of the failed
    // one.
    EXPECT_NE(log.find("getEnumPrinters is failed."), std::string::npos);
  }
}

// The driver version decides which key and value are read. Version 3 takes a number below
// PrinterDriverData and gives it as signed decimal text; version 4 takes a text below
// QueueProperties and gives 1 when it is not empty. A missing value gives 0 in both.
TEST_F(PackageTest, CustomizedDriverSettingsFromTheRegistry) {
  const std::wstring base = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
  // Registry bytes of a number, lowest first; -1 becomes four bytes of 0xFF.
  auto dword = [](std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                     static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  };
  // UTF-16LE bytes without an added terminator, so a case that wants one has to put it into its
  // text.
  auto text = [](const std::u16string& s) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
      b.push_back(static_cast<std::uint8_t>(c));
      b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
  };
  struct Case {
    const wchar_t* printer;
    std::uint32_t version;
    std::uint32_t type;  // 0: no value
    std::vector<std::uint8_t> data;
    const wchar_t* expected;
  };
  // P3string holds a "1" of the wrong type and still gives 0. P4empty holds nothing but a
  // terminator, which counts as empty although the value has two bytes.
  const Case cases[] = {
      {L"P3on", 3, tessaband::RegistryUtl::REG_DWORD, dword(1), L"1"},
      {L"P3minus", 3, tessaband::RegistryUtl::REG_DWORD, dword(-1), L"-1"},
      {L"P3string", 3, tessaband::RegistryUtl::REG_SZ, text(u"1"), L"0"},
      {L"P3none", 3, 0, {}, L"0"},
      {L"P4empty", 4, tessaband::RegistryUtl::REG_SZ, text(std::u16string(1, u'\0')), L"0"},
      {L"P4set", 4, tessaband::RegistryUtl::REG_SZ, text(u"x"), L"1"},
      {L"P4none", 4, 0, {}, L"0"},
  };
  auto data = makeData();
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.printer));
    // Without a type no value is written, and the call must still succeed and give 0.
    if (c.type != 0) {
      tessaband::RegistryUtl key(
          tessaband::RegistryUtl::HKEY_LOCAL_MACHINE,
          base + c.printer + (c.version == 4 ? L"\\QueueProperties" : L"\\PrinterDriverData"));
      ASSERT_TRUE(
          key.set(c.version == 4 ? L"UI_Customize" : L"common_scope::Customize_Enable", c.type, c.data));
    }
    std::wstring out;
    EXPECT_TRUE(data.getCustomizedDriverSettingRegistryData(c.printer, c.version, out));
    EXPECT_EQ(out, c.expected);
  }
  // A backslash in the name would name another printer's key.
  tessaband::RegistryUtl other(tessaband::RegistryUtl::HKEY_LOCAL_MACHINE, base + L"a\\b\\PrinterDriverData");
  ASSERT_TRUE(other.set(L"common_scope::Customize_Enable", tessaband::RegistryUtl::REG_DWORD, dword(1)));
  std::wstring out;
  // Joined into the key path unchecked, this name would reach the value 1 that was just set, so a
  // 0 shows that the key was not read.
  data.getCustomizedDriverSettingRegistryData(L"a\\b", 3, out);
  EXPECT_EQ(out, L"0");
}

TEST_F(PackageTest, SysfsProbesOverFixtureRoots) {
  EXPECT_EQ(physicalCoreCount(cpuRoot), std::optional<std::size_t>(3));
  EXPECT_EQ(displayAdapterVendors(pciRoot),
            std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0x1002}));
  // A folder that cannot be read gives nullopt, which keeps it apart from a count or a list that
  // was really taken.
  EXPECT_EQ(physicalCoreCount(machine.path() / "none"), std::nullopt);
  EXPECT_EQ(displayAdapterVendors(machine.path() / "none"), std::nullopt);
}

// One build over both trees, compared by entry name and content. Below gui/log the next part of
// the path is hashed whatever it is, even a file name or "mlog". Elsewhere the first folder must
// be a listed printer, here PrinterA, and PrinterB is left out.
TEST_F(PackageTest, EntryNamesOfBothArchivesOverAFixtureTree) {
  const fs::path secret = machine.path() / "secret.json";
  writeFile(secret, "secret");
  // Driver logs: path below the root -> entry name, "" when left out.
  const std::vector<std::pair<std::string, std::string>> driverCases = {
      {"gui/log/PrinterA/a.json", "gui\\log\\" + hash(L"PrinterA") + "\\a.json"},
      {"gui/log/PrinterB/a.json", "gui\\log\\" + hash(L"PrinterB") + "\\a.json"},
      {"PrinterA/mlog/a.json", hash(L"PrinterA") + "\\mlog\\a.json"},
      {"PrinterB/mlog/a.json", ""},
      {"gui/log/a.json", "gui\\log\\" + hash(L"a.json")},
      {"gui/x.json", ""},
      {"gui/log/mlog/c.json", "gui\\log\\" + hash(L"mlog") + "\\c.json"},
      {"PrinterA/mlog/x.json.bak", hash(L"PrinterA") + "\\mlog\\x.json.bak"},
      {"PrinterA/mlog/json", ""},
      {"PrinterA/GUI/LOG/a.json", ""},
  };
  // Each file's content names its own path, so a log stored under another log's entry name is
  // noticed.
  for (const auto& [path, entry] : driverCases) writeFile(driverLogs / path, "log of " + path);
  // Stands in no case, so the entry count in check() fails if the empty file is stored.
  writeFile(driverLogs / "gui/log/PrinterA/empty.json", "");
  fs::create_symlink(secret, driverLogs / "gui/log/PrinterA/linked.json");
  writeFile(machine.path() / "elsewhere" / "mlog" / "b.json", "secret");
  // Behind this link lies an mlog folder with a .json file, which would look like a log of
  // PrinterA if the walk followed it.
  fs::create_symlink(machine.path() / "elsewhere", driverLogs / "PrinterA" / "linkdir");

  const std::string pkg = "VendorMARVUDriverUtility_x";
  const std::string tail = "/LocalState/MARVU_DRV/";
  const std::string userA = "UserA/AppData/Local/Packages/";
  // In an entry name the user's and the printer's folders are hashed while the app's folder name
  // stays readable. Logs of an unknown printer or of another app are left out.
  const std::vector<std::pair<std::string, std::string>> storeCases = {
      {userA + pkg + tail + "PrinterA/mlog/x.json", hash(L"UserA") + "\\AppData\\Local\\Packages\\" + pkg +
                                                        "\\LocalState\\MARVU_DRV\\" + hash(L"PrinterA") +
                                                        "\\mlog\\x.json"},
      {userA + pkg + tail + "PrinterB/mlog/x.json", ""},
      {userA + "OtherApp" + tail + "PrinterA/mlog/y.json", ""},
      {userA + "quellmarkdriverutility" + tail + "PrinterA/gui/z.json", ""},
  };
  for (const auto& [path, entry] : storeCases) writeFile(home / path, "log of " + path);
  fs::create_directories(home / "UserB");
  // If this link were followed, UserA's log would come a second time under UserB's hash and the
  // entry count would be wrong.
  fs::create_symlink(home / "UserA" / "AppData", home / "UserB" / "AppData");

  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  const auto package = readZipFile(StringUtl::toUtf8(path));
  auto check = [](const std::vector<ZipEntry>& archive,
                  const std::vector<std::pair<std::string, std::string>>& cases) {
    std::map<std::string, std::string> stored;
    // Two entries of one name would merge in this map; the size check below uses the archive
    // itself and still counts both.
    for (const auto& e : archive) stored[e.name] = e.data;
    std::size_t expected = 0;
    for (const auto& [file, entry] : cases) {
      // A file that must be left out has no entry name to look up; it is caught by the entry
      // count, which would then be too high.
      if (entry.empty()) continue;
      ++expected;
      // Looking up a missing name adds an empty text, so a lost entry shows up as a content
      // mismatch.
      EXPECT_EQ(stored[entry], "log of " + file) << entry;
    }
    EXPECT_EQ(archive.size(), expected);
    for (const auto& e : archive) EXPECT_NE(e.data, "secret") << e.name;
  };
  check(nested(package, "MARVU_DRV.zip"), driverCases);
  check(nested(package, "V4Store.zip"), storeCases);
}

TEST_F(PackageTest, WholePackageNameEntriesAndInformation) {
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"0f1e2d3c-aaaa-bbbb-cccc-000000000001", 1, path));
  // The name is the installation id, an underscore and the local time of the fixture's clock.
  EXPECT_EQ(fs::path(StringUtl::toUtf8(path)),
            tempFolder() / "0f1e2d3c-aaaa-bbbb-cccc-000000000001_2025-03-07090502.zip");
  const auto package = readZipFile(StringUtl::toUtf8(path));
  EXPECT_EQ(names(package), (std::vector<std::string>{"MARVU_DRV.zip", "information.json", "V4Store.zip"}));
  // Method 8 is deflate, so even the nested archives are compressed and not merely stored.
  for (const auto& e : package) EXPECT_EQ(e.method, 8);
  // Without store-app logs the archive is still part of the package, with no entries in it.
  EXPECT_TRUE(nested(package, "V4Store.zip").empty());
  const std::string& info = package[1].data;
  // The text is checked in pieces because the logical core count, the processor vendor, the OS
  // version and the UI language depend on the machine that runs the test. The GPU vendor 0x1002
  // appears as decimal 4098, and install type 1 as "CD".
  for (const std::string& part :
       {std::string("{\"CPU Info\":{\"CPU Logical Core\":\""),
        std::string("\"CPU Physical Core\":\"3\",\"CPU vendor\":\""),
        std::string(
            "\"Display Resolution\":[\"1920x1080\",\"1280x1024\"],\"GPU Info\":{\"GPU vendor\":[\"4098\"]},"
            "\"Machine ID\":\"0f1e2d3c-aaaa-bbbb-cccc-000000000001\",\"OS Version\":\""),
        "\"Printer Driver Info\":{\"" + hash(L"PrinterA") +
            "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"MARVU Model 1\","
            "\"Printer Driver Version\":\"1.2.0.0\"}},\"Tessaband Install Type\":\"CD\",\"UI "
            "Language\":\""}) {
    EXPECT_NE(info.find(part), std::string::npos) << part << "\nin " << info;
  }
  // The printer's name may appear in its hashed form but nowhere in clear text.
  EXPECT_EQ(info.find("PrinterA"), std::string::npos);
}

// Each source fails in its own way, yet the build returns true. The core count and the GPU vendor
// become "TSB ERROR", no monitors give an empty array and no printers an empty object.
TEST_F(PackageTest, ProbeFailuresAndNoPrintersStillGiveThePackage) {
  printers->result = PrinterSourceIF::EnumResult::Failed;
  displays->monitors.clear();
  cpuRoot = machine.path() / "no-cpu";
  pciRoot = machine.path() / "no-pci";
  ::testing::internal::CaptureStderr();
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 2, path));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto package = readZipFile(StringUtl::toUtf8(path));
  // An ASSERT, because the next line takes the second entry.
  ASSERT_EQ(package.size(), 3u);
  const std::string& info = package[1].data;
  for (const char* part : {"\"CPU Physical Core\":\"TSB ERROR\"", "\"Display Resolution\":[]",
                           "\"GPU Info\":{\"GPU vendor\":[\"TSB ERROR\"]}", "\"Printer Driver Info\":{}",
                           "\"Tessaband Install Type\":\"Gasko\""})
    EXPECT_NE(info.find(part), std::string::npos) << part << "\nin " << info;
  for (const char* line : {"GetLogicalProcessorInformation is failed.", "dxgi_handle is nullptr.",
                           "LogTransmissionData::getGPUInfo() in LogTransmissionData.cpp"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(PackageTest, StoreArchiveThatCannotBeCreatedGivesFalseWithTheOtherEntries) {
  // writeFile() creates the parent folders, so V4Store.zip becomes a folder with a file in it, and
  // no archive can be created under that name.
  printers->onEnumerate = [this] { writeFile(tempFolder() / "V4Store.zip" / "blocker", "x"); };
  ::testing::internal::CaptureStderr();
  std::wstring path;
  // The result is false, but the path is still set and leads to a readable package with the two
  // other entries.
  EXPECT_FALSE(makeData().createLogTransmissionFile(L"id", 0, path));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("v4_store_log_file.get() is nullptr."), std::string::npos);
  EXPECT_EQ(names(readZipFile(StringUtl::toUtf8(path))),
            (std::vector<std::string>{"MARVU_DRV.zip", "information.json"}));
}

TEST_F(PackageTest, TwoBuildsLeaveOnlyTheSecondPackage) {
  std::wstring first, second;
  auto data = makeData();
  ASSERT_TRUE(data.createLogTransmissionFile(L"id", 0, first));
  // The package name goes down to the second, so the clock must move for the two builds to get
  // different names.
  now.second = 4;
  ASSERT_TRUE(data.createLogTransmissionFile(L"id", 0, second));
  EXPECT_NE(first, second);
  std::vector<std::string> zips;
  // Collects just the names that begin with the id, since the nested archives and information.json
  // lie in the same folder.
  for (const auto& e : fs::directory_iterator(tempFolder()))
    if (e.path().filename().string().rfind("id_", 0) == 0) zips.push_back(e.path().filename().string());
  EXPECT_EQ(zips, std::vector<std::string>{"id_2025-03-07090504.zip"});
  // Deleting removes the folder itself, not just the package in it.
  EXPECT_TRUE(data.deleteLogTransmissionFile());
  EXPECT_FALSE(fs::exists(tempFolder()));
}

TEST_F(PackageTest, LinksPlantedAtThePackageFilesAreNotWrittenThrough) {
  const fs::path victim = machine.path() / "victim";
  writeFile(victim, "precious");
  // The names are known beforehand because the clock is fixed. The links are made from the hook
  // because the temp folder must already exist for them.
  printers->onEnumerate = [this, victim] {
    for (const char* name : {"id_2025-03-07090502.zip", "MARVU_DRV.zip", "information.json", "V4Store.zip"})
      fs::create_symlink(victim, tempFolder() / name);
  };
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  // The target keeps its content while the package below is still complete, so the links were
  // neither written through nor allowed to stop the build.
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(names(readZipFile(StringUtl::toUtf8(path))),
            (std::vector<std::string>{"MARVU_DRV.zip", "information.json", "V4Store.zip"}));
}

TEST_F(PackageTest, AnInstallationIdThatIsNoFileNameIsRefused) {
  std::wstring path;
  ::testing::internal::CaptureStderr();
  // Used as part of a file name, this id would lead out of the temp folder; the build returns
  // false and logs the reason.
  EXPECT_FALSE(makeData().createLogTransmissionFile(L"../x", 0, path));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("installation id is not a file name."),
            std::string::npos);
}

TEST_F(PackageTest, LargeLogFilesAreLeftOutAndThePackageStaysBounded) {
  // Sparse files: a 3 GB one, and five of 15 MiB whose sum passes the package's limit.
  const auto sparse = [](const fs::path& file, std::uintmax_t size) {
    // Creates the folders and an empty file; growing it afterwards sets the size without writing
    // the data.
    writeFile(file, "");
    fs::resize_file(file, size);
  };
  // Larger than a signed 32-bit number can hold, so the size in the log line also shows that it
  // was not cut.
  sparse(driverLogs / "PrinterA" / "mlog" / "huge.json", 3000000000ull);
  // At 15 MiB each file stays below the limit of 16 MiB for one file. Four make 60 MiB and fit,
  // while a fifth would make 75 MiB and pass the limit of 64 MiB for the sum.
  for (int i = 0; i < 5; ++i)
    sparse(driverLogs / "PrinterA" / "mlog" / ("f" + std::to_string(i) + ".json"), 15u << 20);
  // Its five bytes fit beside the four large files, so it must be stored wherever the walk meets
  // it: a file that is too much is left out without ending the walk.
  writeFile(driverLogs / "PrinterA" / "mlog" / "small.json", "small");
  ::testing::internal::CaptureStderr();
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto drivers = nested(readZipFile(StringUtl::toUtf8(path)), "MARVU_DRV.zip");
  std::uintmax_t total = 0;
  std::size_t fifteen = 0;
  bool small = false;
  for (const auto& e : drivers) {
    EXPECT_EQ(e.name.find("huge"), std::string::npos);
    total += e.data.size();
    if (e.data.size() == (15u << 20)) ++fifteen;
    if (e.data == "small") small = true;
  }
  EXPECT_EQ(fifteen, 4u);  // the fifth would pass 64 MiB
  EXPECT_TRUE(small);
  EXPECT_LE(total, 64u << 20);
  EXPECT_NE(log.find("log file left out: larger than 16777216 bytes (3000000000)."), std::string::npos)
      << log;
  EXPECT_NE(log.find("log file left out: the package's log files would pass 67108864 bytes."),
            std::string::npos)
      << log;
}

TEST_F(PackageTest, NamesWithABackslashAreLeftOut) {
  // On Linux a backslash is an ordinary character in a file name, but entry names use it as their
  // separator, so this name would read as a path that climbs out of the target folder.
  writeFile(driverLogs / "PrinterA" / "mlog" / "..\\..\\..\\..\\evil.json", "climbs");
  writeFile(driverLogs / "PrinterA" / "mlog" / "plain.json", "plain");
  const std::string pkg = "VendorMARVUDriverUtility_x";
  writeFile(home / "UserA" / "AppData/Local/Packages" / pkg / "LocalState/MARVU_DRV/PrinterA/mlog" /
                "..\\..\\up.json",
            "climbs");
  ::testing::internal::CaptureStderr();
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto package = readZipFile(StringUtl::toUtf8(path));
  EXPECT_EQ(names(nested(package, "MARVU_DRV.zip")),
            std::vector<std::string>{hash(L"PrinterA") + "\\mlog\\plain.json"});
  EXPECT_TRUE(nested(package, "V4Store.zip").empty());
  // One line for each archive, since both trees hold one such file.
  EXPECT_EQ(tessaband::test::countOf(log, "log file left out: a backslash in its name."), 2u) << log;
}

// Chains of folders far deeper than any log tree, beside and inside the printers' folders, are left
// out below the walk's depth bound, and the walk goes on with every log that comes after them.
TEST_F(PackageTest, DeepFolderChainsAreLeftOutAndTheWalkGoesOn) {
  // The working directory belongs to the whole process, so it is kept here and restored after each
  // chain.
  const fs::path here = fs::current_path();
  for (const fs::path& at : {driverLogs / "a", driverLogs / "PrinterA" / "mlog" / "a", driverLogs / "z",
                             driverLogs / "gui" / "log" / "PrinterA"}) {
    // Made one level at a time from inside: the whole path is longer than a path may be.
    fs::create_directories(at);
    fs::current_path(at);
    for (int i = 0; i < 1024; ++i) {
      fs::create_directory("d");
      fs::current_path("d");
    }
    fs::current_path(here);
  }
  writeFile(driverLogs / "z" / "d" / "mlog" / "shallow.json", "x");  // no printer: left out by name
  // These two lie beside the chain "a" in the same folder, and g.json beside the chain "d", so a
  // walk that gave up at a chain could lose them.
  writeFile(driverLogs / "PrinterA" / "mlog" / "a.json", "a");
  writeFile(driverLogs / "PrinterA" / "mlog" / "z.json", "z");
  writeFile(driverLogs / "gui" / "log" / "PrinterA" / "g.json", "g");
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  auto found = names(nested(readZipFile(StringUtl::toUtf8(path)), "MARVU_DRV.zip"));
  // Both lists are sorted because the order of the entries is not what this test is about.
  std::sort(found.begin(), found.end());
  std::vector<std::string> expected = {hash(L"PrinterA") + "\\mlog\\a.json",
                                       hash(L"PrinterA") + "\\mlog\\z.json",
                                       "gui\\log\\" + hash(L"PrinterA") + "\\g.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// Fifty files are read so that anything left behind for each of them would add up.
TEST_F(PackageTest, NoLockFilesStayBehindTheReadFiles) {
  for (int i = 0; i < 50; ++i)
    writeFile(driverLogs / "PrinterA" / "mlog" / ("l" + std::to_string(i) + ".json"), "x");
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  std::size_t left = 0;
  std::error_code ec;
  // With the error code a missing folder gives an empty loop, which counts as nothing left behind.
  for (const auto& e : fs::recursive_directory_iterator(machine.path() / "objects", ec))
    if (e.path().filename().string().find("MARVU_DRV") != std::string::npos) ++left;
  EXPECT_EQ(left, 0u);
}
