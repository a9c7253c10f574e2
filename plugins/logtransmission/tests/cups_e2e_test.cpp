// The printer inventory against a CUPS server of the test's own: cupsd in the foreground with
// every folder below a short folder of the test, listening only on a Unix socket that the
// machine's "CupsServer" names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/LogTransmissionData.h"
#include "plugins/logtransmission/name_hash.h"
#include "plugins/logtransmission/printer_sources.h"
#include "plugins/logtransmission/tests/lidra_test_util.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

using namespace lidra_test;
using namespace tessaband::lidra;
namespace reg = tessaband::platform::registry;

namespace {

// Checks the printer inventory from a live cupsd to the zip, with a fixture that runs the server
// itself. SetUp creates a folder, writes both configuration files, stores the socket path in the
// machine's settings and only then forks cupsd; TearDown stops the process before it deletes the
// folder. Tests add queues through lpadmin, then makeData() builds the object that reads them
// back. The folder, socket path and port are shared by the configuration, the server start and the
// queue helper, so they have to be set first.
class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logToStandardError(machine.path());
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/tbcups-XXXXXX";  // socket paths are limited to 108 bytes
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir = dirTemplate;
    // mkdtemp gives access to the owner alone (0700); 0755 lets processes under other accounts
    // reach the socket and files inside.
    fs::permissions(dir, fs::perms(0755));
    socket = (dir / "cups.sock").string();
    // Chosen before the configuration is written, because the number goes into its second Listen
    // line.
    port = freePort();
    // cups-files.conf names the first five folders; "ppd" is for the files that addQueue writes.
    for (const char* sub : {"cache", "state", "spool", "tmp", "log", "ppd"})
      fs::create_directories(dir / sub);
    // The default policy allows every operation without authentication, so lpadmin can add queues
    // without asking for a password.
    writeFile(
        dir / "cupsd.conf",
        "Listen " + socket + "\nListen 127.0.0.1:" + std::to_string(port) +
            "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n</Policy>\n");
    const std::string d = dir.string();
    writeFile(dir / "cups-files.conf",
              "FileDevice Yes\nServerRoot " + d + "\nCacheDir " + d + "/cache\nStateDir " + d + "/state\n" +
                  "RequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nAccessLog " + d + "/log/access_log\n" +
                  "ErrorLog " + d + "/log/error_log\nPageLog " + d + "/log/page_log\nSystemGroup root\n");
    // createCupsPrinterSource() is called without an address, so this setting is what leads it to
    // the test's server and not to the machine's own.
    ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                             tessaband::platform::host::kCupsServerValue, socket),
              reg::Status::Ok);
    fs::create_directories(machine.path() / "home");
    ASSERT_EQ(
        reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                       tessaband::platform::host::kProfilesFolderValue, (machine.path() / "home").string()),
        reg::Status::Ok);
    // Comes last, since cupsd reads both configuration files as it starts.
    startServer();
  }

  // googletest calls this even after a fatal failure in SetUp, so it has to cope with a server
  // that never started. The server goes first because it still writes below the folder; the
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    stopServer();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Forks cupsd and returns once it answers a printer enumeration, so a test can add queues right
  // after SetUp.
  void startServer() {
    // Both strings are built before the fork, so the child allocates nothing between fork and
    // exec.
    const std::string conf = (dir / "cupsd.conf").string();
    const std::string files = (dir / "cups-files.conf").string();
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If the parent was gone before
      // that, getppid() already differs from the pid saved above, and the child leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket may not exist yet just after the fork, so the enumeration is repeated until it
    // works or the wait runs out; then the server's error log is printed.
    ASSERT_TRUE(tessaband::test::eventually([this] {
      std::vector<SpoolerPrinter> printers;
      std::int64_t code = 0;
      // Anything but Failed counts as running, because a fresh server has no queues to report yet.
      return CupsPrinterSource(socket).enumeratePrinters(printers, code) !=
             PrinterSourceIF::EnumResult::Failed;
    })) << readFile(dir / "log" / "error_log");
  }

  // Asks cupsd to end, and kills it if it does not do so within the wait. Each path collects the
  // child with waitpid, so no zombie is left.
  void stopServer() {
    // Makes a second call harmless, as when a test stops the server and TearDown follows. It also
    // keeps -1 away from kill, where it would address every process the caller may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (!tessaband::test::eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    // Marks the child as collected; its pid may be given to another process from now on.
    m_pid = -1;
  }

  // Adds a queue through the server's socket. The -E stands after -p, where it enables the queue
  // and lets it accept jobs; before -p, lpadmin would take it as a request for encryption.
  void addQueue(const std::string& name, const std::string& ppd) {
    std::vector<std::string> argv = {"/usr/sbin/lpadmin", "-h", socket, "-p", name, "-E", "-v",
                                     "file:///dev/null"};
    if (ppd.empty()) {
      argv.insert(argv.end(), {"-m", "raw"});
    } else {
      // The queue name becomes a file name, so a queue added with a PPD must not have a slash in
      // its name.
      const fs::path file = dir / "ppd" / (name + ".ppd");
      writeFile(file, ppd);
      argv.insert(argv.end(), {"-P", file.string()});
    }
    const auto result = tessaband::test::runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Builds a small PPD in which only three things vary. The manufacturer line is inserted whole,
  // with its own line end, so an empty string leaves the keyword out altogether and not just its
  // value.
  static std::string ppd(const std::string& nickName, const std::string& manufacturerLine,
                         const std::string& version) {
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"" + version +
           "\"\n*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n" +
           manufacturerLine + "*Product: \"(Test)\"\n*ModelName: \"" + nickName + "\"\n*ShortNickName: \"" +
           nickName + "\"\n*NickName: \"" + nickName + "\"\n*PSVersion: \"(3010.000) 0\"\n" +
           "*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n*FileSystem: False\n" +
           "*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n" +
           "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n*PageSize A4: \"<</PageSize[595 "
           "842]>>setpagedevice\"\n" +
           "*CloseUI: *PageSize\n*OpenUI *PageRegion: PickOne\n*DefaultPageRegion: A4\n" +
           "*PageRegion A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageRegion\n" +
           "*DefaultImageableArea: A4\n*ImageableArea A4: \"0 0 595 842\"\n*DefaultPaperDimension: A4\n" +
           "*PaperDimension A4: \"595 842\"\n";
  }

  LogTransmissionData makeData() {
    LogTransmissionSources sources;
    sources.printers = createCupsPrinterSource();
    return LogTransmissionData(sources);
  }

  // A TCP port nobody listens on now (the kernel's choice), for the server's second end point.
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0, which asks the kernel to pick a free one; getsockname
    // then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stays 0 if one of the socket calls fails.
    int chosen = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      chosen = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return chosen;
  }

  tessaband::test::MachineRoot machine;
  fs::path dir;
  std::string socket;
  int port = 0;
  // Above 0 only while a started server has not been collected yet.
  pid_t m_pid = -1;
};

}  // namespace

// The excluded queues each test one rule: CorpC a longer manufacturer name, SpaceD a trailing
// blank, NoMfgE no manufacturer at all, and RawF no PPD.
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
  ASSERT_EQ(list.size(), 2u) << log;
  const struct {
    const wchar_t* name;
    const wchar_t* driver;
    const char* version;
  } expected[] = {{L"MarvuA", L"MARVU Alpha", "1.2.0.0"}, {L"QuellB", L"Quell Beta", "2.0.1.5"}};
  // Compared by position, so MarvuA has to come before QuellB in the list.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].printerName, expected[i].name);
    EXPECT_EQ(list[i].driverName, expected[i].driver);
    EXPECT_EQ(list[i].hashedPrinterName, hashName(expected[i].name));
    EXPECT_EQ(list[i].driverVersion, expected[i].version);
    EXPECT_EQ(list[i].driverVersionNumber, 3u);
  }
  EXPECT_NE(log.find("getDriverInfo8 is failed."), std::string::npos) << log;
  EXPECT_NE(log.find("driver_info_8.pszMfgName is NULL"), std::string::npos) << log;

  const auto listing = tessaband::test::runProcess({"/usr/bin/unzip", "-l", StringUtl::toUtf8(path)});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  const auto package = readZipFile(StringUtl::toUtf8(path));
  // The order of the entries counts too: information.json is read as the second one below.
  ASSERT_EQ(names(package), (std::vector<std::string>{"MARVU_DRV.zip", "information.json", "V4Store.zip"}));
  const std::string& info = package[1].data;
  const std::string printers = "\"Printer Driver Info\":{";
  const std::string a = "\"" + utf8(hashName(L"MarvuA")) +
                        "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"MARVU Alpha\","
                        "\"Printer Driver Version\":\"1.2.0.0\"}";
  const std::string b = "\"" + utf8(hashName(L"QuellB")) +
                        "\":{\"Customized driver settings\":\"0\",\"Printer Driver Name\":\"Quell Beta\","
                        "\"Printer Driver Version\":\"2.0.1.5\"}";
  // Printers are keyed and ordered by hash, so which of the two comes first is worked out here and
  // not assumed.
  const std::string both = hashName(L"MarvuA") < hashName(L"QuellB") ? a + "," + b : b + "," + a;
  EXPECT_NE(info.find(printers + both + "}"), std::string::npos) << info;
  // Names are looked for in their hashed form, the form in which printers appear as keys.
  for (const wchar_t* other : {L"CorpC", L"SpaceD", L"NoMfgE", L"RawF"})
    EXPECT_EQ(info.find(utf8(hashName(other))), std::string::npos);
}

TEST_F(CupsTest, NoQueueAndAStoppedServerGiveAnEmptyListAndStillThePackage) {
  struct Case {
    bool stop;
    const char* line;
  } cases[] = {{false, "printer_info_size is 0"}, {true, "EnumPrinters() is failed. GetLastError()="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The socket path stays in the settings, so the source still tries this server and fails,
    // where the first case reaches it and finds no queue.
    if (c.stop) stopServer();
    ::testing::internal::CaptureStderr();
    std::wstring path;
    EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(iconInformationList().empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const auto package = readZipFile(StringUtl::toUtf8(path));
    ASSERT_EQ(package.size(), 3u);
    EXPECT_NE(package[1].data.find("\"Printer Driver Info\":{}"), std::string::npos);
  }
}

TEST_F(CupsTest, QueueNamesWithPunctuationKeepTheirDriverInformation) {
  // The two escaped bytes are the UTF-8 form of one letter, which checks the conversion to wide
  // strings as well.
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
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << log;
  // Together with the version check in the loop, this shows that the driver lookup worked for
  // every name and not just the listing.
  EXPECT_EQ(log.find("getDriverInfo8 is failed."), std::string::npos) << log;
}

TEST_F(CupsTest, AServerNamedByHostAndPort) {
  addQueue("MarvuA", ppd("MARVU Alpha", "*Manufacturer: \"MARVU\"\n", "1.2"));
  // The same server through its second end point, a host and port in place of a socket path.
  const std::string server = "127.0.0.1:" + std::to_string(port);
  std::vector<SpoolerPrinter> printers;
  std::int64_t code = 0;
  ASSERT_EQ(CupsPrinterSource(server).enumeratePrinters(printers, code), PrinterSourceIF::EnumResult::Ok)
      << code << readFile(dir / "log" / "error_log");
  ASSERT_EQ(printers.size(), 1u);
  DriverInfo info;
  EXPECT_TRUE(CupsPrinterSource(server).getDriverInfo(L"MarvuA", info));
  ASSERT_TRUE(info.manufacturer.has_value());
  EXPECT_EQ(*info.manufacturer, L"MARVU");
  // The same through the machine's setting.
  ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                           tessaband::platform::host::kCupsServerValue, server),
            reg::Status::Ok);
  std::wstring path;
  EXPECT_TRUE(makeData().createLogTransmissionFile(L"id", 0, path));
  // A new data object now reads the address from the setting, which replaced the socket path
  // stored by SetUp.
  EXPECT_EQ(iconInformationList().size(), 1u);
}
