#pragma once
// The product's self-update end to end: the service under the emulated service manager with the
// download-module stand-in (with the product's catalogue), its notifier role "mtessntf" and the
// real mtessdly in its plug-in table, and the engine driver in the main program's folder, run as
// root carrying a test user's identity (as sudo carries it). The installer package's setup program
// is a script that writes a report of its uid, SUDO_UID and arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/tests/engine_driver.h"
#include "installer/helmswardn/model/tests/zip_fixture.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "programhelpers/SoftwareId.h"
#include "standins/mtessaxb/scenario.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/poll.h"
#include "testsupport/product_machine.h"
#include "testsupport/standin_staging.h"
#include "testsupport/test_users.h"

namespace self_update_test {

namespace fs = std::filesystem;
using nlohmann::json;
using svc_test::Harness;
using tessaband::standin::ScenarioWriter;

constexpr const char kProxyUrl[] = "http://proxy.tbselfupdate.test:8080";
constexpr const char kProxyUser[] = "tbselfproxy";
constexpr const char kProxyPassword[] = "Self-Update-Pw-77";

class SelfUpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    if (!fs::exists(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "mtessaxb" / "mtessaxb"))
      GTEST_SKIP() << "built without the stand-ins";
    admin = tessaband::test::ensureTestUser("tbengine_admin");
    plain = tessaband::test::ensureTestUser("tbengine_e2e");
    other = tessaband::test::ensureTestUser("tbengine_other");
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbengineadm"));
    const fs::path opt = h.opt();
    // The main program's folder as the install stages it, the driver in its program's place.
    product.stageStandingIn(tessaband::test::Product::mtessman, fs::path(TB_TOOLS_DIR) / "model_driver");
    product.stage(tessaband::test::Product::mtessdly);
    tessaband::test::stageMtessaxb(opt);
    standIns.emplace_back("mtessntf", tessaband::test::stageStandInRole(opt, "mtessntf", "mtessntf"));
    tessaband::test::writeTestCipherSettings(h.root());

    reports = h.root() / "reports";
    fs::create_directories(reports);
    fs::permissions(reports, fs::perms::all);
    moduleData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxb").getPath());
    notifierData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessntf").getPath());
    temp = fs::path(StringUtl::toUtf8(tessaband::TempStorage(L"mtessman").getPath()));
    ASSERT_FALSE(moduleData.empty());
    ASSERT_FALSE(notifierData.empty());
    ASSERT_FALSE(temp.empty());
    ASSERT_TRUE(tessaband::SoftwareId::get(L"dom", softwareId));
    id = StringUtl::toUtf8(softwareId);
    ASSERT_NO_FATAL_FAILURE(writePackages());
    ASSERT_NO_FATAL_FAILURE(stageMore());
    ASSERT_TRUE(h.createService());
    ASSERT_TRUE(h.startService()) << h.query();
    // The main program's stand-in, mtessdly and the other stand-ins are installed as the product
    // installs them: through the service.
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessman).ok);
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessdly).ok);
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessaxb).ok);
    for (const auto& [role, program] : standIns)
      ASSERT_TRUE(product.install(role, program.parent_path()).ok) << role;
    for (const auto* u : {&admin, &plain, &other})
      ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(u->name)));
  }

  void TearDown() override {
    if (!::testing::Test::IsSkipped()) h.stopService();
  }

  // Further programs, staged before the service starts; the stand-ins among them go into standIns.
  virtual void stageMore() {}

  // The installer package (an even number of bytes, so that two chunks give 0, 50 and 100 percent;
  // with an empty file, as packages of common build tools hold) and the extended-information archive.
  void writePackages() {
    const std::string script =
        "#!/bin/sh\nf=" + reports.string() +
        "/$$.report\n{ echo \"uid=$(id -u)\"; echo \"sudo_uid=${SUDO_UID:-}\"; "
        "for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$f.part\" && mv \"$f.part\" \"$f\"\n";
    const std::string inner = (h.root() / "ubek.zip").string();
    ASSERT_TRUE(
        zip_fixture::write(inner, {zip_fixture::file("ubek.json", R"({"setup_exe": "bin/setup.sh"})")}));
    for (std::size_t filler = 3u << 20;; ++filler) {
      zip_fixture::Entry big = zip_fixture::file("data/filler.bin", std::string(filler, 'x'));
      big.stored = true;
      ASSERT_TRUE(zip_fixture::write((h.root() / "installer.zip").string(),
                                     {zip_fixture::file("bin/setup.sh", script), big,
                                      zip_fixture::file("misc/ubek.zip", zip_fixture::readAll(inner)),
                                      zip_fixture::file("misc/empty.marker", "")}));
      package = zip_fixture::readAll((h.root() / "installer.zip").string());
      if (package.size() % 2 == 0) break;
    }
    ASSERT_TRUE(zip_fixture::write((h.root() / "ext.zip").string(),
                                   {zip_fixture::file("ubek.json", R"({"program_list": []})"),
                                    zip_fixture::file("wording/en.json", "{}")}));
    extInfo = zip_fixture::readAll((h.root() / "ext.zip").string());
  }

  // The catalogue: the product's record with its extended information and its installer.
  ScenarioWriter catalogue() {
    ScenarioWriter writer(moduleData);
    writer.file("ext.zip", extInfo)
        .file("installer.zip", package)
        .software(id, tessaband::standin::softInfoEntry(id, "2.0.0.0"), "ext.zip", "installer.zip")
        .download(static_cast<int>(package.size() / 2), 0);
    return writer;
  }
  void writeNotifierScenario(const json& answers = json::object()) {
    ScenarioWriter writer(notifierData);
    writer.proxy(kProxyUrl, kProxyUser, kProxyPassword);
    for (const auto& [key, queue] : answers.items()) writer.answers(key, queue);
    writer.write();
  }

  fs::path driver() const { return h.opt() / "mtessman" / "mtessman"; }

  pid_t startDriver(const tessaband::test::TestUser& as, const std::vector<std::string>& cases,
                    const fs::path& out) {
    return engine_test::startEngineDriver(driver(), h.root(), as, cases, out, driverMode);
  }

  std::vector<json> readLines(const fs::path& out) { return engine_test::readDriverLines(out); }

  fs::path nextOut() { return h.root() / ("driver" + std::to_string(++runs) + ".jsonl"); }

  // Runs the driver to its end; one line per case.
  std::vector<json> drive(const tessaband::test::TestUser& as, const std::vector<std::string>& cases) {
    const fs::path out = nextOut();
    const pid_t pid = startDriver(as, cases, out);
    if (pid == 0) return {};
    const auto status = tessaband::platform::waitChild(pid, true);
    EXPECT_TRUE(status && *status == 0) << tessaband::test::readTextFile(out);
    auto lines = readLines(out);
    EXPECT_EQ(lines.size(), cases.size()) << tessaband::test::readTextFile(out);
    return lines;
  }

  std::vector<json> moduleJournal(const tessaband::test::TestUser& as) {
    return tessaband::standin::readJournal(moduleData, as.name);
  }
  std::vector<json> notifierJournal(const tessaband::test::TestUser& as) {
    return tessaband::standin::readJournal(notifierData, as.name);
  }

  std::string logsOf(const std::string& program) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.dataFolder() / program, ec))
      if (e.path().extension() == ".log") all += tessaband::test::readTextFile(e.path());
    return all;
  }

  std::vector<fs::path> reportFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec))
      if (e.path().extension() == ".report") out.push_back(e.path());
    return out;
  }

  std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
  }
  // The module's download folders in T.
  std::vector<fs::path> downloadFolders() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec))
      if (e.path().filename().string().rfind("download-", 0) == 0) found.push_back(e.path());
    return found;
  }

  fs::path setupProgram() const { return temp / "installer" / "setup.exe"; }

  // The driver's mode (engine_driver.h).
  std::string driverMode = "engine";
  Harness h;
  tessaband::test::ProductMachine product{h};
  // The stand-ins' roles staged besides the download module's own, each with its program.
  std::vector<std::pair<std::string, fs::path>> standIns;
  tessaband::test::TestUser admin, plain, other;
  fs::path reports, moduleData, notifierData, temp;
  std::wstring softwareId;
  std::string id, package, extInfo;
  int runs = 0;
};

}  // namespace self_update_test
