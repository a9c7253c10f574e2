// The uninstall and stop commands against the real service under the emulated service control
// manager, with the real service manager, repository and temporary folders and the empty program
// manager; and the service manager that the factory makes for a program in its install tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/RegistryUtl.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/commands/StopCommand.h"
#include "installer/helmswardn/commands/UninstallCommand.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "platform/scm.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace hw = tessaband::helmswardn;
namespace scm = tessaband::platform::scm;
using tessaband::RegistryUtl;
using tessaband::test::LogCapture;

// Registering at namespace scope runs before main, so the environment is in place when the tests
// start. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const g_logs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"uninstalle2etest"));

// leaveTraces() writes below this key, while anyTraceLeft() looks for the key itself under its
// parent, so the two must keep naming the same place.
const std::wstring kModulesKey = L"Software\\MARVU\\MarvuKivaloModules";

// Lists the subkeys of the parent and compares names exactly, so the wanted key is never opened
// and a difference in letter case counts as absent.
bool keyExists(RegistryUtl::RootKey root, const std::wstring& parent, const std::wstring& name) {
  for (const auto& key : RegistryUtl(root, parent).enumerateSubKeys())
    if (key == name) return true;
  return false;
}

// A process that is gone or a zombie.
bool ended(pid_t pid) {
  // A process that is gone has no stat file; the stream then fails to open, the text stays empty
  // and the process counts as ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold a ")", so the last one is sought.
  // In "412 (a) b) Z 1" it is at index 9, and the state letter is two further, at 11. A zombie has
  // already exited and merely waits to be reaped.
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

class UninstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness has to exist first, because the service's path is taken from its folder.
    // fs::canonical throws when the program is missing, which fails the test here instead of later
    // at the start of the service.
    harness = std::make_unique<svc_test::Harness>();
    const fs::path program = fs::canonical(harness->opt() / "service" / "mtesskrn");
    // The quotes are part of the stored command line and keep a path with spaces in one piece.
    binaryPath = L"\"" + StringUtl::fromUtf8(program.string()) + L"\"";
  }
  void TearDown() override { harness.reset(); }

  // Makes a new manager on each call, so a check after a command asks through a fresh object and
  // not through the one that the command used.
  std::shared_ptr<hw::ServiceManager> serviceManager() const {
    return hw::ServiceManager::create(binaryPath, L"The service of the tests", 2, false);
  }
  // A model as an uninstall run builds it: the empty program manager and the real service manager
  // and repository; the engine's other parts are doubles that these commands never call.
  std::shared_ptr<hw::ModelAPI> model() {
    auto framework = new tessaband::test::FakeFramework();
    // The model takes over the framework when create succeeds. When it returns null the framework
    // still belongs to this method, hence the delete below.
    auto made = hw::ModelAPI::create(framework, std::make_shared<hw::NullProgramManager>(), serviceManager(),
                                     doubles.updater, doubles.installer, doubles.notifier,
                                     hw::Repository::create(L"mtessman"), doubles.wording);
    if (!made) delete framework;
    return made;
  }
  // The product's values under both hives and a temporary folder with a file.
  void leaveTraces() {
    // A failed ASSERT leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(hw::Repository::create(L"mtessman")->writeInstallResult(true));
    // The four bytes are the number 1 with the lowest byte first.
    ASSERT_TRUE(RegistryUtl(RegistryUtl::HKEY_CURRENT_USER, kModulesKey + L"\\mtessman")
                    .set(L"seen", RegistryUtl::REG_DWORD, {1, 0, 0, 0}));
    const std::string folder = StringUtl::toUtf8(tessaband::TempStorage(L"mtessman").getPath());
    // The file name is appended directly to the folder. With an empty folder the file would land
    // in the working directory and be no trace at all.
    ASSERT_FALSE(folder.empty());
    std::ofstream(folder + "left.bin") << "x";
  }
  // Asks for the shared parent key in both hives, not for the "mtessman" key below it, so an
  // uninstall that empties the parent but leaves it standing still counts as a trace.
  bool anyTraceLeft() const {
    return keyExists(RegistryUtl::HKEY_LOCAL_MACHINE, L"Software\\MARVU", L"MarvuKivaloModules") ||
           keyExists(RegistryUtl::HKEY_CURRENT_USER, L"Software\\MARVU", L"MarvuKivaloModules") ||
           keyExists(RegistryUtl::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services",
                     L"MarvuKivalo") ||
           fs::exists(StringUtl::toUtf8(tessaband::CommonDirectory::rootPath()) + "_temp");
  }

  tessaband::test::EngineDoubles doubles;
  std::unique_ptr<svc_test::Harness> harness;
  std::wstring binaryPath;
};

TEST_F(UninstallE2ETest, UninstallStopsTheRunningServiceAndRemovesEverythingThenFailsOnlyForTheService) {
  ASSERT_TRUE(serviceManager()->installAndRun());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  // The process id has to be read while the service runs; after the uninstall it is what shows
  // that this very process ended.
  const pid_t pid = harness->servicePid();
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(leaveTraces());

  std::size_t mark = LogCapture::mark();
  hw::UninstallCommand first(model());
  // Starting from the unspecified error, code 1000, means that a final "0" was set by the command.
  // The second run reuses the object, which then goes in with "0" and has to come out with "1000".
  auto details = hw::error::ErrorDetails::unspecifiedError();
  EXPECT_TRUE(first.execute(details));
  EXPECT_EQ(details.code().text(), L"0");
  EXPECT_FALSE(serviceManager()->serviceIsInstalled());
  // Polled, because the service's entry can be gone a moment before its process is.
  EXPECT_TRUE(svc_test::eventually([&] { return ended(pid); })) << "the service's process still runs";
  EXPECT_FALSE(anyTraceLeft());
  EXPECT_EQ(LogCapture::since(mark).find("is failed"), std::string::npos) << LogCapture::since(mark);

  // Again, with the service gone and "_temp/" missing: only the service's two steps fail.
  ASSERT_NO_FATAL_FAILURE(leaveTraces());
  // remove_all returns how many entries it removed, so a count above zero proves that the folder
  // was there and is now missing. The registry values from leaveTraces() remain for the second run
  // to remove.
  ASSERT_TRUE(fs::remove_all(StringUtl::toUtf8(tessaband::CommonDirectory::rootPath()) + "_temp") > 0);
  mark = LogCapture::mark();
  hw::UninstallCommand second(model());
  EXPECT_FALSE(second.execute(details));
  EXPECT_EQ(details.code().text(), L"1000");
  EXPECT_FALSE(anyTraceLeft());
  const std::string log = LogCapture::since(mark);
  // Exactly one line for each failing step: the failure of the first does not keep the second from
  // being tried, and neither is reported twice.
  for (const std::string line : {"stopService() is failed", "uninstallService() is failed"})
    EXPECT_EQ(tessaband::test::countOf(log, line), 1u) << line;
  // The steps after the failed ones still run and succeed, and a missing temporary folder is no
  // failure.
  for (const std::string line : {"stopProgram() is failed", "uninstallProgram() is failed",
                                 "removeAllRegistry() is failed", "TempStorage::remove() is failed"})
    EXPECT_EQ(tessaband::test::countOf(log, line), 0u) << line;
}

TEST_F(UninstallE2ETest, StopLeavesTheServiceStopped) {
  ASSERT_TRUE(serviceManager()->installAndRun());
  ASSERT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Running, 20000));
  hw::StopCommand command(model());
  auto details = hw::error::ErrorDetails::unspecifiedError();
  EXPECT_TRUE(command.execute(details));
  EXPECT_EQ(details.code().text(), L"0");
  // Waits for the state instead of reading it once, so the test does not depend on how far the
  // stop has come when execute returns.
  EXPECT_TRUE(scm::waitForState(svc_test::kServiceName, scm::State::Stopped, 60000));
  EXPECT_EQ(harness->query(), "STOPPED");
  // Still being installed is what sets a stop apart from an uninstall.
  EXPECT_TRUE(serviceManager()->serviceIsInstalled());
}

TEST_F(UninstallE2ETest, FactoryServiceManagerNamesTheServiceBesideTheProgramsFolder) {
  // The probe is copied to tree/mtessman/mtessman, and the expected service is
  // tree/service/mtesskrn: up from the program's folder, then down into its sibling. Nothing is
  // put at that place, so the installation has to work from the path alone.
  const fs::path tree = harness->root() / "tree";
  fs::create_directories(tree / "mtessman");
  fs::copy_file(std::string(TB_TOOLS_DIR) + "/service_manager_probe", tree / "mtessman" / "mtessman");
  const auto run = tessaband::test::runProcess({(tree / "mtessman" / "mtessman").string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  scm::ServiceConfig config;
  ASSERT_TRUE(scm::queryServiceConfig(svc_test::kServiceName, config));
  // Canonical, because the harness root may be reached through a link while the service's path
  // holds the resolved folder. The quotes are expected in the stored value too.
  EXPECT_EQ(config.binaryPath, "\"" + fs::canonical(tree).string() + "/service/mtesskrn\"");
}

}  // namespace
