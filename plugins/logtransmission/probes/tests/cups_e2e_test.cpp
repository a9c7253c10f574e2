// The printer inventory against a CUPS server of the test's own (cups_server.h), listening on a
// Unix socket that the machine's "CupsServer" names and on a loopback port.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/LogTransmissionData.h"
#include "plugins/logtransmission/package/name_hash.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "plugins/logtransmission/probes/printer_sources.h"
#include "plugins/logtransmission/probes/tests/cups_server.h"
#include "testsupport/machine_root.h"

using namespace lidra_test;
using namespace tessaband::lidra;
namespace reg = tessaband::platform::registry;

namespace {

// Runs the whole path from a live cupsd to the finished package. SetUp prepares the machine root
// and starts a server, a test adds queues to it, and makeData() builds a LogTransmissionData whose
// printer source finds the server through the machine's settings. The outcome is read in three
// places: the global icon information list, the captured standard error and information.json in
// the zip. The server has to be started before queues are added or data is made, because both go
// through its socket.
class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests capture standard error and search it for log lines, so the log has to go there.
    logToStandardError(machine.path());
    fs::create_directories(machine.path() / "home");
    ASSERT_EQ(
        reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                       tessaband::platform::host::kProfilesFolderValue, (machine.path() / "home").string()),
        reg::Status::Ok);
    // A fatal assertion inside start() leaves only start(); the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(server.start());
  }

  void addQueue(const std::string& name, const std::string& ppdText) {
    ASSERT_NO_FATAL_FAILURE(server.addQueue(name, ppdText));
  }
  static std::string ppd(const std::string& nickName, const std::string& manufacturerLine,
                         const std::string& version) {
    return CupsServer::ppd(nickName, manufacturerLine, version);
  }
  void stopServer() { server.stop(); }

  // Only the printer source is set. Each call makes a new source, so a test can change the server
  // setting and call again.
  LogTransmissionData makeData() {
    LogTransmissionSources sources;
    sources.printers = createCupsPrinterSource();
    return LogTransmissionData(sources);
  }

  // Declared before the server: members are destroyed in reverse order, so cupsd is stopped while
  // the machine root still exists.
  tessaband::test::MachineRoot machine;
  CupsServer server;
};

}  // namespace

// Six queues go in and two come out. The manufacturer has to match as a whole: "Marvu Corp." is
// left out, and so is "MARVU " for its trailing blank.
TEST_F(CupsTest, LocalQueuesOfTheBrandFamilyWithHashesVersionsAndLogLines) {
  addQueue("MarvuA", ppd("MARVU Alpha", "*Manufacturer: \"MARVU\"\n", "1.2"));
  addQueue("QuellB", ppd("Quell Beta", "*Manufacturer: \"QUELLMARK\"\n", "2.0.1.5"));
  addQueue("CorpC", ppd("Corp Gamma", "*Manufacturer: \"Marvu Corp.\"\n", "1.0"));
  addQueue("SpaceD", ppd("Space Delta", "*Manufacturer: \"MARVU \"\n", "1.0"));
  addQueue("NoMfgE", ppd("None Epsilon", "", "1.0"));
  addQueue("RawF", "");

  ::testing::internal::CaptureStderr();
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  const std::string log = ::testing::internal::GetCapturedStderr();

  const auto& list = iconInformationList();
  // Fatal on purpose, since the loop below indexes the first two records.
  ASSERT_EQ(list.size(), 2u) << log;
  const struct {
    const wchar_t* name;
    const wchar_t* driver;
    const char* version;
  } expected[] = {{L"MarvuA", L"MARVU Alpha", "1.2.0.0"}, {L"QuellB", L"Quell Beta", "2.0.1.5"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].printerName, expected[i].name);
    EXPECT_EQ(list[i].driverName, expected[i].driver);
    EXPECT_EQ(list[i].hashedPrinterName, hashName(expected[i].name));
    EXPECT_EQ(list[i].driverVersion, expected[i].version);
    EXPECT_EQ(list[i].driverVersionNumber, 3u);
  }
  // RawF, which has no PPD, and NoMfgE, whose PPD lacks the manufacturer line, are in the set for
  // these two messages.
  EXPECT_NE(log.find("getDriverInfo8 is failed."), std::string::npos) << log;
  EXPECT_NE(log.find("driver_info_8.pszMfgName is NULL"), std::string::npos) << log;

  // An ordinary zip tool has to accept the file too, not only the test's own reader.
  const auto listing = tessaband::test::runProcess({"/usr/bin/unzip", "-l", StringUtl::toUtf8(path)});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  const auto package = readZipFile(StringUtl::toUtf8(path));
  ASSERT_EQ(names(package), (std::vector<std::string>{"MARVU_DRV.zip", "information.json", "V4Store.zip"}));
  const std::string& info = package[1].data;
  const std::string printers = "\"Printer Driver Info\":{";
  const std::string a = "\"" + utf8(hashName(L"MarvuA")) +
                        "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"MARVU Alpha\","
                        "\"Printer Driver Version\":\"1.2.0.0\"}";
  const std::string b = "\"" + utf8(hashName(L"QuellB")) +
                        "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"Quell Beta\","
                        "\"Printer Driver Version\":\"2.0.1.5\"}";
  // The JSON keys are hashes and stand in hash order, which need not be the order of the queue
  // names, so the expected text is put together by comparing the hashes.
  const std::string both = hashName(L"MarvuA") < hashName(L"QuellB") ? a + "," + b : b + "," + a;
  EXPECT_NE(info.find(printers + both + "}"), std::string::npos) << info;
  for (const wchar_t* other : {L"CorpC", L"SpaceD", L"NoMfgE", L"RawF"})
    EXPECT_EQ(info.find(utf8(hashName(other))), std::string::npos);
}

TEST_F(CupsTest, NoQueueAndAStoppedServerGiveAnEmptyListAndStillThePackage) {
  // The order of the cases matters: the second stops the server and nothing starts it again.
  struct Case {
    bool stop;
    // The second text ends at the equals sign, so the error code that follows is left open.
    const char* line;
  } cases[] = {{false, "printer_info_size is 0"}, {true, "EnumPrinters() is failed. GetLastError()="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.stop) stopServer();
    ::testing::internal::CaptureStderr();
    std::wstring path;
    EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(iconInformationList().empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const auto package = readZipFile(StringUtl::toUtf8(path));
    // Guards the access to package[1] below.
    ASSERT_EQ(package.size(), 3u);
    EXPECT_NE(package[1].data.find("\"Printer Driver Info\":{}"), std::string::npos);
  }
}

// The names hold characters that have a meaning in URIs. "Marvu%2B" is a literal name: decoding it
// once too often would give "Marvu+", which is not among the expected names.
TEST_F(CupsTest, QueueNamesWithPunctuationKeepTheirDriverInformation) {
  const std::vector<std::string> queues = {"DraventB\xC3\xBCro", "Marvu+Plus", "Marvu(2)", "Marvu%2B",
                                           "Marvu&Co"};
  for (const auto& name : queues) addQueue(name, ppd("MARVU " + name, "*Manufacturer: \"MARVU\"\n", "3.1"));
  std::wstring path;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::vector<std::wstring> found;
  for (const auto& record : iconInformationList()) {
    found.push_back(record.printerName);
    EXPECT_EQ(record.driverVersion, "3.1.0.0");
  }
  std::vector<std::wstring> expected;
  for (const auto& name : queues) expected.push_back(StringUtl::fromUtf8(name));
  // Both sides are sorted, so the test does not depend on the order in which the queues are
  // listed.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << log;
  EXPECT_EQ(log.find("getDriverInfo8 is failed."), std::string::npos) << log;
}

TEST_F(CupsTest, AServerNamedByHostAndPort) {
  addQueue("MarvuA", ppd("MARVU Alpha", "*Manufacturer: \"MARVU\"\n", "1.2"));
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  std::vector<SpoolerPrinter> printers;
  std::int64_t code = 0;
  // Goes straight to the loopback address, while SetUp has left the socket in the machine's
  // setting.
  ASSERT_EQ(CupsPrinterSource(address).enumeratePrinters(printers, code), PrinterSourceIF::EnumResult::Ok)
      << code << server.errorLog();
  ASSERT_EQ(printers.size(), 1u);
  DriverInfo info;
  EXPECT_TRUE(CupsPrinterSource(address).getDriverInfo(L"MarvuA", info));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(info.manufacturer.has_value());
  EXPECT_EQ(*info.manufacturer, L"MARVU");
  // The same through the machine's setting.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                           tessaband::platform::host::kCupsServerValue, address),
            reg::Status::Ok);
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  EXPECT_EQ(iconInformationList().size(), 1u);
}
