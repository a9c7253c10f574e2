// mtessman as a real process: the service road of --install, --stop and --uninstall, and the run
// modes of the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/scm.h"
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
  // No service yet: a plain command ends at the service check, with 0.
  auto r = run({"--update"});
  EXPECT_EQ(r.exitCode, 0) << r.logText();
  EXPECT_EQ(r.lastLine(), "cant launch service error");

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
      // A run that a check or the parser ends writes nothing after its line.
      if (!row.guiMode) {
        EXPECT_EQ(r.lastLine(), row.lastLine) << r.logText();
      } else {
        EXPECT_TRUE(r.logged(row.lastLine)) << r.logText();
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
      {"shared short letter", {"-s"}, nullptr, 255, nullptr, "Parse Error", nullptr},
      {"limited communication as root",
       {"-l", "start_limited_communication"},
       nullptr,
       0,
       nullptr,
       "limited communication error",
       [](const Run& r) { EXPECT_FALSE(r.logged("message box")); }},
  };
  runRows(rows);
}

// The install's switches: --uninstall beside --install is ignored; the four extra switches give the
// consent, the driver setting and the install type.
TEST_F(MtessmanRunTest, InstallSwitchesSetWhatTheyName) {
  ASSERT_EQ(run({"--install"}).exitCode, 0);
  const std::string logData = StringUtl::toUtf8(tessaband::ApplicationData(L"mtesslog").getPath());
  const std::vector<Row> rows = {
      {"install and uninstall",
       {"--install", "--uninstall"},
       nullptr,
       0,
       "gui_mode =0",
       "Trace::Out result=1",
       [](const Run& r) {
         EXPECT_TRUE(r.logged("Program::install()"));
         EXPECT_FALSE(r.logged("Program::uninstall()"));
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
