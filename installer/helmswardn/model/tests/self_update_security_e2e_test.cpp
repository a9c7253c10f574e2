// What another local account, or the carried user's own processes, cannot make the self-update do
// (see self_update_fixture.h): make root read, copy or run a file of its choice through the
// module's download folder or entries planted in the temporary folder, read the setup program or
// the package, or receive the notifier requests of another user.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

#include <functional>

#include "installer/helmswardn/model/tests/self_update_fixture.h"

namespace self_update_test {
namespace {

using namespace std::chrono_literals;
using tessaband::standin::journalOf;
using tessaband::test::readTextFile;

// Whether a process of the account can open the file for reading.
bool canRead(const tessaband::test::TestUser& as, const fs::path& file) {
  return tessaband::test::runAs(
             as, [&file] { return ::open(file.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 0 : 1; }) == 0;
}

TEST_F(SelfUpdateE2eTest, EntriesPlantedInTheDownloadFolderAreNeverReadByRoot) {
  // A root-only file that must never be copied anywhere.
  const fs::path secret = h.root() / "secret";
  Harness::writeFile(secret, "root-only-secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    const char* name;
    std::function<void(const fs::path& at)> plant;
  };
  const Row rows[] = {
      {"a link to a root-only file", [&](const fs::path& at) { fs::create_symlink(secret, at); }},
      {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"a folder", [&](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The module completes only after a while, without writing anything; meanwhile the carried
    // user's own process puts something where the package belongs.
    ScenarioWriter writer = catalogue();
    writer.answers("GET /soft/object/", json::array({json{{"wait_ms", 2500}, {"complete", json::object()}}}));
    writer.write();
    const fs::path out = nextOut();
    const pid_t pid = startDriver(admin, {"download-blocking"}, out);
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(tessaband::test::eventually([&] { return !downloadFolders().empty(); }, 20s));
    const fs::path at = downloadFolders().front() / "installer.zip";
    row.plant(at);
    ASSERT_EQ(::lchown(at.c_str(), admin.uid, admin.gid), 0);
    const auto status = tessaband::platform::waitChild(pid, true);
    ASSERT_TRUE(status && *status == 0);
    const auto lines = readLines(out);
    ASSERT_EQ(lines.size(), 1u) << readTextFile(out);
    EXPECT_EQ(lines[0]["result_code"], "launch_installer_fail") << lines[0];
    EXPECT_EQ(lines[0]["code"], "1000");
    EXPECT_TRUE(entriesOf(temp / "installer").empty());
    EXPECT_TRUE(downloadFolders().empty());
    EXPECT_EQ(readTextFile(secret), "root-only-secret");
    EXPECT_NE(logsOf("model_driver").find("no package after a complete answer"), std::string::npos);
  }
}

TEST_F(SelfUpdateE2eTest, EntriesPlantedInTheTemporaryFolderAreReplacedNeverFollowed) {
  catalogue().write();
  // Root's own folder elsewhere, and what another account plants where the package folder goes.
  const fs::path rootOnly = h.root() / "root-only";
  fs::create_directories(rootOnly);
  Harness::writeFile(rootOnly / "keep", "keep");
  const fs::path planted = temp / "installer";
  struct Row {
    const char* name;
    std::function<void()> plant;
  };
  const Row rows[] = {
      {"a link to a root folder",
       [&] {
         fs::create_symlink(rootOnly, planted);
         ASSERT_EQ(::lchown(planted.c_str(), other.uid, other.gid), 0);
       }},
      {"another account's folder",
       [&] {
         fs::create_directory(planted);
         Harness::writeFile(planted / "setup.exe", "planted");
         ASSERT_EQ(::lchown((planted / "setup.exe").c_str(), other.uid, other.gid), 0);
         ASSERT_EQ(::lchown(planted.c_str(), other.uid, other.gid), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(planted, ec);
    row.plant();
    const auto lines = drive(admin, {"download-blocking"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result_code"], "succes") << lines[0];
    EXPECT_EQ(entriesOf(rootOnly), std::set<std::string>{"keep"});
    EXPECT_EQ(readTextFile(rootOnly / "keep"), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(entriesOf(planted), std::set<std::string>{"setup.exe"});
    EXPECT_NE(readTextFile(setupProgram()), "planted");
  }
}

TEST_F(SelfUpdateE2eTest, NoOtherAccountReadsTheSetupProgramOrThePackage) {
  catalogue().write();
  const auto lines = drive(admin, {"download-blocking"});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]["result_code"], "succes");
  ASSERT_TRUE(fs::is_regular_file(setupProgram()));
  // The package lay in the same folder: even a file there that is open to all cannot be reached.
  const fs::path open = temp / "installer" / "open-to-all";
  Harness::writeFile(open, "x");
  fs::permissions(open, fs::perms(0644));
  for (const auto* account : {&other, &admin, &plain}) {
    EXPECT_FALSE(canRead(*account, setupProgram())) << account->name;
    EXPECT_FALSE(canRead(*account, open)) << account->name;
  }
  fs::remove(open);
}

// With another account's notifier running, the requests of the driver reach only its own user's.
TEST_F(SelfUpdateE2eTest, AnotherAccountsNotifierJournalsNothing) {
  catalogue().write();
  writeNotifierScenario();
  // The other account's notifier runs (started for a request of its own).
  auto lines = drive(other, {"notify-exist"});
  ASSERT_EQ(lines.size(), 1u);
  const std::size_t before = notifierJournal(other).size();
  lines = drive(admin, {"notify-exist", "notify-driver,7", std::string("proxy-request,") + kProxyUrl + ",x"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(notifierJournal(other).size(), before);
  EXPECT_EQ(journalOf(notifierJournal(admin), "POST", "/notification/update/").size(), 1u);
  EXPECT_EQ(journalOf(notifierJournal(admin), "POST", "/notification/proxy/").size(), 1u);
}

}  // namespace
}  // namespace self_update_test
