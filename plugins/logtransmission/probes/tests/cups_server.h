#pragma once
// A CUPS server of the test's own: cupsd in the foreground with every folder below a short folder
// of the test, listening on a Unix socket and a free loopback port; the machine's "CupsServer"
// names the socket. It dies with the test program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host_facts.h"
#include "platform/registry.h"
#include "plugins/logtransmission/package/tests/lidra_test_util.h"
#include "plugins/logtransmission/probes/printer_sources.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"

namespace lidra_test {

class CupsServer {
 public:
  CupsServer() = default;
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;
  ~CupsServer() {
    stop();
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }

  // Writes the configuration, names the socket in the machine's settings and starts the server.
  // Call it under ASSERT_NO_FATAL_FAILURE.
  void start() {
    char dirTemplate[] = "/tmp/tbcups-XXXXXX";  // socket paths are limited to 108 bytes
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    m_dir = dirTemplate;
    fs::permissions(m_dir, fs::perms(0755));
    m_socket = (m_dir / "cups.sock").string();
    m_port = freePort();
    for (const char* sub : {"cache", "state", "spool", "tmp", "log", "ppd"})
      fs::create_directories(m_dir / sub);
    writeFile(
        m_dir / "cupsd.conf",
        "Listen " + m_socket + "\nListen 127.0.0.1:" + std::to_string(m_port) +
            "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n</Policy>\n");
    const std::string d = m_dir.string();
    writeFile(m_dir / "cups-files.conf",
              "FileDevice Yes\nServerRoot " + d + "\nCacheDir " + d + "/cache\nStateDir " + d + "/state\n" +
                  "RequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nAccessLog " + d + "/log/access_log\n" +
                  "ErrorLog " + d + "/log/error_log\nPageLog " + d + "/log/page_log\nSystemGroup root\n");
    namespace reg = tessaband::platform::registry;
    ASSERT_EQ(reg::setString(reg::Hive::LocalMachine, tessaband::platform::host::kPlatformSettingsKey,
                             tessaband::platform::host::kCupsServerValue, m_socket),
              reg::Status::Ok);
    run();
  }

  // Ends the server; its queues stay in its folder.
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (!tessaband::test::eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; })) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }

  // A local queue with the PPD text, or a raw queue when it is empty.
  void addQueue(const std::string& name, const std::string& ppdText) {
    std::vector<std::string> argv = {"/usr/sbin/lpadmin", "-h", m_socket, "-p", name, "-E", "-v",
                                     "file:///dev/null"};
    if (ppdText.empty()) {
      argv.insert(argv.end(), {"-m", "raw"});
    } else {
      const fs::path file = m_dir / "ppd" / (name + ".ppd");
      writeFile(file, ppdText);
      argv.insert(argv.end(), {"-P", file.string()});
    }
    const auto result = tessaband::test::runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // A PPD of a printer model with the manufacturer line given (may be empty) and a file version.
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

  const std::string& socket() const { return m_socket; }
  int port() const { return m_port; }
  std::string errorLog() const { return readFile(m_dir / "log" / "error_log"); }

 private:
  void run() {
    const std::string conf = (m_dir / "cupsd.conf").string();
    const std::string files = (m_dir / "cups-files.conf").string();
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(tessaband::test::eventually([this] {
      std::vector<tessaband::lidra::SpoolerPrinter> printers;
      std::int64_t code = 0;
      return tessaband::lidra::CupsPrinterSource(m_socket).enumeratePrinters(printers, code) !=
             tessaband::lidra::PrinterSourceIF::EnumResult::Failed;
    })) << errorLog();
  }

  // A TCP port nobody listens on now (the kernel's choice), for the server's second end point.
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int chosen = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      chosen = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return chosen;
  }

  fs::path m_dir;
  std::string m_socket;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace lidra_test
