// mtessman as a real process: the service road of --install, --stop and --uninstall, and the run
// modes of the command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "testsupport/timing_file.h"
#include "wording/LangDBManager.h"

using namespace mtessman_test;
namespace scm = tessaband::platform::scm;

namespace {

std::string serviceState(svc_test::Harness& h) {
  const std::string q = h.query();
  return q.find("RUNNING") != std::string::npos   ? "RUNNING"
         : q.find("STOPPED") != std::string::npos ? "STOPPED"
                                                  : q;
}

}  // namespace

TEST_F(MtessmanTest, InstallMakesAndRunsTheServiceAndStopAndAStartFollow) {
  // No service yet: a plain command ends at the service check, with that check's code and the
  // box's text on its standard error.
  auto r = run({"--update"});
  EXPECT_EQ(r.exitCode, 17) << r.logText();
  EXPECT_EQ(r.lastLine(), "cant launch service error");
  EXPECT_NE(r.output.find("mtessman: "), std::string::npos) << r.output;

  r = run({"--install"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_TRUE(r.logged("gui_mode =0"));
  scm::ServiceConfig config;
  ASSERT_TRUE(scm::queryServiceConfig(svc_test::kServiceName, config)) << h.query();
  EXPECT_EQ(config.displayName, "Kivalo");
  EXPECT_EQ(config.startType, scm::StartType::Auto);
  EXPECT_EQ(config.binaryPath, "\"" + fs::canonical(h.opt() / "service" / "mtesskrn").string() + "\"");
  EXPECT_EQ(config.serviceType, scm::kServiceWin32OwnProcess);
  const auto wording = LangDBManager::createLangDBManager(
      DESTINATION::Destination::create((h.opt() / "mtessman" / "plugin.json").wstring()),
      (h.opt() / "mtessman" / "wording").wstring());
  ASSERT_TRUE(wording);
  EXPECT_EQ(config.description, StringUtl::toUtf8(wording->getLangDB()->lookup(L"tess_service_description",
                                                                               LangDB::OrderedMap())));
  EXPECT_EQ(serviceState(h), "RUNNING");
  EXPECT_EQ(productValue("install_result"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((h.root() / "etc" / "proxy_cipher.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* plugin : {"mtessman", "mtessdly"})
    EXPECT_TRUE(tessaband::platform::registry::getString(
        tessaband::platform::registry::Hive::LocalMachine,
        std::string("SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin\\") + plugin,
        "path"))
        << plugin;

  // Again over the running service: replaced, and running.
  const pid_t before = h.servicePid();
  r = run({"--install"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_EQ(serviceState(h), "RUNNING");
  EXPECT_NE(h.servicePid(), before);

  r = run({"--stop"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_EQ(serviceState(h), "STOPPED");
  // The next start without --install runs the service again.
  r = run({"--cdinstall"});
  EXPECT_EQ(r.exitCode, 255) << r.logText();
  EXPECT_TRUE(r.logged("unknown options."));
  EXPECT_EQ(serviceState(h), "RUNNING");
}

namespace {

json journalData(const std::vector<json>& lines, const std::string& resource, const std::string& key) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->value("resource", "") == resource && (*it)["data"].contains(key)) return (*it)["data"][key];
  return nullptr;
}

}  // namespace

// One run of the table: the command line, what is set up before, the exit status (-1: not
// looked at), the GUI-mode line (nullptr: the run ends before the decision), a line, and checks.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::function<void()> before;
  int exitCode;
  const char* guiMode;
  const char* lastLine;  // the last line, or a line of a run that went on to the end
  std::function<void(const MtessmanTest::Run&)> check;
};

class MtessmanRunTest : public MtessmanTest {
 protected:
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      if (row.before) row.before();
      const Run r = run(row.args);
      if (row.exitCode >= 0) {
        EXPECT_EQ(r.exitCode, row.exitCode) << r.logText();
      }
      if (row.guiMode) {
        EXPECT_TRUE(r.logged(row.guiMode)) << r.logText();
      } else {
        EXPECT_FALSE(r.logged("gui_mode ="));
      }
      // A run that a check or the parser ends writes nothing after its line; one that reaches its
      // end says last how it ended, with its code.
      if (!row.guiMode) {
        EXPECT_EQ(r.lastLine(), row.lastLine) << r.logText();
      } else {
        EXPECT_TRUE(r.logged(row.lastLine)) << r.logText();
        if (r.exitCode == 0) {
          EXPECT_EQ(r.lastLine(), "the run ends having done what it was asked: exit code 0") << r.logText();
        } else if (r.exitCode == 255) {
          EXPECT_EQ(r.lastLine(), "the run ends having failed: exit code 255") << r.logText();
        }
      }
      if (row.check) row.check(r);
    }
  }
};

// The command line chooses the run: exit status, the GUI-mode line, the last line and what ran.
TEST_F(MtessmanRunTest, TheCommandLineChoosesTheRun) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);

  const std::vector<Row> rows = {
      {"resume",
       {"-l", "resume"},
       nullptr,
       -1,
       "gui_mode =0",
       "Trace::Out result=",
       [](const Run& r) {
         // The resumed automatic update reads its setting and the pending-update flag, and
         // installs nothing.
         EXPECT_TRUE(r.logged("]exist_update=")) << r.logText();
         EXPECT_FALSE(r.logged("Program::install()"));
         EXPECT_TRUE(r.logged("onResume is called"));
       }},
      {"update required",
       {"--update"},
       [&] {
         tessaband::platform::registry::setString(tessaband::platform::registry::Hive::LocalMachine,
                                                  kProductKey, "version", "0.9.0.0");
         ASSERT_EQ(h.ctl({"service", "config", svc_test::kServiceName, "--description", "changed"}).exitCode,
                   0);
       },
       0,
       "gui_mode =0",
       "Trace::Out result=1",
       [&](const Run&) {
         scm::ServiceConfig config;
         ASSERT_TRUE(scm::queryServiceConfig(svc_test::kServiceName, config));
         EXPECT_NE(config.description, "changed");
         EXPECT_EQ(productValue("update_result"), 1);
       }},
      {"auto-updated",
       {"--autoupdated"},
       nullptr,
       0,
       "gui_mode =0",
       "Trace::Out result=1",
       [&](const Run&) {
         EXPECT_EQ(journalData(notifierJournal("root"), "/notification/update/", "key_notification_type"),
                   json({{"type", "integer"}, {"value", 1}}));
       }},
      {"auto-updated, refused",
       {"--autoupdated"},
       [&] {
         tessaband::standin::ScenarioWriter(notifierData)
             .answers("POST /notification/update/",
                      json::array({{{"error", {{"code", 400}, {"details", ""}}}}}))
             .write();
       },
       255,
       "gui_mode =0",
       "Trace::Out result=0",
       nullptr},
      {"an extra switch alone",
       {"--logtransmission"},
       nullptr,
       255,
       "gui_mode =0",
       "Trace::Out result=0",
       [](const Run& r) { EXPECT_TRUE(r.logged("unknown options.")); }},
      {"shared short letter", {"-s"}, nullptr, 2, nullptr, "Parse Error", nullptr},
      {"limited communication as root",
       {"-l", "start_limited_communication"},
       nullptr,
       11,
       nullptr,
       "limited communication error",
       [](const Run& r) { EXPECT_FALSE(r.logged("message box")); }},
  };
  runRows(rows);
}

// The install's switches: --uninstall beside --install is refused before anything runs; the four
// extra switches give the consent, the driver setting and the install type.
TEST_F(MtessmanRunTest, InstallSwitchesSetWhatTheyName) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const std::string logData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
  const std::vector<Row> rows = {
      {"install and uninstall",
       {"--install", "--uninstall"},
       nullptr,
       2,
       nullptr,
       "Parse Error",
       [](const Run& r) {
         EXPECT_FALSE(r.logged("Program::install()"));
         EXPECT_FALSE(r.logged("Program::uninstall()"));
         EXPECT_NE(r.output.find("mtessman: --install and --uninstall cannot be given together\n"),
                   std::string::npos)
             << r.output;
       }},
      {"install with the four switches",
       {"--install", "--cdinstall", "--logtransmission", "--updatabledriversnotification",
        "--installedbydriverinstaller"},
       nullptr,
       0,
       "gui_mode =0",
       "Trace::Out result=1",
       [&](const Run&) {
         EXPECT_EQ(productValue("log_transmission_setting"), 1);
         const auto journal = tessaband::standin::readJournal(logData, "root");
         EXPECT_EQ(journalData(journal, "/resource_log_transmission_tessaband_install_type/",
                               "tessaband_install_type"),
                   json({{"type", "integer"}, {"value", 2}}));
         EXPECT_EQ(journalData(journal, "/log_transmission_participate/", "log_transmission_participate"),
                   json({{"type", "bool"}, {"value", true}}));
       }},
  };
  runRows(rows);
}

// The pre-start checks against real holders of their mutexes, without a display (a GUI start's box
// is then a line of the log): each row's lines in their order, the exit status, and the lines that
// must not come. One installed service serves every row.
TEST_F(MtessmanRunTest, PreStartChecksEndTheRunInTheirOrder) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const std::string installer = "Global\\Tessaband_Installer_Mutex_Lock_Name";
  const std::string notify = "Global\\tessaband_manager_helmswardn_notify_driver_update";
  const std::string autoUpdating = "Global\\tessaband_manager_helmswardn_auto_updating";
  const std::string launched = "Global\\tessaband_manager_helmswardn_launched";
  struct CheckRow {
    const char* name;
    std::vector<std::string> held;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;   // in this order
    std::vector<std::string> absent;  // lines that must not come
  };
  const std::string box = "message box [";
  const std::vector<CheckRow> rows = {
      {"installer running, GUI start: the box, then the line",
       {installer},
       {},
       10,
       {box, "tessaband installer running error"},
       {"gui_mode ="}},
      {"installer running, a switch goes on", {installer}, {"--logtransmission"}, 255, {"gui_mode =0"}, {}},
      {"installer running, a launch mode",
       {installer},
       {"-l", "resume"},
       10,
       {"tessaband installer running error"},
       {box, "gui_mode ="}},
      {"driver check running, GUI start: the line, then the box",
       {notify},
       {},
       12,
       {"notify driver update double launched error", box},
       {"gui_mode ="}},
      {"automatic update running",
       {autoUpdating},
       {"--logtransmission"},
       13,
       {"during auto update error"},
       {box, "gui_mode ="}},
      {"second instance, GUI start", {launched}, {}, 14, {box, "double launched error"}, {"gui_mode ="}},
      {"second instance, command",
       {launched},
       {"--logtransmission"},
       14,
       {"double launched error"},
       {box, "gui_mode ="}},
      {"two failing checks: the earlier decides",
       {installer, autoUpdating, launched},
       {},
       10,
       {box, "tessaband installer running error"},
       {"during auto update error", "double launched error"}},
      {"uninstall stopped by limited communication",
       {},
       {"--uninstall", "-l", "start_limited_communication"},
       11,
       {"limited communication error"},
       {"gui_mode ="}},
      {"uninstall stopped by a second instance",
       {launched},
       {"--uninstall"},
       14,
       {"double launched error"},
       {"gui_mode ="}},
      // Last: the uninstall removes the service, which check 8 then does not ask for.
      {"uninstall passes the installer, driver-check and automatic-update checks",
       {installer, notify, autoUpdating},
       {"--uninstall"},
       0,
       {"gui_mode =0", "Trace::Out result=1"},
       {"tessaband installer running error", "notify driver update double launched error",
        "during auto update error", "few free hdd error", "cant launch service error"}},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<HeldMutex>> holders;
    for (const auto& name : row.held) holders.push_back(std::make_unique<HeldMutex>(h.root(), name));
    const Run r = run(row.args);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.logText();
    const std::string text = r.logText();
    std::size_t at = 0;
    for (const auto& line : row.lines) {
      const auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << "\"" << line << "\" in its order\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& line : row.absent) EXPECT_FALSE(r.logged(line)) << line << "\n" << text;
    // Without a display whoever ran it reads why on standard error: the box's line, or the text
    // of the box that a command does not show.
    if (row.exitCode >= 10 && row.exitCode <= 17 && row.exitCode != 11) {
      EXPECT_NE(r.output.find("mtessman: "), std::string::npos) << r.output;
    }
  }
  // The uninstall left no end point of root's programs and no named-object file of root's behind.
  for (const char* folder : {"queues", "objects/root", "objects/shown"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.root() / folder, ec))
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(e.path()))) << e.path();
  }
  // With the service gone, a plain command ends at check 8.
  const Run r = run({"--logtransmission"});
  EXPECT_EQ(r.exitCode, 17) << r.logText();
  EXPECT_EQ(r.lastLine(), "cant launch service error");
  // A second uninstall finds the service's queue missing, and its line says so.
  const Run again = run({"--uninstall"});
  EXPECT_TRUE(again.logged("queue is missing (nobody receives on it), message dropped")) << again.logText();
  EXPECT_FALSE(again.logged("queue is full")) << again.logText();
  // It fails, and whoever ran it reads why in one line.
  EXPECT_EQ(again.exitCode, 255) << again.logText();
  EXPECT_EQ(again.output,
            "mtessman: the uninstall did not complete: the product is not installed (there is no service "
            "MarvuKivalo)\n");
}

// An instance started for a request holds the launched mutex while it waits. Stopped by the
// service it ends at once, not after its wait; killed with SIGKILL it leaves no mutex behind, and
// the next start passes the double-launch check.
TEST_F(MtessmanTest, AnInstanceWaitingForARequestEndsWhenStoppedAndLeavesNoMutexWhenKilled) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const std::string launched = "Global\\tessaband_manager_helmswardn_launched";
  const auto waiting = [&](const std::set<fs::path>& before, const char* out) {
    const pid_t pid = startProgram({"-l", "start_from_k"}, h.root() / out);
    EXPECT_TRUE(tessaband::test::eventually([&] {
      return collect(before, -1).logged("onStart is finished");
    })) << collect(before, -1).logText();
    // A run started for a request holds no run mutex against a person's start.
    EXPECT_FALSE(mutexExists(launched));
    return pid;
  };

  auto before = logFiles();
  pid_t pid = waiting(before, "stopped.out");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(h.stopService()) << h.query();
  // Far within the request wait of a minute.
  EXPECT_EQ(tessaband::platform::testing::waitForChildWithin(pid, std::chrono::seconds(20)), 255);
  Run r = collect(before, 255);
  EXPECT_TRUE(r.logged("onTerminate is called")) << r.logText();
  EXPECT_FALSE(r.logged("no request came within")) << r.logText();
  EXPECT_TRUE(r.logged("Trace::Out result=0")) << r.logText();
  EXPECT_FALSE(mutexExists(launched));

  // A plain start runs the service again.
  ASSERT_TRUE(run({"--logtransmission"}).logged("gui_mode =0"));
  before = logFiles();
  pid = waiting(before, "killed.out");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  tessaband::platform::waitChild(pid, true);
  EXPECT_FALSE(mutexExists(launched));
  r = run({"--logtransmission"});
  EXPECT_TRUE(r.logged("gui_mode =0")) << r.logText();
  EXPECT_FALSE(r.logged("double launched error"));
}

// What a run killed in its download or its extraction left in root's temporary folder goes at the
// next start: the module's download folder with its partial package, and the package folder that
// still holds the package beside a partly unpacked tree. A finished extraction's setup program
// stays for the run that is to start it.
TEST_F(MtessmanTest, TheNextStartRemovesWhatAKilledRunLeft) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const fs::path temp = StringUtl::toUtf8(tessaband::TempStorage(L"mtessman").getPath());
  ASSERT_FALSE(temp.empty());
  const auto plant = [&](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  plant(temp / "download-killed" / "installer.zip", "partial");
  plant(temp / "installer" / "installer.zip", "package");
  plant(temp / "installer" / "part" / "setup.exe", "half");
  Run r = run({"--logtransmission"});
  EXPECT_TRUE(r.logged("gui_mode =0")) << r.logText();
  EXPECT_FALSE(fs::exists(temp / "download-killed"));
  EXPECT_FALSE(fs::exists(temp / "installer"));
  EXPECT_TRUE(r.logged("a download folder an ended run left goes: download-killed")) << r.logText();

  plant(temp / "installer" / "setup.exe", "setup");
  r = run({"--logtransmission"});
  EXPECT_TRUE(r.logged("gui_mode =0")) << r.logText();
  EXPECT_TRUE(fs::exists(temp / "installer" / "setup.exe"));
  EXPECT_FALSE(r.logged("the package folder an ended extraction left goes")) << r.logText();
}

// --help prints the usage to standard output; a command line that cannot be run is named in one
// line on standard error, followed by the usage, and ends with 2 before anything is started or
// changed: no service is made, no check runs.
TEST_F(MtessmanTest, UsageAndRefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* errFirstLine;  // nullptr: nothing on standard error
  } cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-h", "--install"}, 0, nullptr},
      {{"--bogus"}, 2, "mtessman: unrecognised option '--bogus'"},
      {{"--launch"}, 2, "mtessman: the required argument for option '--launch' is missing"},
      {{"install"}, 2, "mtessman: unexpected word 'install'"},
      {{"--install", "--uninstall"}, 2, "mtessman: --install and --uninstall cannot be given together"},
      {{"-u", "--stop"}, 2, "mtessman: --uninstall and --stop cannot be given together"},
      {{"--update", "--install", "--update"}, 2, "mtessman: --update and --install cannot be given together"},
      {{"-s"}, 2, "mtessman: option '-s' is ambiguous"},
      {{"--install=now"}, 2, "mtessman: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto before = logFiles();
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    const int code = tessaband::platform::testing::runCollectingOutputs(argv, out, err);
    EXPECT_EQ(code, c.code) << out << err;
    const std::string& usage = c.errFirstLine ? err : out;
    EXPECT_EQ(usage.find("Usage: mtessman"), c.errFirstLine ? usage.find('\n') + 2 : 0u) << usage;
    // One line a command of the command table.
    for (const char* line : {"  -i, --install ", "  -u, --uninstall ", "      --stop ", "      --update ",
                             "  -a, --autoupdated "})
      EXPECT_NE(usage.find(std::string("\n") + line), std::string::npos) << line << "\n" << usage;
    if (c.errFirstLine) {
      EXPECT_TRUE(out.empty()) << out;
      EXPECT_EQ(err.rfind(c.errFirstLine, 0), 0u) << err;
      const Run r = collect(before, code);
      EXPECT_EQ(r.lastLine(), "Parse Error") << r.logText();
      EXPECT_TRUE(r.logged("command line refused: ")) << r.logText();
    } else {
      EXPECT_TRUE(err.empty()) << err;
    }
    EXPECT_FALSE(collect(before, code).logged("gui_mode ="));
    scm::ServiceConfig config;
    EXPECT_FALSE(scm::queryServiceConfig(svc_test::kServiceName, config));
  }
}

// The machine's timing file gives the request-mode wait (its real minute is
// RequestModeWithoutARequestEndsAfterItsWait's): the run ends after it, saying so.
TEST_F(MtessmanTest, RequestModeWaitIsTheOneTheMachinesTimingFileGives) {
  tessaband::test::writeTimingFile(h.root(),
                                   {{tessaband::timing_key::kRequestWait, std::chrono::seconds(2)}});
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  const Run r = run({"-l", "start_from_k"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(r.logged("no request came within 2 s")) << r.logText();
  EXPECT_EQ(r.lastLine(), "the run ends having served no request: exit code 255") << r.logText();
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A service whose queue does not come within the announcement's window (a stand-in that reports
// RUNNING and receives nothing): the run ends and tells whoever ran it why, on standard error.
TEST_F(MtessmanTest, ARunWhoseAnnouncementFindsNoQueueSaysWhyOnStandardError) {
  tessaband::test::writeTimingFile(h.root(),
                                   {{tessaband::timing_key::kAnnouncementWait, std::chrono::seconds(2)}});
  const std::string late = std::string(TB_BINARY_DIR) + "/pluginframework/tools/late_service";
  ASSERT_EQ(h.ctl({"service", "create", "MarvuKivalo", "--binpath", late + " 600000"}).exitCode, 0);
  ASSERT_EQ(h.ctl({"service", "start", "MarvuKivalo"}).exitCode, 0);
  const Run r = run({"-l", "start_from_k"});
  EXPECT_EQ(r.exitCode, 255) << r.logText();
  EXPECT_NE(r.output.find(
                "mtessman: the service cannot be reached: the service's queue took no message from "
                "this program: the service is not running, or nothing received on its queue within 2 s\n"),
            std::string::npos)
      << r.output;
}

namespace {

// The service's plug-in table: each row's values as text ("name=type:bytes").
std::map<std::string, std::vector<std::string>> pluginTable() {
  namespace reg = tessaband::platform::registry;
  const std::string key = "SYSTEM\\CurrentControlSet\\services\\MarvuKivalo\\Parameters\\plugin";
  std::map<std::string, std::vector<std::string>> rows;
  std::vector<std::string> names;
  reg::listSubKeys(reg::Hive::LocalMachine, key, names);
  for (const auto& name : names) {
    std::vector<reg::Value> values;
    reg::listValues(reg::Hive::LocalMachine, key + "\\" + name, values);
    auto& row = rows[name];
    for (const auto& v : values)
      row.push_back(v.name + "=" + std::to_string(v.type) + ":" + std::string(v.data.begin(), v.data.end()));
    std::sort(row.begin(), row.end());
  }
  return rows;
}

}  // namespace

// Where systemd is the init, the install writes the boot unit, which runs the install tree's
// platformctl as root: a bin/ that another account could change (group-writable, a link, a linked
// platformctl) fails the install with 17, and the line before the box's text names the refused tool
// and why. No service is left.
TEST_F(MtessmanTest, AnInstallWhoseBootToolIsRefusedNamesIt) {
  fs::create_directories(h.root() / "run/systemd/system");
  const fs::path bin = h.opt() / "bin";
  const fs::path tool = bin / "platformctl";
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string reason;
  } cases[] = {
      {"group-writable bin/", [&] { fs::permissions(bin, fs::perms::group_write, fs::perm_options::add); },
       [&] { fs::permissions(bin, fs::perms::group_write, fs::perm_options::remove); },
       "folder not owned by root or writable by others: " + bin.string()},
      {"bin/ a link",
       [&] {
         fs::rename(bin, h.opt() / "bin.real");
         fs::create_directory_symlink("bin.real", bin);
       },
       [&] {
         fs::remove(bin);
         fs::rename(h.opt() / "bin.real", bin);
       },
       "symbolic link: " + bin.string()},
      {"platformctl a link",
       [&] {
         fs::rename(tool, bin / "platformctl.real");
         fs::create_symlink("platformctl.real", tool);
       },
       [&] {
         fs::remove(tool);
         fs::rename(bin / "platformctl.real", tool);
       },
       "symbolic link: " + tool.string()},
  };
  const std::string box =
      "mtessman: The Tessaband Manager service could not be started. Restart the computer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const Run r = run({"--install"});
    c.mend();
    EXPECT_EQ(r.exitCode, 17) << r.output << r.logText();
    const std::string line =
        "mtessman: the service could not be installed: the boot unit cannot be written: platformctl is not "
        "used: " +
        c.reason + "\n";
    const auto at = r.output.find(line);
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_LT(at, r.output.find(box)) << r.output;
    EXPECT_TRUE(r.logged(line.substr(10, line.size() - 11))) << r.logText();
    EXPECT_FALSE(scm::serviceExists("MarvuKivalo"));
    EXPECT_FALSE(fs::exists(h.root() / "etc/systemd/system/tessaband-services.service"));
  }
  // The tree mended, the install goes through and writes the unit.
  EXPECT_EQ(run({"--install"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(h.root() / "etc/systemd/system/tessaband-services.service"));
}

// An over-install whose package holds a program's plugin.json that the service would refuse (a
// link, a FIFO, a link to /dev/zero) ends at once with a line naming the file and changes nothing:
// the running service stays, and so does its plug-in table, the log-transmission plug-in's reserved
// autorun among it.
TEST_F(MtessmanTest, AnOverInstallWithAnUnreadablePluginJsonKeepsTheServiceAndItsPluginTable) {
  // The real log-transmission plug-in, which reserves its autorun when the install gives consent.
  tessaband::test::ProductMachine(h).stage(tessaband::test::Product::mtesslog);
  ASSERT_EQ(run({"--install", "--logtransmission"}).exitCode, 0);
  const auto table = pluginTable();
  ASSERT_TRUE(table.count("mtesslog"));
  ASSERT_TRUE(table.count("mtessdly"));
  const auto& logRow = table.at("mtesslog");
  EXPECT_TRUE(std::any_of(logRow.begin(), logRow.end(), [](const std::string& v) {
    return v == "autorun=" + std::to_string(tessaband::platform::registry::REG_NONE) + ":\x01";
  })) << ::testing::PrintToString(logRow);

  const fs::path file = h.opt() / "mtessdly" / "plugin.json";
  const fs::path kept = h.root() / "mtessdly-plugin.json";
  fs::copy_file(file, kept);
  const struct {
    const char* name;
    std::function<void()> plant;
  } rows[] = {
      {"a link to the same text", [&] { fs::create_symlink(kept, file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    ASSERT_NO_FATAL_FAILURE(row.plant());
    const pid_t service = h.servicePid();
    const auto started = std::chrono::steady_clock::now();
    const Run r = run({"--install"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 255) << r.logText();
    EXPECT_TRUE(r.logged("the file " + file.string() + " is refused")) << r.logText();
    EXPECT_TRUE(r.logged("the install ends before it changes anything")) << r.logText();
    EXPECT_EQ(h.servicePid(), service);
    EXPECT_EQ(serviceState(h), "RUNNING");
    EXPECT_EQ(pluginTable(), table);
  }
  fs::remove(file);
  fs::copy_file(kept, file);
  ::chmod(file.c_str(), 0644);
  // With the file sound again the over-install goes through.
  EXPECT_EQ(run({"--install"}).exitCode, 0);
  EXPECT_EQ(pluginTable().count("mtessdly"), 1u);
}

// --autoupdated run as the service account itself (plain root, no user behind it) with the real
// notifier: the notifier started for root ends at once, as it serves users only, and the run ends
// with its failure within seconds instead of waiting out the service's delivery window.
TEST_F(MtessmanTest, AutoUpdatedAsPlainRootWithTheRealNotifierEndsWithinSeconds) {
  tessaband::test::ProductMachine(h).stage(tessaband::test::Product::mtessntf);
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  const Run r = run({"--autoupdated"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 255) << r.logText();
  EXPECT_TRUE(r.logged("Trace::Out result=0")) << r.logText();
  EXPECT_LT(took, std::chrono::seconds(20));
  std::string notifier;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(h.dataFolder() / "mtessntf", ec))
    if (e.path().extension() == ".log") notifier += tessaband::test::readTextFile(e.path());
  EXPECT_NE(notifier.find("Not A User Error"), std::string::npos) << notifier;
}

// An administrator who is not root and has no session on the machine (no queue folder of the account
// on it) cannot have the plug-in framework made: --install over the installed product ends with 255
// and one line on standard error that says why (the run writes no log: the log folder is root's),
// having changed nothing. An ordinary account's --install ends at its check with 15 and the box's
// text. Neither refused run leaves anything in the machine root: no named object of its checks and
// no folder of them.
TEST_F(MtessmanTest, AnAdministratorWithoutASessionIsToldWhyTheInstallCannotRun) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  ASSERT_TRUE(noProgramRuns());
  const pid_t service = h.servicePid();
  const auto admin = tessaband::test::ensureTestUser("tbman_admin");
  ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
  const std::string noSession = "mtessman: the plug-in framework cannot be made: the queue folder " +
                                (h.root() / "queues" / "users").string() +
                                " cannot be opened: No such file or directory (the service makes it, for an "
                                "account when the account's session starts)\n";
  const std::string notAdmin =
      "mtessman: Tessaband Manager needs administrator rights. Sign in with an administrator account and "
      "start it again.\n";
  const struct {
    const char* account;
    int exitCode;
    std::string said;
  } cases[] = {{"tbman_admin", 255, noSession}, {"tbman_user", 15, notAdmin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const auto account = tessaband::test::ensureTestUser(c.account);
    const fs::path objects = h.root() / "objects" / "users" / std::to_string(account.uid);
    ASSERT_FALSE(fs::exists(fs::symlink_status(objects)));
    std::error_code ec;
    const auto token = tessaband::platform::tokenForUser(account.name, ec);
    ASSERT_TRUE(token) << ec.message();
    tessaband::platform::StartOptions options;
    options.token = &*token;
    options.environment = tessaband::platform::Environment{{"TESSABAND_ROOT", h.root().string()},
                                                           {"HOME", account.home},
                                                           {"USER", account.name},
                                                           {"PATH", "/usr/bin:/bin"}};
    const fs::path out = h.root() / (std::string(c.account) + ".out");
    options.outputFile = out.string();
    const auto before = logFiles();
    const auto pid =
        tessaband::platform::startProcess(program().string(), {program().string(), "--install"}, options, ec);
    ASSERT_TRUE(pid) << ec.message();
    const int code = tessaband::platform::testing::waitForChildWithin(*pid, std::chrono::seconds(60));
    const Run r = collect(before, code);
    EXPECT_EQ(code, c.exitCode) << r.logText();
    EXPECT_EQ(tessaband::test::readTextFile(out), c.said);
    EXPECT_FALSE(fs::exists(fs::symlink_status(objects))) << objects;
    EXPECT_EQ(h.servicePid(), service);
  }
}
