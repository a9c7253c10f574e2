// The delayed-execution plug-in as real processes: the service under the emulated service manager,
// mtessdly installed in the plug-in table and started on demand, and a client plug-in running as a
// test user that registers launches and asks for their execution.
#include <gtest/gtest.h>

#include "plugins/delayexec/tests/probe_report.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "messaging/MessageQueue.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "testsupport/e2e_harness.h"
#include "testsupport/product_machine.h"
#include "testsupport/test_users.h"

namespace fs = std::filesystem;
namespace platform = tessaband::platform;
using namespace std::chrono_literals;

namespace {

using tessaband::test::eventually;
using tessaband::tumbe::test::linesWith;
using tessaband::tumbe::test::readFile;

// Running and not a zombie.
bool isAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

bool exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The processes whose program is `program`.
std::vector<pid_t> processesOf(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) out.push_back(std::stoi(name));
  }
  return out;
}

class DelayExecE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tessaband::test::canCreateUsers()) GTEST_SKIP() << "needs root";
    user = tessaband::test::ensureTestUser("tbdly_e2e");
    install = h.opt();
    product.stage(tessaband::test::Product::mtessdly);
    stage(fs::path(TB_TOOLS_DIR) / "tumbe_client", client());
    writeFile(install / "tumbeclient" / "plugin.json",
              R"({"plugin_name": "tumbeclient", "version": "1.0", "executable_name": "tumbe_client"})");
    stage(fs::path(TB_TOOLS_DIR) / "tumbe_probe", probe());
    writeFile(install / "probe" / "plugin.json", R"({"plugin_name": "probe", "version": "1.0"})");
    stage(fs::path(TB_TOOLS_DIR) / "tumbe_probe", h.root() / "elsewhere" / "tool");

    // The harness has the programs log into files, so the plug-in's own lines can be read afterwards.
    shared = h.dataFolder();

    // mtessdly and the client are installed as the product installs its programs: through the
    // service.
    ASSERT_TRUE(h.createService());
    startService();
    ASSERT_TRUE(h.connectDriver());
    ASSERT_TRUE(product.install(tessaband::test::Product::mtessdly).ok);
    ASSERT_TRUE(product.install("tumbeclient", client().parent_path()).ok);

    // The service makes a user's queue folder at the user's logon; the test users have no session.
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(StringUtl::fromUtf8(user.name)));
    ASSERT_TRUE(tessaband::msg_queue::prepareEndpointFolder(L"tbdly_plain"));

    // The clients' answers and the probe's reports, written by either test account.
    output = h.root() / "out";
    fs::create_directories(output);
    ::chmod(output.c_str(), 0777);
  }

  void TearDown() override {
    h.stopService();
    for (pid_t pid : processesOf(mtessdly())) ::kill(pid, SIGKILL);
  }

  void startService() { ASSERT_TRUE(h.startService()) << h.query(); }

  void stage(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }
  void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path mtessdly() const { return install / "mtessdly" / "mtessdly"; }
  fs::path client() const { return install / "tumbeclient" / "tumbe_client"; }
  fs::path probe() const { return install / "probe" / "tumbe_probe"; }

  // Runs the client as the test user and returns its answers by label ("code details").
  std::map<std::string, std::string> runClient(const std::string& scenario, const fs::path& report,
                                               std::string* raw = nullptr,
                                               std::vector<std::string> extra = {},
                                               const tessaband::test::TestUser* as = nullptr) {
    const tessaband::test::TestUser& runner = as ? *as : user;
    const fs::path out = output / (scenario + "-" + runner.name + ".out");
    std::error_code ec;
    auto token = platform::tokenForUser(runner.name, ec);
    EXPECT_TRUE(token) << ec.message();
    platform::StartOptions options;
    options.token = &*token;
    std::vector<std::string> argv{
        client().string(), "--out",        out.string(),
        "--scenario",      scenario,       "--probe",
        probe().string(),  "--outside",    (h.root() / "elsewhere" / "tool").string(),
        "--report",        report.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto pid = platform::startProcess(client().string(), argv, options, ec);
    EXPECT_TRUE(pid) << ec.message();
    std::map<std::string, std::string> answers;
    if (!pid) return answers;
    EXPECT_TRUE(eventually([&] { return fs::exists(out); }, 120s)) << "the client gave no answers";
    const std::string text = readFile(out);
    if (raw) *raw = text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto blank = line.find(' ');
      answers[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return answers;
  }

  std::string logsOfMtessdly() {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(shared / "mtessdly", ec))
      if (entry.path().extension() == ".log") all += readFile(entry.path());
    return all;
  }

  static std::string code(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

  svc_test::Harness h;
  tessaband::test::ProductMachine product{h};
  tessaband::test::TestUser user;
  fs::path install;
  fs::path shared;
  fs::path output;
};

TEST_F(DelayExecE2eTest, LaunchAfterProcessEndsAsItsUserAndErrorCodes) {
  const fs::path report = output / "launch.report";
  std::string raw;
  auto answers = runClient("codes", report, &raw);
  SCOPED_TRACE(raw);

  const std::string domain = "com.marvu.tessaband.mtessdly";
  const std::map<std::string, std::string> expected{
      {"exec-unknown", "2 reserve_launching_process_error " + domain},
      {"no-processid", "1 request_key_not_exists_error " + domain},
      {"no-id", "1 request_key_not_exists_error " + domain},
      {"no-arguments", "65535 unspecified_error " + domain},
      {"empty-id", "3 request_id.empty() " + domain},
      {"empty-path", "3 executable_file_path.empty() " + domain},
      {"zero-pid", "3 processid == 0 " + domain},
      {"outside", "2 reserve_launching_process_error " + domain},
      // An awaited process that has ended has met the condition: the launch is the sender's.
      {"ended-pid", "0 "},
      {"exec-no-id", "1 request_key_not_exists_error " + domain},
      {"exec-empty", "3 request_id.empty() " + domain},
      {"unreg-unknown", "2 reserve_launching_process_error " + domain},
      {"reg-drop", "0 "},
      {"reg-drop-again", "2 reserve_launching_process_error " + domain},
      {"unreg-drop", "0 "},
      {"exec-dropped", "2 reserve_launching_process_error " + domain},
      {"reg-launch", "0 "},
      {"exec-launch", "0 "},
      {"exec-launch-again", "2 reserve_launching_process_error " + domain},
      {"unreg-launch", "2 reserve_launching_process_error " + domain},
  };
  for (const auto& [label, answer] : expected) EXPECT_EQ(answers[label], answer) << label;

  ASSERT_TRUE(answers.count("sleep"));
  const pid_t sleeper = std::stoi(answers["sleep"]);
  // No start while the awaited sleep runs.
  bool sawItRunning = false;
  while (isAlive(sleeper)) {
    sawItRunning = true;
    ASSERT_FALSE(fs::exists(report)) << "started before the awaited process ended";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawItRunning) << "the awaited process ended before the client was done";
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3000ms);  // checked once a second

  const std::string text = readFile(report);
  EXPECT_EQ(linesWith(text, "uid="), std::vector<std::string>{std::to_string(user.uid)}) << text;
  EXPECT_EQ(linesWith(text, "euid="), std::vector<std::string>{std::to_string(user.uid)}) << text;
  EXPECT_EQ(linesWith(text, "arg="), (std::vector<std::string>{"alpha", "b c", ""})) << text;
  EXPECT_EQ(linesWith(text, "fd="), (std::vector<std::string>{"0", "1", "2"})) << text;
  for (const auto& entry : linesWith(text, "env=")) {
    EXPECT_NE(entry, "HOME=/root");
    EXPECT_NE(entry, "USER=root");
    EXPECT_NE(entry.rfind("TESSABAND_SCM", 0), 0u) << entry;
  }
  EXPECT_NE(text.find("env=HOME=" + user.home + "\n"), std::string::npos) << text;

  // A second instance beside the running one ends at once with -1.
  auto running = processesOf(mtessdly());
  ASSERT_EQ(running.size(), 1u);
  auto second = tessaband::test::runProcess({mtessdly().string(), "-l", "start_from_k"});
  EXPECT_EQ(second.exitCode, 255);
  auto limited = tessaband::test::runProcess({mtessdly().string(), "-l", "start_limited_communication"});
  EXPECT_EQ(limited.exitCode, 255);
  auto badOptions = tessaband::test::runProcess({mtessdly().string(), "stray"});
  EXPECT_EQ(badOptions.exitCode, 255);
  const std::string logs = logsOfMtessdly();
  EXPECT_NE(logs.find("Duplicated Error"), std::string::npos);
  EXPECT_NE(logs.find("Limited Communication Error"), std::string::npos);
}

TEST_F(DelayExecE2eTest, ServiceStopEndsPluginAndALaterRequestStartsItAgain) {
  // mtessdly is started on demand by the first request.
  auto first = runClient("self", output / "first.report");
  EXPECT_EQ(first["reg-self"], "0 ");
  EXPECT_EQ(first["exec-self"], "0 ");
  // The launch waited for the client itself: it starts once the client has exited.
  ASSERT_TRUE(eventually([&] { return fs::exists(output / "first.report"); }, 10s));

  auto running = processesOf(mtessdly());
  ASSERT_EQ(running.size(), 1u);
  const pid_t plugin = running.front();

  // On service stop the plug-in ends (exit code 0 after its terminate callback) and is reaped.
  ASSERT_TRUE(h.stopService());
  EXPECT_TRUE(eventually([&] { return !exists(plugin); }, 10s)) << "mtessdly left behind (zombie or running)";
  const std::string logs = logsOfMtessdly();
  EXPECT_NE(logs.find("onTerminate is called"), std::string::npos);
  EXPECT_NE(logs.find("process ends, exit code 0"), std::string::npos);
  EXPECT_EQ(logs.find("WinMain is finished"), std::string::npos);  // ended from the callback

  // A later request starts it again, over the queue the first instance left behind.
  startService();
  auto again = runClient("self", output / "again.report");
  EXPECT_EQ(again["reg-self"], "0 ");
  EXPECT_EQ(again["exec-self"], "0 ");
  ASSERT_TRUE(eventually([&] { return fs::exists(output / "again.report"); }, 10s));
  auto restarted = processesOf(mtessdly());
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted.front(), plugin);
}

// The escalation of a local account through mtessdly, step by step: its own set-user-id program
// mid-way is no identity to launch with, the platform's tool is never started, and its waiting
// launches are capped while another account still registers.
TEST_F(DelayExecE2eTest, EscalationStepsAreRefused) {
  stage(tessaband::test::stagedTool(tessaband::test::Tool::platformctl), install / "bin" / "platformctl");
  writeFile(install / "bin" / "plugin.json", R"({"plugin_name": "bin", "version": "1.0"})");
  // The account's own su at its password prompt: real uid the account's, effective and saved root.
  const std::string ready = (output / "midway.ready").string();
  const std::string midwayTool = std::string(TB_BINARY_DIR) + "/platform/tools/setuid_midway";
  const std::string u = std::to_string(user.uid), g = std::to_string(user.gid);
  std::error_code ec;
  auto midway = platform::startProcess(midwayTool, {midwayTool, ready, u, "0", "0", g, g, g}, {}, ec);
  ASSERT_TRUE(midway) << ec.message();
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 10s));

  const fs::path report = output / "escalation.report";
  std::string raw;
  auto answers = runClient(
      "escalation", report, &raw,
      {"--midway", std::to_string(*midway), "--platformctl", (install / "bin" / "platformctl").string()});
  SCOPED_TRACE(raw);
  platform::terminateProcess(*midway);
  platform::waitChild(*midway, true);

  const std::string refused = "2 reserve_launching_process_error com.marvu.tessaband.mtessdly";
  EXPECT_EQ(answers["midway"], refused);
  EXPECT_EQ(answers["platformctl"], refused);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(answers["cap-" + std::to_string(i)], "0 ") << i;
  EXPECT_EQ(answers["cap-64"], refused);
  EXPECT_EQ(answers["unreg-cap-0"], "0 ");
  EXPECT_EQ(answers["cap-again"], "0 ");  // a dropped launch gives its place back

  // Another account still registers, and its launch runs.
  auto other = tessaband::test::ensureTestUser("tbdly_plain");
  auto theirs = runClient("self", output / "other.report", nullptr, {}, &other);
  EXPECT_EQ(theirs["reg-self"], "0 ");
  EXPECT_EQ(theirs["exec-self"], "0 ");
  EXPECT_TRUE(eventually([&] { return fs::exists(output / "other.report"); }, 10s));

  const std::string logs = logsOfMtessdly();
  EXPECT_NE(logs.find("set-user-id program mid-way"), std::string::npos);
  EXPECT_NE(logs.find("are never started on a client's behalf"), std::string::npos);
  EXPECT_NE(logs.find("launches waiting already"), std::string::npos);
  EXPECT_FALSE(fs::exists(report)) << "a refused launch ran";
}

// A plugin.json in mtessdly's place that is a FIFO or a link to /dev/zero ends the run at once with
// a line naming the file: no read without end, no open that never returns while the run holds its
// single-instance mutex. A request for the plug-in then ends within seconds, and the next start
// finds no mutex left.
TEST_F(DelayExecE2eTest, AnUnreadablePluginJsonEndsTheRunAtOnceWithItsLine) {
  const fs::path file = install / "mtessdly" / "plugin.json";
  const std::string kept = readFile(file);
  const struct {
    const char* name;
    std::function<void()> plant;
  } rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    ASSERT_NO_FATAL_FAILURE(row.plant());
    std::error_code ec;
    const auto pid = platform::startProcess(mtessdly().string(), {mtessdly().string(), "-l", "start_from_k"},
                                            platform::StartOptions{}, ec);
    ASSERT_TRUE(pid) << ec.message();
    EXPECT_EQ(platform::testing::waitForChildWithin(*pid, 10s), 255);
    EXPECT_NE(logsOfMtessdly().find("the file " + file.string() + " is refused"), std::string::npos)
        << logsOfMtessdly();

    // Started by the service for a request: the run ends unannounced, and so does the request.
    const auto started = std::chrono::steady_clock::now();
    const svc_test::Answer a = h.call(
        svc_test::MessageActor(L"mtessdly", L"root"), svc_test::Message::METHOD_GET, L"/unknown/",
        [](svc_test::Message& m) { m.setIntegerData(L"process_id", 0); }, 30000);
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(a.error->getCode(), 5006) << StringUtl::toUtf8(a.error->getDetails());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  fs::remove(file);
  writeFile(file, kept);
  ::chmod(file.c_str(), 0644);
  // The next start finds no single-instance mutex left: the run started for the request serves it
  // (its own answer for a resource it does not know).
  const svc_test::Answer a = h.call(
      svc_test::MessageActor(L"mtessdly", L"root"), svc_test::Message::METHOD_GET, L"/unknown/",
      [](svc_test::Message& m) { m.setIntegerData(L"process_id", 0); }, 30000);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->getCode(), 404) << StringUtl::toUtf8(a.error->getDetails());
  EXPECT_EQ(processesOf(mtessdly()).size(), 1u) << logsOfMtessdly();
}

}  // namespace
