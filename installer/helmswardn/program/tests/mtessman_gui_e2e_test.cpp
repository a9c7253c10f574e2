// mtessman's GUI as a real process under an Xvfb server of the test's own, run as root carrying a
// test administrator (as sudo starts it from the administrator's desktop session), walked by
// flow-driver as a keyboard user walks it: the update road from the splash to the setup program and
// the cancel road, in English and in Arabic and with the screens' delays at 0, and the GUI starts
// of the run modes and the pre-start checks, whose boxes the driver closes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/program/tests/mtessman_fixture.h"
#include "platform/testing/child_process.h"
#include "programhelpers/SoftwareId.h"
#include "testsupport/gui/accessibility_bus.h"
#include "testsupport/gui/gui_harness.h"
#include "testsupport/gui/window_manager.h"
#include "testsupport/gui/xvfb_server.h"
#include "testsupport/timing_file.h"
#include "wording/LangDBManager.h"

using namespace mtessman_test;
using namespace std::chrono_literals;

namespace {

const char kEnglish[] = "en_US.UTF-8";
const char kArabic[] = "ar_SA.UTF-8";
const char kJapanese[] = "ja_JP.UTF-8";
const char kArabicEgypt[] = "ar_EG.UTF-8";

// A flow-driver step: the window's wording id (its title), the shot's name, the keys, and whether
// it is a box to close or a window that must go after the keys.
struct Step {
  std::wstring titleId;
  std::string shot;
  std::vector<std::string> keys;
  bool box = false;
  bool gone = false;
  long timeoutMs = 60000;
  long settleMs = 300;
  int cycle = 0;  // at most this many Tabs round the window's controls before the keys (0: none)
  std::string window = std::string();  // the title itself, in place of the wording id's text
};

// The process state letter of /proc/PID/stat ('Z' for an ended, unreaped child); 0 when there is
// no such process.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

class MtessmanGuiTest : public MtessmanTest {
 protected:
  void SetUp() override {
    MtessmanTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server.running());
    server.applyEnvironment();
    admin = tessaband::test::ensureTestUser("tbman_admin");
    ASSERT_TRUE(tessaband::test::makeAdministrator(admin.name, "tbmanadm"));
    ASSERT_EQ(run({"--install"}).exitCode, 0);
    ASSERT_TRUE(noProgramRuns());
    reports = h.root() / "reports";
    // Kept after the test, beside the other GUI tests' screenshots.
    shots = fs::path(tessaband::test::gui::screenshotFolder()) / "mtessman";
  }

  // make-catalogue's newer (or equal) product for the administrator's download module; the check
  // of the splash waits `refreshMs` at the module, so that the splash stays long enough to be seen.
  void catalogue(const std::string& version, int refreshMs = 1500, int chunkDelayMs = 10,
                 int chunkBytes = 65536) {
    const auto r = tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "standins" / "mtessaxb" / "make-catalogue").string(), "--version",
         version, "--report-dir", reports.string(), "--chunk-bytes", std::to_string(chunkBytes),
         "--chunk-delay-ms", std::to_string(chunkDelayMs)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.answers("POST /refresh/", json::array({{{"wait_ms", refreshMs}, {"complete", json::object()}}}));
    writer.write();
  }

  // The shipped wording's text of the id in the language of `lang`, as the program shows it.
  std::string title(const std::wstring& id, const std::string& lang) {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(v);
    ::setenv("LANG", lang.c_str(), 1);
    const auto wording = LangDBManager::createLangDBManager(
        DESTINATION::Destination::create((h.opt() / "mtessman" / "plugin.json").wstring()),
        (h.opt() / "mtessman" / "wording").wstring());
    EXPECT_TRUE(wording);
    return wording ? StringUtl::toUtf8(wording->getLangDB()->lookup(id, LangDB::OrderedMap()))
                   : std::string();
  }

  // mtessman started on the server as root carrying the administrator, in the language of `lang`.
  pid_t startGui(const std::vector<std::string>& args, const std::string& lang, const std::string& name) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tessaband::platform::Environment env;
    for (const auto& [key, value] : tessaband::platform::currentEnvironment())
      if (key != "LANG" && key != "LC_ALL" && key != "LC_MESSAGES" && key != "LANGUAGE")
        env.emplace_back(key, value);
    env.emplace_back("LANG", lang);
    env.emplace_back("SUDO_USER", admin.name);
    env.emplace_back("SUDO_UID", std::to_string(admin.uid));
    env.emplace_back("SUDO_GID", std::to_string(admin.gid));
    for (const auto& variable : extraEnvironment) env.push_back(variable);
    tessaband::platform::StartOptions options;
    options.environment = env;
    options.outputFile = (h.root() / (name + ".out")).string();
    std::error_code ec;
    const pid_t pid = tessaband::platform::startProcess(argv[0], argv, options, ec).value_or(-1);
    EXPECT_GT(pid, 0) << ec.message();
    return pid;
  }

  // flow-driver over the steps, with the titles in the language of `lang`; its exit code and
  // output (a "screenshot: PATH" line per step).
  tessaband::test::ProcessResult drive(const std::vector<Step>& steps, const std::string& lang,
                                       const std::string& name) {
    json road{{"steps", json::array()}};
    for (const Step& s : steps) {
      json step{{"window", s.window.empty() ? title(s.titleId, lang) : s.window},
                {"shot", s.shot},
                {"timeout_ms", s.timeoutMs},
                {"settle_ms", s.settleMs},
                {"keys", s.keys}};
      if (s.box) step["box"] = true;
      if (s.gone) step["gone"] = true;
      if (s.cycle) step["cycle"] = s.cycle;
      if (!sides.empty() && !s.box) step["sides"] = sides;
      road["steps"].push_back(step);
    }
    const fs::path file = h.root() / (name + "-road.json");
    std::ofstream(file) << road.dump(2);
    std::error_code ec;
    fs::remove_all(shots / name, ec);
    return tessaband::test::runProcess(
        {(fs::path(TB_BINARY_DIR) / "testsupport" / "gui" / "flow-driver").string(), "--road", file.string(),
         "--out", (shots / name).string()});
  }

  // A window manager on the server when the desktop has one; none without.
  void startManager(bool withManager, std::unique_ptr<tessaband::test::WindowManager>& manager) {
    if (!withManager) return;
    manager = std::make_unique<tessaband::test::WindowManager>(server.display(), (h.root() / "wm").string());
    ASSERT_TRUE(manager->running());
  }

  // The screenshots the driver saved.
  static std::vector<std::string> screenshots(const std::string& output) {
    std::vector<std::string> paths;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("screenshot: ", 0) == 0) paths.push_back(line.substr(12));
    return paths;
  }

  // Waits for the GUI instance to end (at most `limit`); its exit code, -1 when it had to be
  // stopped.
  static int ended(pid_t pid, std::chrono::milliseconds limit = 60s) {
    return tessaband::platform::testing::waitForChildWithin(pid, limit);
  }

  // The GUI started in English and walked from the splash into a download that lasts minutes,
  // once the package's transfer has begun at the module.
  pid_t startSlowDownload(const std::string& name) {
    catalogue("9.0.0.0", 1500, 10000, 256);
    if (HasFatalFailure()) return -1;
    const pid_t pid = startGui({}, kEnglish, name);
    if (pid <= 0) return -1;
    const auto drove = drive({{L"launch_program", "splash", {}, false, true, 30000},
                              {L"updatable_program", "updatable-list", {"Return"}},
                              {L"download_installer", "download", {}, false, false, 60000}},
                             kEnglish, name);
    EXPECT_EQ(drove.exitCode, 0) << drove.output;
    EXPECT_TRUE(tessaband::test::eventually([&] {
      return !tessaband::standin::journalOf(tessaband::standin::readJournal(moduleData, admin.name), "GET",
                                            "/soft/object/")
                  .empty();
    }));
    return pid;
  }

  tessaband::test::XvfbServer server;
  tessaband::test::TestUser admin;
  fs::path reports, shots;
  tessaband::platform::Environment extraEnvironment;  // for the program, after the others
  std::string sides;  // the side every static text stands at, checked on every window ("left", "right")
};

}  // namespace

// The roads a user walks to their end, each to mtessman's own exit and its exit code: with the
// screens' specified delays, and with both at 0 (the screen change and the network screen's
// notice, through the machine's timing file), so that no road relies on a delay for its order.
struct Road {
  const char* lang;
  bool withoutDelays;
};

void PrintTo(const Road& road, std::ostream* out) {
  *out << road.lang << (road.withoutDelays ? ", delays at 0" : ", specified delays");
}

class MtessmanRoadTest : public MtessmanGuiTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    if (GetParam().withoutDelays)
      tessaband::test::writeTimingFile(
          h.root(), {{tessaband::timing_key::kScreenChangeDelay, std::chrono::milliseconds(0)},
                     {tessaband::timing_key::kNetworkScreenDelay, std::chrono::milliseconds(0)}});
    MtessmanGuiTest::SetUp();
  }

  std::string lang() const { return GetParam().lang; }
  std::string tag(const std::string& road) const {
    return road + "-" + lang().substr(0, 2) + (GetParam().withoutDelays ? "-no-delay" : "");
  }

  // The setup reports the package's setup program wrote.
  std::vector<fs::path> setupReports() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec))
      if (e.path().extension() == ".report") found.push_back(e.path());
    return found;
  }
};

// The update road of a new user: the splash checks and finds a newer product; the user puts the
// offer off, looks at the main dialog, checks again, takes the update and watches the download to
// its end. The program then ends, and the package's setup program runs after it, elevated for the
// administrator.
TEST_P(MtessmanRoadTest, TheUpdateRoadEndsInTheSetupProgramAfterTheProgram) {
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  const auto before = logFiles();
  const pid_t pid = startGui({}, lang(), tag("road"));
  ASSERT_GT(pid, 0);
  const auto drove = drive(
      {
          {L"launch_program", "splash", {}, false, true, 30000},
          {L"updatable_program", "updatable-list", {"Escape"}, false, true},
          {L"maindialog", "main-dialog", {"Tab", "space"}, false, false, 60000, 1000},
          {L"check_update", "check", {}, false, false, 30000},
          {L"updatable_program", "updatable-list-again", {"Return"}},
          {L"download_installer", "download", {}, false, true, 120000},
      },
      lang(), tag("road"));
  EXPECT_EQ(drove.exitCode, 0) << drove.output;
  const auto paths = screenshots(drove.output);
  EXPECT_EQ(paths.size(), 6u) << drove.output;
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;

  // The setup program starts only once the program has ended: whenever its report is there, the
  // program (an unreaped child of this test) has ended already.
  fs::path report;
  const bool reported = tessaband::test::eventually(
      [&] {
        const auto found = setupReports();
        if (found.empty()) return false;
        report = found.back();
        const char state = processState(pid);
        EXPECT_TRUE(state == 'Z' || state == 0) << "the setup program started while mtessman ran";
        return true;
      },
      120s);
  EXPECT_EQ(ended(pid), 0);
  ASSERT_TRUE(reported) << collect(before, -1).logText();
  const std::string text = tessaband::test::readTextFile(report);
  EXPECT_NE(text.find("uid=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sudo_uid=" + std::to_string(admin.uid) + "\n"), std::string::npos) << text;
  const Run r = collect(before, 0);
  EXPECT_TRUE(r.logged("gui_mode =1")) << r.logText();
  // The update's wording, laid over the program's at each check, is read whole.
  EXPECT_FALSE(r.logged("language file")) << r.logText();
}

// The cancel road: the user takes the update from the splash's offer, cancels the download with
// Escape and "Yes", comes to the main dialog and leaves it with Escape. The program ends with 0
// and no setup program runs.
TEST_P(MtessmanRoadTest, TheCancelRoadEndsTheProgramWithoutTheSetupProgram) {
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  {
    // A download that lasts minutes, so that it is still running when the cancel is asked.
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.download(16, 250);
    writer.write();
  }
  const auto before = logFiles();
  const pid_t pid = startGui({}, lang(), tag("cancel"));
  ASSERT_GT(pid, 0);
  // "Yes" follows "No", which has the focus at first.
  const auto drove = drive(
      {
          {L"launch_program", "splash", {}, false, true, 30000},
          {L"updatable_program", "updatable-list", {"Return"}, false, true},
          {L"download_installer", "download", {"Escape"}, false, false, 60000, 500},
          {L"cancel_dialog", "cancel-dialog", {"Tab", "space"}, false, true, 30000, 500},
          {L"maindialog", "main-dialog", {"Escape"}, false, true, 60000, 500},
      },
      lang(), tag("cancel"));
  EXPECT_EQ(drove.exitCode, 0) << drove.output << collect(before, -1).logText();
  EXPECT_EQ(screenshots(drove.output).size(), 5u) << drove.output;
  EXPECT_EQ(ended(pid), 0) << collect(before, -1).logText();
  EXPECT_TRUE(setupReports().empty());
  const Run r = collect(before, 0);
  EXPECT_TRUE(r.logged("gui_mode =1")) << r.logText();
}

INSTANTIATE_TEST_SUITE_P(Languages, MtessmanRoadTest,
                         ::testing::Values(Road{kEnglish, false}, Road{kArabic, false}, Road{kEnglish, true}),
                         [](const auto& info) {
                           return std::string(info.param.lang).substr(0, 2) +
                                  (info.param.withoutDelays ? "_WithoutDelays" : "");
                         });

// GUI starts of the run modes and of the checks that show a box, one table: what the driver met
// and closed, the exit status and the lines. A driver-update request to the running GUI instance
// completes without a check.
TEST_F(MtessmanGuiTest, GuiStartsOpenTheFirstScreenOrEndAtTheirBox) {
  ASSERT_NO_FATAL_FAILURE(catalogue("1.0.0.0"));
  ASSERT_TRUE(h.connectDriver());
  const fs::path driverModule = StringUtl::toUtf8(tessaband::ApplicationData(L"mtessaxa").getPath());
  const auto driverChecks = [&] {
    return tessaband::standin::journalOf(tessaband::standin::readJournal(driverModule, admin.name), "POST",
                                         "/notify_updatable_driver_check/result/")
        .size();
  };
  ASSERT_EQ(tessaband::platform::registry::setString(tessaband::platform::registry::Hive::LocalMachine,
                                                     kProductKey, "updatable_drivers_notification_setting",
                                                     "updatable_drivers_notification_setting_notify"),
            tessaband::platform::registry::Status::Ok);
  // The splash, gone once its check found nothing newer; then the main dialog, closed with its
  // cancel button (the default button is OK).
  const Step splash{L"launch_program", "splash", {}, false, true, 30000};
  const Step mainDialog{L"maindialog", "main-dialog", {"Escape"}, false, true};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string lang;
    const char* held;  // a mutex held meanwhile
    std::vector<Step> steps;
    std::vector<std::string> lines;  // in this order
    bool askDriverCheck = false;
    int exitCode = 0;
  };
  const std::string box = "message box [";
  const std::vector<Row> rows = {
      {"no options", {}, kEnglish, nullptr, {mainDialog}, {"gui_mode =1", "Trace::Out result=1"}, true},
      {"started from another plug-in",
       {"-l", "start_from_other_plugin"},
       kEnglish,
       nullptr,
       {splash, mainDialog},
       {"gui_mode =1", "Trace::Out result=1"}},
      {"a language and country the toolkit does not know",
       {},
       "xx_QQ.UTF-8",
       nullptr,
       {splash, mainDialog},
       {"gui_mode =1", "Trace::Out result=1"}},
      {"limited communication of an administrator",
       {"-l", "start_limited_communication"},
       kEnglish,
       nullptr,
       {{L"double_launched_error_caption", "limited-box", {}, true}},
       {"limited communication error"},
       false,
       11},
      {"installer running",
       {},
       kArabic,
       "Global\\Tessaband_Installer_Mutex_Lock_Name",
       {{L"tessaband_installer_running_error_caption", "installer-box", {}, true}},
       {"tessaband installer running error"},
       false,
       10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<HeldMutex> holder;
    if (row.held) holder = std::make_unique<HeldMutex>(h.root(), row.held);
    const auto before = logFiles();
    const std::string name = "start-" + std::to_string(&row - rows.data() + 1);
    const pid_t pid = startGui(row.args, row.lang, name);
    ASSERT_GT(pid, 0);
    if (row.askDriverCheck) {
      // Once the main dialog is up, the instance serves the request without a check.
      std::vector<Step> wait{splash, {L"maindialog", "main-dialog-for-request", {}}};
      ASSERT_EQ(drive(wait, row.lang, "request").exitCode, 0);
      const svc_test::Answer answer =
          h.call(svc_test::MessageActor(L"mtessman", StringUtl::fromUtf8(admin.name)),
                 svc_test::Message::METHOD_POST, L"/resource_notify_driver_updatecheck");
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.accepts, 1);
      EXPECT_EQ(driverChecks(), 0u);
    }
    const auto drove = drive(row.steps, row.lang, name);
    EXPECT_EQ(drove.exitCode, 0) << drove.output;
    EXPECT_EQ(ended(pid, 30s), row.exitCode) << tessaband::test::readTextFile(h.root() / (name + ".out"));
    const Run r = collect(before, 0);
    const std::string text = r.logText();
    std::size_t at = 0;
    for (const auto& line : row.lines) {
      const auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << "\"" << line << "\" in its order\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_FALSE(r.logged(box)) << "a box on a display is no log line\n" << text;
  }
}

// The program's own files damaged: without a wording file that gives texts, or without its layouts,
// the start ends on the box that says the program cannot start, in the user's language when the
// wording has it and in English otherwise. Return or Escape closes it, with a window manager and
// without one, and the run ends non-zero; the log names each file refused.
TEST_F(MtessmanGuiTest, DamagedWordingOrLayoutsEndTheStartOnItsBox) {
  const fs::path folder = h.opt() / "mtessman";
  const fs::path wording = folder / "wording";
  const fs::path layouts = folder / "mtessman.xrc";
  const fs::path kept = h.root() / "kept";
  fs::create_directories(kept);
  fs::copy(wording, kept / "wording", fs::copy_options::recursive);
  fs::copy_file(layouts, kept / "mtessman.xrc");
  const auto write = [](const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The texts as the installed wording gives them, read before anything is damaged.
  struct Texts {
    std::string caption, text;
  };
  std::map<std::string, Texts> shown;
  for (const char* lang : {kEnglish, kJapanese, kArabic})
    shown[lang] = {title(L"cant_start_error_caption", lang), title(L"cant_start_error_text", lang)};
  ASSERT_NE(shown[kEnglish].caption, shown[kJapanese].caption);
  ASSERT_NE(shown[kEnglish].caption, shown[kArabic].caption);
  ASSERT_EQ(shown[kEnglish].caption.find("$manager"), std::string::npos);

  struct Row {
    const char* name;
    std::string lang;
    std::function<void()> damage;
    std::string boxLanguage;  // the language of the box's texts
    std::string key;          // closes the box
    bool withManager;
    std::vector<std::string> lines;  // each names the file it refuses
  };
  const std::vector<Row> rows = {
      {"every wording file bad",
       kJapanese,
       [&] {
         write(wording / "japanese.json", "");
         write(wording / "english.json", R"({"launch_program": )");
         write(wording / "arabic.json", R"(["launch_program"])");
       },
       kEnglish,
       "Return",
       false,
       {"language file refused (not a JSON object: truncated, empty or of another type), path=" +
            (wording / "japanese.json").string(),
        "language file refused (not a JSON object: truncated, empty or of another type), path=" +
            (wording / "english.json").string()}},
      {"no language file",
       kArabic,
       [&] {
         for (const char* file : {"english.json", "japanese.json", "arabic.json"}) fs::remove(wording / file);
       },
       kEnglish,
       "Escape",
       true,
       {"no usable language file in " + wording.string()}},
      {"layouts truncated",
       kJapanese,
       [&] {
         const std::string whole = tessaband::test::readTextFile(kept / "mtessman.xrc");
         write(layouts, whole.substr(0, whole.size() / 2));
       },
       kJapanese,
       "Return",
       true,
       {"the layout file could not be loaded: " + layouts.string()}},
      {"layouts a link",
       kArabic,
       [&] {
         fs::remove(layouts);
         fs::create_symlink(kept / "mtessman.xrc", layouts);
       },
       kArabic,
       "Escape",
       false,
       {"the layout file is refused (a link or not a regular file): " + layouts.string()}},
      {"layouts missing",
       kEnglish,
       [&] { fs::remove(layouts); },
       kEnglish,
       "Return",
       false,
       {"the layout file could not be loaded: " + layouts.string()}},
      {"layouts of no dialog of the program",
       kJapanese,
       [&] { write(layouts, R"(<?xml version="1.0"?><resource xmlns="http://www.wxwidgets.org/wxxrc"/>)"); },
       kJapanese,
       "Escape",
       false,
       {"the layout file " + layouts.string() + " holds no dialog \""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<tessaband::test::WindowManager> manager;
    ASSERT_NO_FATAL_FAILURE(startManager(row.withManager, manager));
    row.damage();
    const auto before = logFiles();
    const std::string name = "damaged-" + std::to_string(&row - rows.data() + 1);
    const pid_t pid = startGui({}, row.lang, name);
    ASSERT_GT(pid, 0);
    const Texts& texts = shown[row.boxLanguage];
    Step box{L"", "start-failure-box", {row.key}, false, true, 60000, 500};
    box.window = texts.caption;
    const auto drove = drive({box}, row.lang, name);
    EXPECT_EQ(drove.exitCode, 0) << drove.output;
    EXPECT_EQ(screenshots(drove.output).size(), 1u) << drove.output;
    EXPECT_EQ(ended(pid, 30s), 255) << tessaband::test::readTextFile(h.root() / (name + ".out"));
    const Run r = collect(before, 255);
    for (const auto& line : row.lines) EXPECT_TRUE(r.logged(line)) << line << "\n" << r.logText();
    EXPECT_TRUE(r.logged("the program cannot start: " + texts.text)) << r.logText();
    // The files as installed again for the next row.
    std::error_code ec;
    fs::remove_all(wording, ec);
    fs::remove(layouts, ec);
    fs::copy(kept / "wording", wording, fs::copy_options::recursive);
    fs::copy_file(kept / "mtessman.xrc", layouts);
  }
}

// The service killed in the middle of a download: the program ends as on the service's stop. The
// download's request gets its error at once, the screens close and the process ends non-zero,
// within seconds, not after the download's own limit.
TEST_F(MtessmanGuiTest, ServiceKilledMidDownloadEndsTheProgramNonZero) {
  const auto before = logFiles();
  const pid_t pid = startSlowDownload("service-killed");
  ASSERT_GT(pid, 0);
  const pid_t service = h.servicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  const int code = ended(pid, 30s);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "still running 30 s after the service's end";
  const Run r = collect(before, code);
  EXPECT_TRUE(r.logged("the service has ended: this program ends as on its stop request")) << r.logText();
  EXPECT_TRUE(r.logged("the screens close: the program was stopped")) << r.logText();
  EXPECT_TRUE(r.logged("windows ended: ")) << r.logText();
  EXPECT_TRUE(r.logged("the main loop ends")) << r.logText();
  EXPECT_FALSE(r.logged("the screens did not close")) << r.logText();
}

// After a restart of the service, a check whose answer never comes (the module holds its refresh
// for ten minutes), cancelled as a user does: Cancel, Yes, then Cancel on the main dialog. Once its
// window has ended the process ends within its bound, its request in flight ended unanswered, and
// the next start opens its window (no "already running").
TEST_F(MtessmanGuiTest, ACheckWithoutAnswerThatIsCancelledEndsTheProcessWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(catalogue("1.0.0.0", 600000));
  ASSERT_EQ(h.ctl({"service", "stop", "MarvuKivalo"}).exitCode, 0);
  ASSERT_EQ(h.ctl({"service", "start", "MarvuKivalo"}).exitCode, 0);
  const auto before = logFiles();
  const pid_t pid = startGui({}, kEnglish, "unanswered");
  ASSERT_GT(pid, 0);
  // "Yes" follows "No", which has the focus at first.
  const auto drove =
      drive({{L"launch_program", "unanswered-splash", {"Escape"}, false, false, 30000, 1500},
             {L"cancel_dialog", "unanswered-cancel", {"Tab", "space"}, false, true, 30000, 500},
             {L"maindialog", "unanswered-main", {"Escape"}, false, true, 60000, 500}},
            kEnglish, "unanswered");
  ASSERT_EQ(drove.exitCode, 0) << drove.output << collect(before, -1).logText();
  const auto closed = std::chrono::steady_clock::now();
  const int code = ended(pid, 60s);
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_EQ(code, 0) << collect(before, -1).logText();
  // Well inside the 20 s past which the process ends itself: the wait ended with the window.
  EXPECT_LT(took, 12s);
  const Run r = collect(before, code);
  EXPECT_TRUE(r.logged("requests in flight end unanswered")) << r.logText();
  EXPECT_FALSE(r.logged("the run did not end within")) << r.logText();

  const pid_t next = startGui({}, kEnglish, "unanswered-next");
  ASSERT_GT(next, 0);
  const auto opened = drive({{L"launch_program", "unanswered-next-splash", {}, false, false, 30000, 500}},
                            kEnglish, "unanswered-next");
  EXPECT_EQ(opened.exitCode, 0) << opened.output;
  ::kill(next, SIGKILL);
  ended(next, 10s);
}

// "Check automatically and tell me about updates" stored, and a result of the scheduled check come
// before (an error: no list; a list): "Check for updates only when I ask" and OK withdraw the
// registration at the module, store the setting and close the window.
TEST_F(MtessmanGuiTest, TheManualSettingAfterEachKindOfResultIsStoredAndTheWindowCloses) {
  std::wstring id;
  ASSERT_TRUE(tessaband::SoftwareId::get(L"exp", id));
  const std::string softwareId = StringUtl::toUtf8(id);
  struct Row {
    const char* name;
    json result;  // the kept registration's result
    // The result comes after a first window has ended: to the program the service starts for it.
    bool toStartedProgram;
    // The module's answer to the withdrawal (null: it withdraws), and the error screen it brings.
    json withdrawal = nullptr;
    const wchar_t* errorScreen = nullptr;
  };
  const std::vector<Row> rows{
      {"error", {{"info_list", nullptr}}, false},
      {"list", json::object(), false},
      {"error-earlier", {{"info_list", nullptr}, {"after_ms", 6000}}, true},
      {"refused",
       {{"info_list", nullptr}},
       false,
       tessaband::standin::errorAnswer(500, "internal_server_error", "500"),
       L"cant_try_again_error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(tessaband::platform::registry::setString(tessaband::platform::registry::Hive::LocalMachine,
                                                       kProductKey, "auto_update_setting",
                                                       "update_settings_auto_update_notify"),
              tessaband::platform::registry::Status::Ok);
    ASSERT_NO_FATAL_FAILURE(catalogue("1.0.0.0"));
    if (!row.withdrawal.is_null()) {
      tessaband::standin::ScenarioWriter writer(moduleData);
      writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
      writer.answers("DELETE /soft/info/auto_update_check/", json::array({row.withdrawal}));
      writer.write();
    }
    {
      json scenario = json::parse(std::ifstream(moduleData / "scenario.json"));
      json kept = row.result;
      kept["plugin"] = "mtessman";
      kept["software_id"] = softwareId;
      if (!kept.contains("after_ms")) kept["after_ms"] = 0;
      kept["user"] = admin.name;
      scenario["kept_registration"] = kept;
      std::ofstream(moduleData / "scenario.json", std::ios::trunc) << scenario.dump();
    }
    // The service and the module start again: the module posts its kept registration's result.
    ASSERT_EQ(h.ctl({"service", "stop", "MarvuKivalo"}).exitCode, 0);
    ASSERT_EQ(h.ctl({"service", "start", "MarvuKivalo"}).exitCode, 0);
    const auto journal = [&] { return tessaband::standin::readJournal(moduleData, admin.name); };
    const auto posted = [&] {
      std::size_t n = 0;
      for (const auto& line : journal()) n += line.contains("posted") ? 1 : 0;
      return n;
    };
    const std::size_t postedBefore = posted();
    const std::size_t withdrawnBefore =
        tessaband::standin::journalOf(journal(), "DELETE", "/soft/info/auto_update_check/").size();
    const std::string tag = std::string("manual-") + row.name;
    if (row.toStartedProgram) {
      // A first window runs the module and ends before the result comes.
      const pid_t first = startGui({}, kEnglish, tag + "-first");
      ASSERT_GT(first, 0);
      const auto walked = drive({{L"launch_program", tag + "-first-splash", {}, false, true, 60000, 500},
                                 {L"maindialog", tag + "-first-main", {"Escape"}, false, true, 60000, 500}},
                                kEnglish, tag + "-first");
      EXPECT_EQ(ended(first, 60s), 0) << walked.output;
      ASSERT_TRUE(tessaband::test::eventually([&] { return posted() > postedBefore; }, 60s));
      // The program the service started for the result served it with its error answer and ends
      // (it does not wait a minute for a request that came already).
      EXPECT_TRUE(noProgramRuns(20s));
      ASSERT_TRUE(noProgramRuns());
    }
    const auto before = logFiles();
    const pid_t pid = startGui({}, kEnglish, tag);
    ASSERT_GT(pid, 0);
    // The splash's check runs the module, which posts the result to the program.
    const auto opened = drive({{L"launch_program", tag + "-splash", {}, false, true, 60000, 500},
                               {L"maindialog", tag + "-main", {}, false, false, 60000, 500}},
                              kEnglish, tag);
    ASSERT_EQ(opened.exitCode, 0) << opened.output << collect(before, -1).logText();
    EXPECT_TRUE(tessaband::test::eventually([&] { return posted() > postedBefore; }, 30s))
        << collect(before, -1).logText();
    // The list of pages, the update settings; into its radio buttons (the stored one has the
    // focus), up to the first; then to OK.
    std::vector<Step> steps{
        {L"maindialog", tag + "-settings", {"shift+Tab", "Down", "Tab", "Up"}, false, false, 60000, 800},
        {L"maindialog", tag + "-ok", {"Tab", "space"}, false, !row.errorScreen, 60000, 800}};
    if (row.errorScreen) {
      // The error screen says why; its OK leads back to the main dialog, which Escape closes.
      steps.push_back({row.errorScreen, tag + "-error", {"Return"}, false, true, 60000, 800});
      steps.push_back({L"maindialog", tag + "-main-again", {"Escape"}, false, true, 60000, 800});
    }
    const auto drove = drive(steps, kEnglish, tag + "-ok");
    const int code = ended(pid, 60s);
    const Run r = collect(before, code);
    EXPECT_EQ(drove.exitCode, 0) << drove.output << r.logText();
    EXPECT_EQ(code, 0) << r.logText();
    EXPECT_EQ(tessaband::platform::registry::getString(tessaband::platform::registry::Hive::LocalMachine,
                                                       kProductKey, "auto_update_setting")
                  .value_or(""),
              row.errorScreen ? "update_settings_auto_update_notify" : "update_settings_manual_update")
        << r.logText();
    EXPECT_GT(tessaband::standin::journalOf(journal(), "DELETE", "/soft/info/auto_update_check/").size(),
              withdrawnBefore);
    if (code < 0) ::kill(pid, SIGKILL);
  }
}

// The download module killed in the middle of a download: the service answers the request it had
// delivered to it with an error, and the download's error screen follows within seconds.
TEST_F(MtessmanGuiTest, ModuleKilledMidDownloadShowsTheDownloadsErrorScreen) {
  const auto before = logFiles();
  const pid_t pid = startSlowDownload("module-killed");
  ASSERT_GT(pid, 0);
  const auto modules = modulePids();
  ASSERT_FALSE(modules.empty());
  for (pid_t m : modules) ::kill(m, SIGKILL);
  const auto drove = drive({{L"cant_try_again_error", "error-screen", {"Return"}, false, true, 20000}},
                           kEnglish, "module-killed-error");
  EXPECT_EQ(drove.exitCode, 0) << drove.output << collect(before, -1).logText();
  const Run r = collect(before, -1);
  EXPECT_TRUE(r.logged("Trace::In Send: GET/resource_soft_object @onError")) << r.logText();
  ::kill(pid, SIGKILL);
  ended(pid, 10s);
}

// The keyboard road of a user who has a proxy that asks for credentials, in each language, with
// and without a window manager, over every screen of the program: Tab, Shift+Tab, Space, Return
// and Escape only, and the arrow keys in the main dialog's list of pages. On every screen the focus
// goes round every control by Tab, each stop showing the focus, and back by Shift+Tab (flow-driver's
// cycle), and every static text stands at the start of its control (the right under Arabic; the
// places from the accessibility interface, the side from the screen). The credentials typed with
// Tab between the fields reach the proxy whole; the update offer is put off with "Not now"; every
// page of the main dialog is walked; a check that cannot connect is retried, the server's demand
// for a newer program is declined with "No", a failed check is closed; the download's cancel is
// asked and withdrawn with Escape, and the program hands over to the setup program. After the
// update the next start shows its results, and a check finds the product up to date. The
// screenshots of every stop: <build>/gui-screenshots/mtessman/keys-<lang>-<desktop>[-checks|-after]/.
class MtessmanKeyboardRoadTest : public MtessmanGuiTest,
                                 public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(MtessmanKeyboardRoadTest, EveryScreenIsWalkedByTheKeyboard) {
  using tessaband::standin::errorAnswer;
  const std::string lang = std::get<0>(GetParam());
  const bool withManager = std::get<1>(GetParam());
  std::unique_ptr<tessaband::test::WindowManager> manager;
  ASSERT_NO_FATAL_FAILURE(startManager(withManager, manager));
  // The desktop's accessibility interface, through which flow-driver finds the texts' places.
  tessaband::test::AccessibilityBus bus(server.display(), (h.root() / "a11y").string());
  ASSERT_TRUE(bus.running());
  ::setenv("AT_SPI_BUS_ADDRESS", bus.accessibilityAddress().c_str(), 1);  // flow-driver's
  ::unsetenv("NO_AT_BRIDGE");  // the program's toolkit shows its controls there
  extraEnvironment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  sides = lang.rfind("ar", 0) == 0 ? "right" : "left";
  // The text cursor stands still, so that a picture of a stop is the same each time it is taken.
  const fs::path config = h.root() / "gtk-config";
  fs::create_directories(config / "gtk-3.0");
  std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink = false\n";
  extraEnvironment.emplace_back("XDG_CONFIG_HOME", config.string());

  constexpr char kProxyUser[] = "tessa";
  constexpr char kProxyPassword[] = "Pw8xQ2vR";
  // A window that shows progress holds still while the module waits: long enough for its cycle.
  // The splash waits so at the refresh.
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0", 10000));
  const auto held = [](json answer) {
    answer["wait_ms"] = 10000;
    return answer;
  };
  {
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    // A download that lasts seconds once the module has begun it, so that it can be cancelled.
    writer.answers("GET /soft/object/", json::array({held({{"default", true}})}));
    writer.download(16, 250);
    writer.proxy("http://proxy.example.test:8080", kProxyUser, kProxyPassword);
    writer.write();
  }
  const std::string tag = lang.substr(0, 2) + (withManager ? "-openbox" : "-nowm");
  const auto before = logFiles();
  const pid_t pid = startGui({}, lang, "keys-" + tag);
  ASSERT_GT(pid, 0);
  // A step whose window holds its stops: the focus goes round them before the keys.
  const auto walked = [](Step step) {
    step.cycle = 12;
    return step;
  };
  const auto drove = drive(
      {
          // The splash stays behind the proxy dialog.
          walked({L"launch_program", "splash", {}, false, false, 60000, 800}),
          walked({L"proxy_authentication_dialog",
                  "proxy",
                  {std::string("text:") + kProxyUser},
                  false,
                  false,
                  60000,
                  800}),
          {L"proxy_authentication_dialog",
           "proxy-user",
           {"Tab", std::string("text:") + kProxyPassword},
           false,
           false,
           60000,
           300},
          {L"proxy_authentication_dialog", "proxy-typed", {"Return"}, false, true, 60000, 300},
          // "Not now" follows "Update", which has the focus at first; Return presses the focused
          // button.
          walked({L"updatable_program", "updatable-list", {"Tab", "Return"}, false, true, 60000, 800}),
          // The pages one after the other: the list of pages comes before the installed software,
          // which has the focus at first; the arrows change the page.
          walked({L"maindialog", "main-dialog", {"shift+Tab", "Down"}, false, false, 60000, 1000}),
          walked({L"maindialog", "update-settings", {"Down"}, false, false, 60000, 800}),
          walked({L"maindialog", "drivers-notification", {"Down"}, false, false, 60000, 800}),
          walked({L"maindialog", "log-transmission", {"Down"}, false, false, 60000, 800}),
          walked({L"maindialog", "about", {"Home"}, false, false, 60000, 800}),
      },
      lang, "keys-" + tag);
  EXPECT_EQ(drove.exitCode, 0) << drove.output;
  // The checks from the main dialog, answered in turn: one that cannot connect, then its retry,
  // which the server answers with its demand for a newer program; one that fails; one that finds
  // the update again.
  {
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.answers("GET /soft/info/", json::array({held(errorAnswer(1002, "cant_connect", "1002")),
                                                   errorAnswer(2000, "need_update", "2000"),
                                                   errorAnswer(500, "internal_server_error", "500", "broken"),
                                                   {{"default", true}}}));
    writer.write();
  }
  const auto checks = drive(
      {
          // "Check for updates" follows the installed software, which follows the list of pages.
          {L"maindialog", "main-dialog", {"Tab", "Tab", "space"}, false, false, 60000, 800},
          // The check stays behind its error.
          walked({L"check_update", "check", {}, false, false, 30000, 800}),
          // "Retry" has the focus at first; "No" follows "Yes".
          walked({L"try_again_error", "try-again-error", {"Return"}, false, true, 30000, 800}),
          walked({L"forcibly_update_program", "forced-update", {"Tab", "Return"}, false, true, 60000, 800}),
          {L"maindialog", "main-dialog-declined", {"space"}, false, false, 60000, 1000},
          walked({L"cant_try_again_error", "cant-try-again-error", {"Return"}, false, true, 60000, 800}),
          {L"maindialog", "main-dialog-failed", {"space"}, false, false, 60000, 1000},
          {L"check_update", "check-again", {}, false, false, 30000},
          {L"updatable_program", "updatable-list-again", {"Return"}, false, true, 60000, 800},
          walked({L"download_installer", "download", {"Escape"}, false, false, 60000, 800}),
          walked({L"cancel_dialog", "cancel-dialog", {"Escape"}, false, true, 30000, 500}),
          {L"download_installer", "download-again", {}, false, true, 180000},
      },
      lang, "keys-" + tag + "-checks");
  EXPECT_EQ(checks.exitCode, 0) << checks.output;
  // The stops of Tab, each showing the focus. The splash, the check and the download: their
  // Cancel. The proxy dialog: the user id, the password, the box to keep them, OK and Cancel. The
  // list of updates, "Update" and "Not now". The main dialog's pages: the list of pages, the page's
  // controls (the installed software and "Check for updates"; each group of choices; the licence
  // text), OK and Cancel. The error screens: their buttons ("Retry" and "Cancel"; OK). "Yes" and
  // "No" of the forced update and of the cancel.
  const std::vector<std::pair<std::string, int>> stops{{"splash", 1},           {"proxy", 5},
                                                       {"updatable-list", 3},   {"main-dialog", 5},
                                                       {"update-settings", 4},  {"drivers-notification", 4},
                                                       {"log-transmission", 4}, {"about", 4}};
  const std::vector<std::pair<std::string, int>> checkStops{{"check", 1},         {"try-again-error", 2},
                                                            {"forced-update", 2}, {"cant-try-again-error", 1},
                                                            {"download", 1},      {"cancel-dialog", 2}};
  const auto expectStops = [](const std::string& output,
                              const std::vector<std::pair<std::string, int>>& table) {
    for (const auto& [shot, count] : table)
      EXPECT_NE(output.find("stops " + shot + " " + std::to_string(count) + "\n"), std::string::npos)
          << shot << "\n"
          << output;
  };
  expectStops(drove.output, stops);
  expectStops(checks.output, checkStops);
  // Every screen's texts were found and stand at the start of their controls.
  const auto expectSides = [](const std::string& output, const std::vector<std::string>& shots) {
    for (const auto& shot : shots) {
      EXPECT_NE(output.find("sides " + shot + " 0\n"), std::string::npos) << shot << "\n" << output;
      EXPECT_EQ(output.find("texts " + shot + " 0\n"), std::string::npos) << shot << "\n" << output;
    }
  };
  const auto shotsOf = [](const std::vector<std::pair<std::string, int>>& table) {
    std::vector<std::string> shots;
    for (const auto& [shot, count] : table) shots.push_back(shot);
    return shots;
  };
  expectSides(drove.output, shotsOf(stops));
  expectSides(checks.output, shotsOf(checkStops));
  const auto auths = tessaband::standin::journalOf(tessaband::standin::readJournal(moduleData, admin.name),
                                                   "POST", "/proxy_auth/");
  ASSERT_FALSE(auths.empty()) << collect(before, -1).logText();
  EXPECT_EQ(auths[0]["data"]["proxy_userid"]["value"], kProxyUser);
  EXPECT_EQ(auths[0]["data"]["proxy_encrypted__pass"]["value"],
            json({{"decrypted", true}, {"matches", true}}));
  ASSERT_EQ(ended(pid, 120s), 0);

  // The next start after the update: its results, then a check that finds nothing newer.
  ASSERT_NO_FATAL_FAILURE(catalogue("1.0.0.0", 0));
  ASSERT_EQ(tessaband::platform::registry::setDword(tessaband::platform::registry::Hive::LocalMachine,
                                                    kProductKey, "not_launched_since_last_updated", 1),
            tessaband::platform::registry::Status::Ok);
  const pid_t after = startGui({}, lang, "keys-" + tag + "-after");
  ASSERT_GT(after, 0);
  const auto droveAfter = drive(
      {
          walked({L"updated_program", "updated-list", {"Return"}, false, true, 60000, 800}),
          {L"maindialog", "main-dialog", {"Tab", "space"}, false, false, 60000, 1000},
          walked({L"latest_tessaband", "latest", {"space"}, false, true, 60000, 800}),
          {L"maindialog", "main-dialog-latest", {"Escape"}, false, true, 60000, 1000},
      },
      lang, "keys-" + tag + "-after");
  EXPECT_EQ(droveAfter.exitCode, 0) << droveAfter.output;
  // The list of updated programs and OK; the up-to-date message's OK.
  expectStops(droveAfter.output, {{"updated-list", 2}, {"latest", 1}});
  expectSides(droveAfter.output, {"updated-list", "main-dialog", "latest", "main-dialog-latest"});
  EXPECT_EQ(ended(after, 60s), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, MtessmanKeyboardRoadTest,
                         ::testing::Combine(::testing::Values(kEnglish, kJapanese, kArabicEgypt),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)).substr(0, 2) +
                                  (std::get<1>(info.param) ? "_Openbox" : "_NoWindowManager");
                         });

// Return presses the button that has the focus, in every dialog with two buttons, in each language,
// with and without a window manager: "Not now" puts the offer off and no download starts; Cancel
// leaves the main dialog with a changed setting unsaved; "Check for updates" checks; "Retry" of the
// try-again error checks again; its "Cancel" (and Space on it) asks, and "Yes" gives the check up
// without a retry; "Update" downloads; "Yes" of the cancel dialog cancels the download, and no
// setup program runs; five runs of the program. The focus goes round a dialog
// first (flow-driver's cycle), so that it stands on its first button. The screenshots:
// <build>/gui-screenshots/mtessman/return-*.
class MtessmanReturnKeyTest : public MtessmanGuiTest,
                              public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(MtessmanReturnKeyTest, ReturnPressesTheFocusedButtonOfEveryDialog) {
  using tessaband::standin::errorAnswer;
  const std::string lang = std::get<0>(GetParam());
  const bool withManager = std::get<1>(GetParam());
  std::unique_ptr<tessaband::test::WindowManager> manager;
  ASSERT_NO_FATAL_FAILURE(startManager(withManager, manager));
  ASSERT_NO_FATAL_FAILURE(catalogue("9.0.0.0"));
  {
    // A download that lasts seconds, so that it can be cancelled.
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.download(16, 250);
    writer.write();
  }
  const auto journal = [&](const char* method, const char* resource) {
    return tessaband::standin::journalOf(tessaband::standin::readJournal(moduleData, admin.name), method,
                                         resource)
        .size();
  };
  const auto setting = [] {
    return tessaband::platform::registry::getString(tessaband::platform::registry::Hive::LocalMachine,
                                                    kProductKey, "auto_update_setting");
  };
  const std::string tag = lang.substr(0, 2) + (withManager ? "-openbox" : "-nowm");

  // "Not now", then the update settings changed and left by Cancel.
  const auto settingBefore = setting();
  auto before = logFiles();
  const pid_t first = startGui({}, lang, "return-" + tag);
  ASSERT_GT(first, 0);
  const auto notNow = drive(
      {
          {L"launch_program", "splash", {}, false, true, 30000},
          // "Not now" follows "Update", which has the focus at first.
          {L"updatable_program", "updatable-list", {"Tab", "Return"}, false, true, 60000, 800, 12},
          // The list of pages comes before the installed software, which has the focus at first.
          {L"maindialog", "main-dialog", {"shift+Tab", "Down"}, false, false, 60000, 1000},
          // The choice after the chosen one, then OK and Cancel after the group of choices.
          {L"maindialog", "update-settings", {"Tab", "Down"}, false, false, 60000, 800},
          {L"maindialog", "update-settings-changed", {"Tab", "Tab", "Return"}, false, true, 60000, 800},
      },
      lang, "return-" + tag);
  EXPECT_EQ(notNow.exitCode, 0) << notNow.output << collect(before, -1).logText();
  EXPECT_EQ(ended(first), 0) << collect(before, -1).logText();
  EXPECT_EQ(journal("GET", "/soft/object/"), 0u) << "\"Not now\" started the download";
  EXPECT_EQ(setting(), settingBefore) << "Cancel saved the changed setting";

  // "Check for updates"; "Retry" of the try-again error; "Not now" again.
  before = logFiles();
  const pid_t second = startGui({}, lang, "return-" + tag + "-checks");
  ASSERT_GT(second, 0);
  const auto opened = drive(
      {
          {L"launch_program", "splash", {}, false, true, 30000},
          {L"updatable_program", "updatable-list", {"Escape"}, false, true, 60000, 800},
          {L"maindialog", "main-dialog", {}, false, false, 60000, 1000},
      },
      lang, "return-" + tag + "-opened");
  EXPECT_EQ(opened.exitCode, 0) << opened.output << collect(before, -1).logText();
  {
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.answers("GET /soft/info/",
                   json::array({errorAnswer(1002, "cant_connect", "1002"), {{"default", true}}}));
    writer.write();
  }
  const std::size_t checksBefore = journal("GET", "/soft/info/");
  const auto checks = drive(
      {
          // "Check for updates" follows the installed software, which has the focus at first.
          {L"maindialog", "main-dialog", {"Tab", "Return"}, false, false, 60000, 1000},
          // "Retry" has the focus at first.
          {L"try_again_error", "try-again-error", {"Return"}, false, true, 30000, 800, 12},
          // "Not now" follows "Update", which has the focus at first.
          {L"updatable_program", "updatable-list-again", {"Tab", "Return"}, false, true, 60000, 800, 12},
          {L"maindialog", "main-dialog-after-retry", {"Escape"}, false, true, 60000, 1000},
      },
      lang, "return-" + tag + "-checks");
  EXPECT_EQ(checks.exitCode, 0) << checks.output << collect(before, -1).logText();
  EXPECT_EQ(journal("GET", "/soft/info/"), checksBefore + 2) << "\"Retry\" did not check again";
  EXPECT_EQ(journal("GET", "/soft/object/"), 0u) << "\"Not now\" started the download";
  EXPECT_EQ(ended(second), 0) << collect(before, -1).logText();

  // "Cancel" of the try-again error, by Return and by Space: the cancel dialog asks, its "Yes"
  // gives the check up without a retry, and the main dialog stays.
  const auto answerChecks = [&](const json& answer) {
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.answers("GET /soft/info/", answer);
    writer.write();
  };
  for (const std::string key : {"Return", "space"}) {
    const std::string run = "return-" + tag + "-given-up-" + key;
    answerChecks({{"default", true}});
    before = logFiles();
    const pid_t cancelling = startGui({}, lang, run);
    ASSERT_GT(cancelling, 0);
    const auto shown = drive(
        {
            {L"launch_program", "splash", {}, false, true, 30000},
            {L"updatable_program", "updatable-list", {"Escape"}, false, true, 60000, 800},
            {L"maindialog", "main-dialog", {}, false, false, 60000, 1000},
        },
        lang, run + "-opened");
    EXPECT_EQ(shown.exitCode, 0) << shown.output << collect(before, -1).logText();
    answerChecks(errorAnswer(1002, "cant_connect", "1002"));
    const std::size_t checksBeforeCancel = journal("GET", "/soft/info/");
    const auto givenUp = drive(
        {
            {L"maindialog", "main-dialog", {"Tab", "Return"}, false, false, 60000, 1000},
            // "Cancel" follows "Retry"; "Yes" follows "No". The error stays under the cancel dialog.
            {L"try_again_error", "try-again-error-cancel", {"Tab", key}, false, false, 30000, 800, 12},
            {L"cancel_dialog", "try-again-cancel-dialog", {"Tab", key}, false, true, 30000, 500, 12},
            {L"maindialog", "main-dialog-given-up", {"Escape"}, false, true, 60000, 1000},
        },
        lang, run);
    EXPECT_EQ(givenUp.exitCode, 0) << key << "\n" << givenUp.output << collect(before, -1).logText();
    EXPECT_EQ(journal("GET", "/soft/info/"), checksBeforeCancel + 1) << key << ": \"Cancel\" retried";
    EXPECT_EQ(ended(cancelling), 0) << key << "\n" << collect(before, -1).logText();
  }

  // "Update", which has the focus at first; "Yes" of the cancel dialog.
  {
    tessaband::standin::ScenarioWriter writer(moduleData);
    writer.json() = json::parse(std::ifstream(moduleData / "scenario.json"));
    writer.answers("GET /soft/info/", json::array({{{"default", true}}}));
    writer.write();
  }
  before = logFiles();
  const pid_t third = startGui({}, lang, "return-" + tag + "-cancel");
  ASSERT_GT(third, 0);
  const auto cancelled = drive(
      {
          {L"launch_program", "splash", {}, false, true, 30000},
          {L"updatable_program", "updatable-list", {"Return"}, false, true, 60000, 800},
          {L"download_installer", "download", {"Escape"}, false, false, 60000, 800},
          // "Yes" follows "No", which has the focus at first.
          {L"cancel_dialog", "cancel-dialog", {"Tab", "Return"}, false, true, 30000, 500, 12},
          {L"maindialog", "main-dialog-cancelled", {"Escape"}, false, true, 60000, 1000},
      },
      lang, "return-" + tag + "-cancel");
  EXPECT_EQ(cancelled.exitCode, 0) << cancelled.output << collect(before, -1).logText();
  EXPECT_GT(journal("GET", "/soft/object/"), 0u) << "\"Update\" did not start the download";
  EXPECT_EQ(ended(third), 0) << collect(before, -1).logText();
  std::error_code ec;
  bool reported = false;
  for (const auto& e : fs::directory_iterator(reports, ec))
    reported = reported || e.path().extension() == ".report";
  EXPECT_FALSE(reported) << "the setup program ran after the download was cancelled";
}

INSTANTIATE_TEST_SUITE_P(Desktops, MtessmanReturnKeyTest,
                         ::testing::Combine(::testing::Values(kEnglish, kJapanese, kArabicEgypt),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)).substr(0, 2) +
                                  (std::get<1>(info.param) ? "_Openbox" : "_NoWindowManager");
                         });
