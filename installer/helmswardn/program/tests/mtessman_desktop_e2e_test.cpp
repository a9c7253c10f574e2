// mtessman --install on a machine whose init is systemd places what the desktop and the init read
// in the machine's system folders, each passing its own validator; --uninstall removes them all.
// The menu's start of the program: through the real pkexec and polkitd (a system bus of the test's
// own), and with the environment pkexec gives; the program shows its first screen on the user's
// display and its requests go as the user it carries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/boot_unit.h"
#include "platform/desktop_files.h"
#include "platform/testing/child_process.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/private_polkit.h"
#include "wording/LangDBManager.h"

using namespace mtessman_test;
namespace scm = tessaband::platform::scm;
namespace desktop = tessaband::platform::desktop;
using tessaband::test::runProcess;
using namespace std::chrono_literals;

namespace {

// The files the install placed, each as root's 0644 file that passes its own validator.
void expectValidFiles(const fs::path& root,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  for (const auto& [file, validator] : files) {
    SCOPED_TRACE(file);
    const fs::path path = root / file;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::vector<std::string> argv = validator;
    argv.push_back(path.string());
    const auto checked = runProcess(argv);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
  }
}

const std::vector<std::string> kDesktopEntryValidator{"/usr/bin/desktop-file-validate"};

// The program run by the service's machine under the default machine root's name, as pkexec starts
// it and as a real machine runs it (inside PrivatePolkit's namespace, where that is the test's own):
// without TESSABAND_ROOT.
template <typename F>
auto onTheDefaultMachine(F run) {
  const std::string root = std::getenv("TESSABAND_ROOT");
  ::unsetenv("TESSABAND_ROOT");
  auto result = run();
  ::setenv("TESSABAND_ROOT", root.c_str(), 1);
  return result;
}

}  // namespace

// On a machine root of its own the install places the unit and the autostart entry, which name the
// install tree's tools and the machine root, but no menu entry: pkexec keeps no TESSABAND_ROOT, so an
// entry would start the program on the default machine.
TEST_F(MtessmanTest, InstallOnAMachineOfItsOwnPlacesTheUnitAndTheAutostartEntryButNoMenuEntry) {
  // systemd is the init of this machine; the install tree holds the tools the files name.
  fs::create_directories(h.root() / "run" / "systemd" / "system");

  auto r = run({"--install"});
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  const fs::path program = fs::canonical(h.opt() / "mtessman" / "mtessman");
  expectValidFiles(h.root(), {{scm::kBootUnitFile, {"/usr/bin/systemd-analyze", "verify", "--man=no"}},
                              {desktop::kAutostartEntryFile, kDesktopEntryValidator}});
  for (const char* file : {desktop::kMenuEntryFile, desktop::kPolkitActionFile})
    EXPECT_EQ(fs::symlink_status(h.root() / file).type(), fs::file_type::not_found) << file;
  const auto enabled =
      runProcess({"/usr/bin/systemctl", "--root=" + h.root().string(), "is-enabled", scm::kBootUnitName});
  EXPECT_EQ(enabled.output, "enabled\n");
  const fs::path tools = program.parent_path().parent_path() / "bin";
  const std::string unit = tessaband::test::readTextFile(h.root() / scm::kBootUnitFile);
  EXPECT_NE(unit.find("\nExecStart=-\"" + (tools / "platformctl").string() + "\" boot\n"), std::string::npos)
      << unit;
  const std::string autostart = tessaband::test::readTextFile(h.root() / desktop::kAutostartEntryFile);
  EXPECT_NE(autostart.find("\nExec=env TESSABAND_ROOT=" + h.root().string() + " " +
                           (tools / "session-agent").string() + "\n"),
            std::string::npos)
      << autostart;

  r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  for (const auto& file : {std::string(scm::kBootUnitFile), std::string(scm::kBootUnitLink),
                           std::string(desktop::kAutostartEntryFile)})
    EXPECT_EQ(fs::symlink_status(h.root() / file).type(), fs::file_type::not_found) << file;
  EXPECT_NE(
      runProcess({"/usr/bin/systemctl", "--root=" + h.root().string(), "is-enabled", scm::kBootUnitName})
          .exitCode,
      0);
}

// Every login starts what the autostart entry names: an agent that is missing, or that another
// account could have changed, is named in no entry (an earlier one goes), and the install's log says
// which and why; the rest of the install goes on.
TEST_F(MtessmanTest, AnAgentThatIsMissingOrThatAnotherAccountCouldChangeIsNamedInNoEntry) {
  const fs::path agent = h.opt() / "bin" / "session-agent";
  const fs::path entry = h.root() / desktop::kAutostartEntryFile;
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  ASSERT_TRUE(fs::exists(entry));
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"missing", [&] { fs::remove(agent); }, agent.string() + " is missing"},
      {"in a folder others may write to",
       [&] {
         tessaband::test::ProductMachine(h).stage(tessaband::test::Tool::sessionAgent);
         fs::permissions(agent.parent_path(), fs::perms(0777));
       },
       "folder not owned by root or writable by others: " + agent.parent_path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const Run r = run({"--install"});
    EXPECT_EQ(r.exitCode, 0) << r.logText();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(r.logged("the autostart entry is not placed: session-agent is not used: " + c.why))
        << r.logText();
    ASSERT_TRUE(noProgramRuns());
  }
}

// On the default machine (the test's own, in a namespace where its system folders are the test
// machine's) the install also places the menu entry, which starts the program through pkexec, and
// the polkit action that lets pkexec run exactly it with the display; the uninstall removes them.
TEST_F(MtessmanTest, InstallOnTheDefaultMachinePlacesTheMenuEntryAndThePolkitActionAndUninstallRemovesThem) {
  tessaband::test::PrivatePolkit machine(h.root());
  if (!machine.entered()) GTEST_SKIP() << machine.why();
  auto r = onTheDefaultMachine([&] { return run({"--install"}); });
  ASSERT_EQ(r.exitCode, 0) << r.logText();
  const fs::path program = fs::canonical(h.opt() / "mtessman" / "mtessman");
  expectValidFiles(
      h.root(), {{desktop::kMenuEntryFile, kDesktopEntryValidator},
                 {desktop::kAutostartEntryFile, kDesktopEntryValidator},
                 {desktop::kPolkitActionFile,
                  {"/usr/bin/xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd"}}});
  const std::string entry = tessaband::test::readTextFile(h.root() / desktop::kMenuEntryFile);
  EXPECT_NE(entry.find("\nExec=pkexec " + program.string() + "\n"), std::string::npos) << entry;
  const std::string action = tessaband::test::readTextFile(h.root() / desktop::kPolkitActionFile);
  EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + program.string() +
                        "</annotate>"),
            std::string::npos)
      << action;
  EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"),
            std::string::npos);
  const std::string autostart = tessaband::test::readTextFile(h.root() / desktop::kAutostartEntryFile);
  EXPECT_NE(autostart.find(
                "\nExec=" + (program.parent_path().parent_path() / "bin" / "session-agent").string() + "\n"),
            std::string::npos)
      << autostart;
  EXPECT_FALSE(fs::exists(h.root() / scm::kBootUnitFile)) << "systemd is not the init here";

  r = onTheDefaultMachine([&] { return run({"--uninstall"}); });
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  for (const char* file : {desktop::kMenuEntryFile, desktop::kAutostartEntryFile, desktop::kPolkitActionFile})
    EXPECT_EQ(fs::symlink_status(h.root() / file).type(), fs::file_type::not_found) << file;
}

namespace {

// A user's desktop for the program: an Xvfb display, the administrator who starts the program from
// the menu, and the product installed; the download module answers its check with nothing newer.
class MtessmanDesktopTest : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server.running());
    server.applyEnvironment();  // for flow-driver
    admin = tessaband::test::ensureTestUser("tbman_admin");
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
  }

  void install() {
    const Run r = run({"--install"});
    ASSERT_EQ(r.exitCode, 0) << r.logText();
    ASSERT_TRUE(noProgramRuns());
    const auto made =
        runProcess({(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(),
                    "--version", "1.0.0.0", "--report-dir", (h.root() / "reports").string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_TRUE(h.connectDriver());
  }

  // The shipped English text of the wording id (a window's title).
  std::string title(const std::wstring& id) {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(v);
    ::setenv("LANG", "en_US.UTF-8", 1);
    const auto wording = LangDBManager::createLangDBManager(
        DESTINATION::Destination::create((h.opt() / "mtessman" / "plugin.json").wstring()),
        (h.opt() / "mtessman" / "wording").wstring());
    EXPECT_TRUE(wording);
    return wording ? StringUtl::toUtf8(wording->getLangDB()->lookup(id, LangDB::OrderedMap()))
                   : std::string();
  }

  // flow-driver over the windows (title, keys, whether it must go after them); its exit code is 0
  // when every window showed (and went).
  tessaband::test::ProcessResult drive(
      const std::vector<std::tuple<std::wstring, std::vector<std::string>, bool>>& steps,
      const std::string& name) {
    json road{{"steps", json::array()}};
    for (const auto& [id, keys, gone] : steps) {
      json step{
          {"window", title(id)}, {"shot", name}, {"timeout_ms", 60000}, {"settle_ms", 300}, {"keys", keys}};
      if (gone) step["gone"] = true;
      road["steps"].push_back(step);
    }
    const fs::path file = h.root() / (name + "-road.json");
    std::ofstream(file) << road.dump(2);
    return runProcess({(fs::path(TB_BINARY_DIR) / "testsupport" / "gui" / "flow-driver").string(), "--road",
                       file.string(), "--out", (h.root() / "shots" / name).string()});
  }

  // The program's first screen shows and its requests go as the administrator it carries: the
  // splash's check reaches the administrator's download module, and the instance serves the
  // requests sent to the administrator's mtessman; closed with Escape, it ends with 0. `ended`
  // waits for the started process and gives its exit code.
  void firstScreenAsTheAdministrator(const std::string& name, const std::function<int()>& ended) {
    const std::size_t rootsBefore = tessaband::standin::readJournal(moduleData, "root").size();
    const auto drove = drive({{L"launch_program", {}, true}, {L"maindialog", {}, false}}, name);
    ASSERT_EQ(drove.exitCode, 0) << drove.output;
    EXPECT_EQ(refreshesOf(admin.name), 1u);
    EXPECT_EQ(tessaband::standin::readJournal(moduleData, "root").size(), rootsBefore)
        << "nothing asked as root";
    const svc_test::Answer answer =
        h.call(svc_test::MessageActor(L"mtessman", StringUtl::fromUtf8(admin.name)),
               svc_test::Message::METHOD_POST, L"/resource_notify_driver_updatecheck");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.accepts, 1);
    const auto closed = drive({{L"maindialog", {"Escape"}, true}}, name + "-closed");
    EXPECT_EQ(closed.exitCode, 0) << closed.output;
    EXPECT_EQ(ended(), 0);
  }

  // The splash's checks that reached the download module of the account.
  std::size_t refreshesOf(const std::string& account) const {
    return tessaband::standin::journalOf(tessaband::standin::readJournal(moduleData, account), "POST",
                                         "/refresh/")
        .size();
  }

  // The environment of a running process.
  static std::map<std::string, std::string> environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> env;
    for (std::string entry; std::getline(in, entry, '\0');) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

  tessaband::test::XvfbServer server;
  tessaband::test::TestUser admin;
};

}  // namespace

// The program started as pkexec starts it: as root, with HOME, USER and LOGNAME of root, the
// display, its authority file and the locale of the user's session, PKEXEC_UID naming the user and
// nothing of sudo's.
TEST_F(MtessmanDesktopTest, StartedWithPkexecsEnvironmentItShowsItsFirstScreenAndAsksAsTheAdministrator) {
  ASSERT_NO_FATAL_FAILURE(install());
  tessaband::platform::Environment env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin:/root/bin"},
                                       {"HOME", "/root"},
                                       {"USER", "root"},
                                       {"LOGNAME", "root"},
                                       {"SHELL", "/bin/sh"},
                                       {"TERM", "xterm"},
                                       {"LANG", "en_US.UTF-8"},
                                       {"XAUTHORITY", admin.home + "/.Xauthority"},
                                       {"PKEXEC_UID", std::to_string(admin.uid)},
                                       // A test's machine: the one variable a real pkexec would not keep.
                                       {"TESSABAND_ROOT", h.root().string()}};
  for (const auto& [key, value] : server.environment())
    if (!value.empty()) env.emplace_back(key, value);
  tessaband::platform::StartOptions options;
  options.environment = env;
  options.outputFile = (h.root() / "pkexec-environment.out").string();
  std::error_code ec;
  const pid_t pid =
      tessaband::platform::startProcess(program().string(), {program().string()}, options, ec).value_or(-1);
  ASSERT_GT(pid, 0) << ec.message();
  ASSERT_NO_FATAL_FAILURE(firstScreenAsTheAdministrator(
      "pkexec-environment", [&] { return tessaband::platform::testing::waitForChildWithin(pid, 60s); }));
}

// The menu entry's command, run by the administrator on the display, goes through the real pkexec:
// polkitd (on a system bus of the test's own) grants the installed action, and pkexec starts the
// program as root carrying the administrator, with the display and without TESSABAND_ROOT (on the
// test's machine the default machine root is the test's own there). Its first screen shows, and its
// check reaches the administrator's download module.
TEST_F(MtessmanDesktopTest, TheMenuEntryStartsTheProgramThroughTheRealPkexecAsRootCarryingTheUser) {
  tessaband::test::PrivatePolkit polkit(h.root());
  if (!polkit.entered()) GTEST_SKIP() << polkit.why();
  ASSERT_NO_FATAL_FAILURE(onTheDefaultMachine([&] {
    install();
    return 0;
  }));
  ASSERT_TRUE(polkit.start(desktop::kPolkitActionId, admin.name)) << polkit.why();

  // The entry's Exec line, word by word, with pkexec where the desktop's PATH finds it.
  const std::string entry = tessaband::test::readTextFile(h.root() / desktop::kMenuEntryFile);
  const auto at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos) << entry;
  std::istringstream words(entry.substr(at + 6, entry.find('\n', at + 1) - at - 6));
  std::vector<std::string> command{"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
  for (std::string word; words >> word;) command.push_back(word);
  ASSERT_EQ(command.size(), 6u) << entry;
  ASSERT_EQ(command[4], "pkexec");
  command[4] = tessaband::test::PrivatePolkit::kPkexec;

  // The administrator's desktop session starts it.
  std::error_code ec;
  auto token = tessaband::platform::tokenForUser(admin.name, ec);
  ASSERT_TRUE(token) << ec.message();
  tessaband::platform::StartOptions options;
  options.token = &*token;
  options.environment = tessaband::platform::Environment{{"HOME", admin.home},
                                                         {"USER", admin.name},
                                                         {"LOGNAME", admin.name},
                                                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                         {"LANG", "en_US.UTF-8"},
                                                         {"DISPLAY", server.display()},
                                                         {"XAUTHORITY", admin.home + "/.Xauthority"}};
  options.outputFile = (h.root() / "menu.out").string();
  const pid_t pid = tessaband::platform::startProcess(command[0], command, options, ec).value_or(-1);
  ASSERT_GT(pid, 0) << ec.message();
  struct Ends {
    pid_t pid;
    ~Ends() { tessaband::platform::testing::waitForChildWithin(pid, 30s); }
  } ends{pid};
  ASSERT_TRUE(tessaband::test::eventually([&] { return programProcesses().size() == 1; }, 30s))
      << tessaband::test::readTextFile(h.root() / "menu.out");
  const pid_t started = programProcesses().front();
  const auto env = environmentOf(started);
  EXPECT_EQ(env.count("PKEXEC_UID") ? env.at("PKEXEC_UID") : "", std::to_string(admin.uid));
  EXPECT_EQ(env.count("USER") ? env.at("USER") : "", "root");
  EXPECT_EQ(env.count("HOME") ? env.at("HOME") : "", "/root");
  EXPECT_EQ(env.count("DISPLAY") ? env.at("DISPLAY") : "", server.display());
  EXPECT_EQ(env.count("XAUTHORITY") ? env.at("XAUTHORITY") : "", admin.home + "/.Xauthority");
  for (const char* absent : {"TESSABAND_ROOT", "SUDO_UID", "SUDO_USER", "SUDO_GID"})
    EXPECT_EQ(env.count(absent), 0u) << absent;
  const std::string status = tessaband::test::readTextFile("/proc/" + std::to_string(started) + "/status");
  EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;

  // Its first screen, and its check as the administrator. (The rest of the road is the test above:
  // here the program knows the test's machine by another name than the service does, as no real
  // machine does, and the streams of the module's answers fall outside its temporary folders.)
  const auto drove = drive({{L"launch_program", {}, false}}, "menu");
  EXPECT_EQ(drove.exitCode, 0) << drove.output;
  EXPECT_TRUE(tessaband::test::eventually([&] { return refreshesOf(admin.name) == 1; }, 30s));
  ::kill(started, SIGTERM);
  EXPECT_TRUE(noProgramRuns(30s));
}
