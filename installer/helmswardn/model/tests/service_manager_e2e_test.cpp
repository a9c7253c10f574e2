// The service manager against the emulated service control manager, with the real service and
// the manager's test service: install and run, the state and start-type cases, install over a
// running service, and what another account may do.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/test_users.h"

namespace {

namespace fs = std::filesystem;
namespace scm = tessaband::platform::scm;
using tessaband::helmswardn::Service;
using tessaband::helmswardn::ServiceManager;
using ::testing::HasSubstr;

// TB_BINARY_DIR is a string macro set by the build, so the path points into the build tree rather
// than an installed copy.
const std::string kTestService = std::string(TB_BINARY_DIR) + "/platform/tools/scm_test_service";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's arguments, NUL-separated; empty for a process that is gone or a zombie.
std::vector<std::string> argumentsOf(pid_t pid) {
  // A stat line reads "812 (name) S 1 ...". The name may itself hold blanks and parentheses, so
  // the last ')' marks its end and the state letter stands two characters further on. A process
  // that is gone gives an empty text, because the file cannot be opened.
  std::vector<std::string> out;
  std::string status = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = status.rfind(')');
  if (status.empty() || close == std::string::npos || status.compare(close + 2, 1, "Z") == 0) return out;
  std::string all = readText("/proc/" + std::to_string(pid) + "/cmdline");
  // Each argument ends in a NUL: "a\0b\0" gives "a" at 0 and "b" at 2, then stops at 4. If the
  // last NUL is absent, the rest of the text is the last argument.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

// Live processes whose program is `program`.
int processesOf(const std::string& program) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo", on which std::stoi would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = argumentsOf(std::stoi(name));
    // The match is exact on the first argument, so `program` must be spelled just as the service
    // was launched. Zombies have no arguments here and are not counted.
    if (!args.empty() && args[0] == program) ++n;
  }
  return n;
}

// GoogleTest builds a new fixture for each test, so the harness and the paths start afresh each
// time.
class ServiceManagerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves "mtessman/.." on the disk and throws if a component is missing, so this
    // directory has to exist first. The result has no ".." or links left and can be compared with
    // the first argument of a live process.
    fs::create_directories(h.opt() / "mtessman");
    program = fs::canonical(h.opt() / "mtessman" / ".." / "service" / "mtesskrn").string();
    binaryPath = L"\"" + StringUtl::fromUtf8(program) + L"\"";
  }

  // The 2 is the start type (automatic) and false means the process is not shared. EXPECT_NE is
  // used because GoogleTest's ASSERT macros cannot stand in a function that returns a value.
  std::unique_ptr<ServiceManager> manager(const std::wstring& description) {
    auto m = ServiceManager::create(binaryPath, description, 2, false);
    EXPECT_NE(m, nullptr);
    return m;
  }

  // Gives the output only. A test that cares whether the query failed calls ctl itself and looks
  // at the exit code.
  std::string qc() { return h.ctl({"service", "qc", svc_test::kServiceName}).output; }

  // platformctl's view and the manager's agree.
  void expectAgreement(ServiceManager& m) {
    // The comparison works both ways: for a stopped, paused, pending or missing service, both
    // sides must say "not running".
    EXPECT_EQ(h.query() == "RUNNING", m.serviceIsRunning()) << h.query();
  }

  // The test service of the control manager, registered and started under the service's name
  // (its log and mode are start arguments).
  void startTestService(const std::string& mode) {
    // Kept in the fixture so that a test can read afterwards which controls reached the service. A
    // failed ASSERT below ends this helper only, not the test that called it.
    log = h.root() / "test_service.log";
    ASSERT_EQ(h.ctl({"service", "create", svc_test::kServiceName, "--binpath", "\"" + kTestService + "\""})
                  .exitCode,
              0);
    ASSERT_EQ(h.ctl({"service", "start", svc_test::kServiceName, log.string(), mode}).exitCode, 0);
  }

  svc_test::Harness h;
  std::string program;
  std::wstring binaryPath;
  fs::path log;
};

// One service is taken through its whole life. Each step starts from the state the step before it
// left, so the order matters.
TEST_F(ServiceManagerE2ETest, InstallsRunsStopsAndUninstalls) {
  auto m = manager(L"Keeps the drivers current");
  EXPECT_FALSE(m->serviceIsInstalled());
  EXPECT_FALSE(m->uninstall());
  ASSERT_TRUE(m->installAndRun());
  std::string config = qc();
  // The line break in each expected text pins the end of the value: without it "DISPLAY_NAME:
  // Kivalo" would also match a longer name.
  for (const std::string& line :
       {std::string("TYPE: 0x10\n"), std::string("START_TYPE: 2 AUTO_START\n"),
        std::string("ERROR_CONTROL: 0\n"), "BINARY_PATH_NAME: \"" + program + "\"\n",
        std::string("DISPLAY_NAME: Kivalo\n"), std::string("DESCRIPTION: Keeps the drivers current\n")})
    EXPECT_THAT(config, HasSubstr(line));
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  EXPECT_EQ(h.query(), "RUNNING");
  expectAgreement(*m);
  pid_t pid = h.servicePid();
  // The whole argument list is compared: the quotes of the registered path must not reach the
  // process, and exactly one argument follows the program.
  EXPECT_EQ(argumentsOf(pid), (std::vector<std::string>{program, "tessaband_service_arg_launched_from_n"}));

  // Installed and running: nothing is created, nothing restarted.
  EXPECT_TRUE(m->installAndRun());
  // An unchanged process id shows that the running service was left alone.
  EXPECT_EQ(h.servicePid(), pid);

  EXPECT_TRUE(m->stop());
  // The end is awaited here, since a true result from stop is not taken as proof that the service
  // has already stopped.
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Stopped, 60000));
  EXPECT_EQ(h.query(), "STOPPED");
  expectAgreement(*m);

  // Disabled: run sets automatic start and starts it.
  ASSERT_EQ(h.ctl({"service", "config", svc_test::kServiceName, "--start", "disabled"}).exitCode, 0);
  EXPECT_TRUE(m->run());
  EXPECT_THAT(qc(), HasSubstr("START_TYPE: 2 AUTO_START\n"));
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  expectAgreement(*m);

  // Paused: run continues it.
  ASSERT_EQ(h.ctl({"service", "pause", svc_test::kServiceName}).exitCode, 0);
  EXPECT_EQ(h.query(), "PAUSED");
  expectAgreement(*m);
  EXPECT_TRUE(m->run());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  expectAgreement(*m);

  // update keeps the display name.
  EXPECT_TRUE(manager(L"Another text")->update());
  EXPECT_THAT(qc(), HasSubstr("DISPLAY_NAME: Kivalo\nDESCRIPTION: Another text\n"));

  // A disabled, stopped service is deleted.
  ASSERT_TRUE(h.stopService());
  ASSERT_EQ(h.ctl({"service", "config", svc_test::kServiceName, "--start", "disabled"}).exitCode, 0);
  EXPECT_TRUE(m->uninstall());
  // The absence is checked from three sides: the control manager, the exit code of the
  // command-line tool, and the manager itself.
  EXPECT_FALSE(scm::serviceExists(svc_test::kServiceName));
  EXPECT_NE(h.ctl({"service", "qc", svc_test::kServiceName}).exitCode, 0);
  EXPECT_FALSE(m->serviceIsInstalled());
  EXPECT_FALSE(m->uninstall());
  expectAgreement(*m);
}

TEST_F(ServiceManagerE2ETest, InstallOverARunningServiceReplacesIt) {
  ASSERT_TRUE(manager(L"old")->installAndRun());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  pid_t old = h.servicePid();
  // Without a real process id the comparisons further down would pass without proving anything.
  ASSERT_GT(old, 0);

  // What the install run does: uninstall, then install and run.
  auto m = manager(L"new");
  ASSERT_TRUE(m->uninstall());
  ASSERT_TRUE(m->installAndRun());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  svc_test::Harness::reap();
  EXPECT_NE(h.servicePid(), old);
  // A new process id alone does not show that the old process ended, so its arguments must be gone
  // and exactly one process of the program may remain.
  EXPECT_TRUE(argumentsOf(old).empty());
  EXPECT_EQ(processesOf(program), 1);
  EXPECT_THAT(qc(), HasSubstr("DESCRIPTION: new\n"));
  expectAgreement(*m);
}

TEST_F(ServiceManagerE2ETest, BootAndSystemStartReadAsUnknown) {
  ASSERT_TRUE(manager(L"d")->install());
  // The same object is asked after each registry change, so a start type remembered from an
  // earlier call would fail the test.
  auto service = Service::createService();
  EXPECT_EQ(service->getStartType(), Service::kAutoStart);
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\services\\MarvuKivalo";
  // The values are written straight into the registry. The tool still prints the raw number, while
  // the service class reports both as unknown.
  for (const char* start : {"0", "1"}) {
    ASSERT_EQ(h.ctl({"registry", "set", key, "Start", "--type", "REG_DWORD", start}).exitCode, 0);
    EXPECT_THAT(qc(), HasSubstr(std::string("START_TYPE: ") + start + " "));
    EXPECT_EQ(service->getStartType(), Service::kUnknownStart) << start;
  }
  ASSERT_EQ(h.ctl({"registry", "set", key, "Start", "--type", "REG_DWORD", "4"}).exitCode, 0);
  EXPECT_EQ(service->getStartType(), Service::kDisabled);
}

TEST_F(ServiceManagerE2ETest, APendingServiceGetsNoControl) {
  startTestService("--stay-pending");
  EXPECT_EQ(h.query(), "START_PENDING");
  auto m = manager(L"d");
  EXPECT_FALSE(m->run());
  // The default bound is two minutes; one second keeps the test short, as this service never
  // becomes stoppable.
  m->setStopWait(std::chrono::milliseconds(1000));
  EXPECT_FALSE(m->uninstall());
  EXPECT_TRUE(scm::serviceExists(svc_test::kServiceName));
  EXPECT_THAT(readText(log), ::testing::Not(HasSubstr("control ")));
  expectAgreement(*m);
  // The check on pid matters: kill with 0 would signal the test's own process group.
  if (pid_t pid = h.servicePid(); pid > 0) ::kill(pid, SIGKILL);  // it never gets further by itself
}

TEST_F(ServiceManagerE2ETest, AServiceThatIgnoresStopIsNotDeleted) {
  startTestService("--ignore-stop");
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  auto m = manager(L"d");
  m->setStopWait(std::chrono::milliseconds(1500));
  EXPECT_FALSE(m->uninstall());
  EXPECT_TRUE(scm::serviceExists(svc_test::kServiceName));
  // STOP did arrive, as control 1, so the failed uninstall comes from the wait running out and not
  // from a control that was never sent.
  EXPECT_THAT(readText(log), HasSubstr("control 1 "));
  EXPECT_EQ(h.query(), "RUNNING");
  expectAgreement(*m);
  if (pid_t pid = h.servicePid(); pid > 0) ::kill(pid, SIGKILL);  // it never stops by itself
}

TEST_F(ServiceManagerE2ETest, AnotherAccountSeesNoServiceAndChangesNothing) {
  if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
  auto user = tessaband::test::ensureTestUser("tbtest_svcman");
  ASSERT_TRUE(manager(L"d")->installAndRun());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  pid_t pid = h.servicePid();
  // A lambda cannot capture a member by name, so the path is copied into a local first.
  std::wstring path = binaryPath;
  int rc = runAs(user, [path] {
    auto m = ServiceManager::create(path, L"d", 2, false);
    if (!m) return 1;
    // The result is a bit mask, so a failure tells what went wrong: 2 for a service that was seen,
    // 4 for a change that succeeded, 8 for a wrong start type. A result of 6 means the first two
    // together; 1 means no manager was made.
    int bad = 0;
    if (m->serviceIsInstalled() || m->serviceIsRunning()) bad |= 2;
    if (m->run() || m->stop() || m->uninstall() || m->update() || m->install()) bad |= 4;
    if (Service::createService()->getStartType() != Service::kAutoStart) bad |= 8;
    return bad;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(h.servicePid(), pid);
  EXPECT_EQ(h.query(), "RUNNING");
  EXPECT_THAT(qc(), HasSubstr("DESCRIPTION: d\n"));
}

}  // namespace
