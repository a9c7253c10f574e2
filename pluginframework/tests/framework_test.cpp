// The framework against a stand-in service in the same process (a receiver on the service's queue).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "common/StringUtl.h"
#include "platform/module.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

using namespace std::chrono_literals;
namespace po = boost::program_options;
using tessaband::plugin::Message;
using tessaband::plugin::MessageActor;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFramework;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::plugin::internal::PluginFrameworkImpl;
using tessaband::plugin::internal::Settings;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::countOf;
using tessaband::test::eventually;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;
using tessaband::test::Reply;

namespace {

// Answer wait that makeImpl writes into Settings, so a test whose answer never comes gives up
// after about a second. AnnouncementOutcomesTable also uses it as the least time a timed-out run()
// may take.
constexpr auto kShortWait = 1000ms;

// One machine for the whole program, with logging to a file so that the tests can read the lines.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"fwtest");

// Builds an error answer in the framework's own domain. The text is fixed because the tests tell
// errors apart by code: error(5002) must reach a failure callback as getCode() == 5002.
std::shared_ptr<MessageResponse> error(std::uint16_t code) {
  return MessageResponse::createError(MessageError(MessageError::frameworkDomain(), code, L"refused"));
}

class FrameworkTest : public ::testing::Test {
 protected:
  // The JSON file is written under the same unique name that pluginName holds, because the tests
  // expect the framework to report that name as its own. The stop answer registered here stays in
  // force for the whole test; a test that cares about the notice still collects it with
  // nextRequest().
  FrameworkTest() {
    const std::string name = tessaband::test::uniquePluginName("fwplugin");
    pluginName = StringUtl::fromUtf8(name);
    jsonPath =
        StringUtl::fromUtf8(tessaband::test::writePluginJson(g_environment->machine->path(), name).string());
    // The stop notice of every connected framework is accepted at once.
    service.autoAnswer(Message::METHOD_DELETE, L"/system/plugin/process/launched/",
                       {acceptReply, completeReply});
  }

  // Builds the implementation directly, because its Settings carry the short wait and the JSON
  // path that the tests need. The own parameter brings further option descriptions into the parse;
  // makeForN uses it for arguments such as --install.
  std::unique_ptr<PluginFrameworkImpl> makeImpl(
      const std::vector<std::string>& args, const po::options_description& own = po::options_description()) {
    Settings settings;
    settings.answerWait = kShortWait;
    settings.pluginJsonPath = jsonPath;
    return std::make_unique<PluginFrameworkImpl>(PluginFramework::parseProgramOptions(args, own), settings);
  }
  // The facade takes ownership of the implementation here. That ends when a stop request from the
  // service detaches it; from then on the test has to delete the implementation itself.
  std::unique_ptr<PluginFramework> make(const std::vector<std::string>& args) {
    return std::make_unique<PluginFramework>(makeImpl(args));
  }
  std::unique_ptr<PluginFrameworkForN> makeForN(const std::vector<std::string>& args) {
    return std::make_unique<PluginFrameworkForN>(
        makeImpl(args, PluginFrameworkForN::createProgramOptionsDescription()));
  }
  // Address of the framework under test. Tests send requests to it and also compare it with the
  // sender of outgoing messages, so the user must match the one the framework reports, root.
  MessageActor actor() const { return MessageActor(pluginName, L"root"); }

  // Runs and connects the framework (the announcement is accepted).
  void connect(PluginFramework& framework) {
    // The answer has to be registered before run(), which blocks until the announcement is
    // answered or the wait runs out.
    service.autoAnswer(Message::METHOD_POST, L"/system/plugin/process/launched/",
                       {acceptReply, completeReply});
    ASSERT_TRUE(framework.run());
    // Takes the announcement off the service's record, so that a later nextRequest() in the test
    // does not find this one.
    ASSERT_TRUE(service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/"));
  }

  std::wstring pluginName;
  std::wstring jsonPath;
  FakeService service;
};

}  // namespace

// The start callback is registered although it must not run: it shows that the check for a
// terminate callback comes before the launch mode is acted on and before anything is sent.
TEST_F(FrameworkTest, RunWithoutTerminateCallbackThrows6004AndStartsNothing) {
  auto framework = make({"-l", "start_from_k"});
  bool started = false;
  framework->onStart([&](const po::variables_map&) { started = true; });
  try {
    framework->run();
    // FAIL() returns from the test instead of throwing, so it cannot land in the handler below. An
    // exception of another type is not caught here and fails the test through the test library.
    FAIL() << "no throw";
  } catch (const MessageError& e) {
    EXPECT_EQ(e.getCode(), 6004);
    EXPECT_STREQ(e.what(), "PluginFramework::onTerminate() is not implemented.");
  }
  EXPECT_FALSE(started);
  // Absence can be shown only by waiting, so the negative checks use short waits such as this one,
  // while the positive ones return as soon as the message arrives.
  EXPECT_FALSE(service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/", 300ms));
}

// Runs a fresh framework for each launch mode and follows it from run() to destruction. The rows
// show that modes are compared case-sensitively (START_FROM_K runs nothing but is announced), that
// an update without -v runs no callback, that uninstall runs none from run(), and that limited
// communication runs the start callback without contacting the service.
TEST_F(FrameworkTest, LaunchModeCallbacksTable) {
  const struct {
    std::vector<std::string> args;
    const char* expected;  // the callback that ran ("" for none)
    bool announces;
    const wchar_t* launchMode;  // the announcement's launch_mode
  } cases[] = {
      {{}, "start", true, L""},
      {{"-l", "start_from_k"}, "start", true, L"start_from_k"},
      {{"-l", "start_from_other_plugin"}, "start", true, L"start_from_other_plugin"},
      {{"-l", "start_limited_communication"}, "start", false, L""},
      {{"-l", "uninstall"}, "", true, L"uninstall"},
      {{"-l", "resume"}, "resume", true, L"resume"},
      {{"-l", "update", "-v", "1.2.3"}, "update:1.2.3", true, L"update"},
      {{"-l", "update"}, "", true, L"update"},
      {{"-l", "install"}, "install", true, L"install"},
      {{"-l", "bogus"}, "", true, L"bogus"},
      {{"-l", "START_FROM_K"}, "", true, L"START_FROM_K"},
      {{"-l", ""}, "", true, L""},
  };
  service.autoAnswer(Message::METHOD_POST, L"/system/plugin/process/launched/", {acceptReply, completeReply});
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // Declared outside the inner block because the framework's destructor may still run the stop
    // callback, which appends here after run() has returned.
    std::vector<std::string> ran;
    std::thread::id callbackThread;
    {
      auto framework = make(c.args);
      framework
          ->onStart([&](const po::variables_map& options) {
            ran.push_back("start");
            callbackThread = std::this_thread::get_id();
            // The callback receives the parsed options themselves: "launch" is present exactly
            // when the row passes -l, so the row without arguments must count 0.
            EXPECT_EQ(options.count("launch"), c.args.empty() ? 0u : 1u);
          })
          .onResume([&] { ran.push_back("resume"); })
          .onUpdate([&](const std::wstring& old) { ran.push_back("update:" + StringUtl::toUtf8(old)); })
          .onInstall([&] { ran.push_back("install"); })
          .onUninstall([&] { ran.push_back("uninstall"); })
          .onStop([&] { ran.push_back("stop"); })
          .onTerminate([] {});
      EXPECT_TRUE(framework->run()) << label;
      // At this point the stop callback has not run yet, so at most the one callback of the launch
      // mode may be recorded. A second entry can appear only when the block ends.
      ASSERT_LE(ran.size(), 1u) << label;
      EXPECT_EQ(ran.empty() ? "" : ran[0], c.expected) << label;
      if (!ran.empty() && ran[0] == "start") {
        // The start callback runs on the thread that called run(), so a callback that blocks also
        // holds up the caller.
        EXPECT_EQ(callbackThread, std::this_thread::get_id());
      }
      auto announcement = service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/",
                                              c.announces ? 5000ms : 300ms);
      ASSERT_EQ(announcement.has_value(), c.announces) << label;
      // Connection and receiver go together with the announcement: start_limited_communication
      // leaves both off, while an unknown mode such as bogus still gets both.
      EXPECT_EQ(framework->impl()->isCommunicationEstablished(), c.announces);
      EXPECT_EQ(framework->impl()->isReceiverStarted(), c.announces);
      if (announcement) {
        EXPECT_EQ(announcement->getStringData(L"launch_mode"), c.launchMode) << label;
        EXPECT_EQ(announcement->getIntegerData(L"process_id"), ::getpid());
        EXPECT_EQ(announcement->to().plugin(), L"mtesskrn");
        EXPECT_EQ(announcement->to().user(), L"root");
        // The sender's id joins plugin name and user with two underscores, which for user root
        // gives the name followed by __root.
        EXPECT_EQ(announcement->from().id(), pluginName + L"__root");
        // An ordinary announcement carries no plugin_name entry; the installation announcement
        // does, as AnnouncementOutcomesTable checks.
        EXPECT_EQ(announcement->getDataType(L"plugin_name"), Message::DATA_NONE);
      }
    }
    // Destruction: the stop callback and the stop notice only after a connected run.
    bool stopped = std::find(ran.begin(), ran.end(), "stop") != ran.end();
    EXPECT_EQ(stopped, c.announces) << label;
    EXPECT_EQ(service
                  .nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/",
                               c.announces ? 5000ms : 200ms)
                  .has_value(),
              c.announces)
        << label;
  }
  // Read once after all rows, so each search needs just one row to have written its line. The
  // newline at the end of a pattern fixes where the value stops: without it, the search for an
  // empty launch_mode would also match launch_mode=resume.
  std::string log = LogCapture::text();
  EXPECT_NE(log.find("]Directly Launched"), std::string::npos);
  EXPECT_NE(log.find("]launch_mode=start_from_k\n"), std::string::npos);
  EXPECT_NE(log.find("]launch_mode=\n"), std::string::npos);
  EXPECT_NE(log.find("]result=0\n"), std::string::npos);
  EXPECT_NE(log.find("]m_communication_established=1\n"), std::string::npos);
  EXPECT_NE(log.find("]Trace::In Send: DELETE/TESSABAND_RESOURCE_PROCESS_LAUNCHED @onAccepted\n"),
            std::string::npos);
}

// Shows which answer ends the wait in run(). An ordinary launch succeeds on Accept alone, and an
// error does not end its wait. An installation needs Complete, and an error ends its wait at once
// with false.
TEST_F(FrameworkTest, AnnouncementOutcomesTable) {
  const struct {
    bool install;
    std::vector<Reply> replies;
    bool result;
    // Kept apart from result because a failed run need not be a timeout: an installation that gets
    // Accept and then error 5008 returns false without using up the wait.
    bool timesOut;
  } cases[] = {
      {false, {acceptReply, completeReply}, true, false},
      {false, {acceptReply}, true, false},
      {false, {Reply([] { return error(5006); })}, false, true},  // no error callback: the wait runs out
      {false, {}, false, true},                                   // silence
      {true, {acceptReply, completeReply}, true, false},
      {true, {acceptReply}, false, true},  // an installation waits for Complete
      {true, {acceptReply, Reply([] { return error(5008); })}, false, false},
      {true, {}, false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    // Takes the place of the replies of the previous case for the same method and resource. An
    // empty list means that the announcement is received but left unanswered.
    service.autoAnswer(Message::METHOD_POST, L"/system/plugin/process/launched/", c.replies);
    // The log keeps growing across cases and tests. Its length at this point lets the timeout
    // lines be counted for this case alone.
    const std::string before = LogCapture::text();
    std::unique_ptr<PluginFramework> framework;
    if (c.install) {
      // An installation takes both arguments here: --install, known through the option
      // descriptions of PluginFrameworkForN, and the launch mode install.
      framework = makeForN({"--install", "-l", "install"});
    } else {
      framework = make({"-l", "start_from_k"});
    }
    // Needed in every case even though nothing here terminates: without it run() throws 6004
    // before it announces anything.
    framework->onTerminate([] {});
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(framework->run(), c.result);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // The wait ran out only where no final answer came: its line below tells (a time would not
    // hold on a loaded machine).
    if (c.timesOut) {
      EXPECT_GE(elapsed, kShortWait);
    }
    // The announcement is expected in the failing cases too, because it goes out before the
    // framework knows whether anyone will answer.
    auto announcement = service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/");
    ASSERT_TRUE(announcement);
    if (c.install) {
      EXPECT_EQ(announcement->getStringData(L"plugin_name"), pluginName);
      // The installation directory is the one that holds the running executable, which here is the
      // test program itself.
      EXPECT_EQ(announcement->getStringData(L"install_dir"),
                StringUtl::fromUtf8(tessaband::platform::executableDirectory()));
      EXPECT_EQ(announcement->getStringData(L"launch_mode"), L"install");
    }
    EXPECT_EQ(framework->impl()->isCommunicationEstablished(), c.result);
    std::string log = LogCapture::text().substr(before.size());
    EXPECT_EQ(countOf(log, "notifyLaunchToRouter() is timeout. "), c.timesOut ? 1u : 0u);
    // Destroyed here and not at the end of the loop body, so that the stop notice can be checked
    // within the same case. A framework whose run() failed never counted as connected and must
    // send none.
    framework.reset();
    EXPECT_EQ(service
                  .nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/",
                               c.result ? 5000ms : 200ms)
                  .has_value(),
              c.result);
  }
}

// The product's answer wait, in real time: an unanswered launch announcement gives up only after
// the full 45 seconds.
TEST_F(FrameworkTest, UnansweredAnnouncementWaitsTheProductsFortyFiveSeconds) {
  // With an empty reply list the service stays silent, which is the only way to make the full wait
  // elapse.
  service.autoAnswer(Message::METHOD_POST, L"/system/plugin/process/launched/", {});
  Settings settings;  // the product's waits
  settings.pluginJsonPath = jsonPath;
  // Built by hand because makeImpl would replace the default wait with kShortWait. This makes the
  // test run for at least 45 seconds.
  PluginFramework framework(std::make_unique<PluginFrameworkImpl>(
      PluginFramework::parseProgramOptions(std::vector<std::string>{"-l", "start_from_k"},
                                           po::options_description()),
      settings));
  framework.onTerminate([] {});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(framework.run());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 45s);
}

// Sends each system request twice, once answered with Complete and once with an error, and checks
// the address, the exact data, the single callback and the trace line. The nine rows therefore
// produce 18 requests over one connection.
TEST_F(FrameworkTest, SystemRequestsTable) {
  auto framework = makeForN({"-l", "start_from_k"});
  framework->onTerminate([] {});
  connect(*framework);
  using Data = std::map<std::wstring, std::wstring>;  // expected data (values as text) besides process_id
  const struct {
    // Gives all rows one signature. Methods that hand a list to their success callback are wrapped
    // so that done() still takes no argument; what the lists contain is checked in ListAnswers.
    std::function<void(PluginFrameworkForN&, std::function<void()>, std::function<void(const MessageError&)>)>
        call;
    Message::Method method;
    const wchar_t* resource;
    Data data;
    // Name of the request as it appears in the trace lines. For stopProcess answered with an
    // error, the line searched for ends in DELETE/TESSABAND_RESOURCE_PROCESS @onError.
    const char* tag;
  } cases[] = {
      {[](auto& f, auto done, auto fail) { f.startProcess(L"mtessntf", L"alice", done, fail); },
       Message::METHOD_POST,
       L"/system/plugin/process/",
       {{L"plugin_name", L"mtessntf"}, {L"user", L"alice"}},
       "POST/TESSABAND_RESOURCE_PROCESS"},
      {[](auto& f, auto done, auto fail) { f.stopProcess(L"mtessntf", L"alice", done, fail); },
       Message::METHOD_DELETE,
       L"/system/plugin/process/",
       {{L"plugin_name", L"mtessntf"}, {L"user", L"alice"}},
       "DELETE/TESSABAND_RESOURCE_PROCESS"},
      {[](auto& f, auto done, auto fail) { f.reserveAutoRun(done, fail); },
       Message::METHOD_POST,
       L"/system/plugin/process/reservation/",
       {},
       "POST/TESSABAND_RESOURCE_AUTORUN"},
      {[](auto& f, auto done, auto fail) { f.cancelAutoRun(done, fail); },
       Message::METHOD_DELETE,
       L"/system/plugin/process/reservation/",
       {},
       "DELETE/TESSABAND_RESOURCE_AUTORUN"},
      {[](auto& f, auto done, auto fail) { f.notifyInstalled(L"mtessdly", L"/opt/x", done, fail); },
       Message::METHOD_POST,
       L"/system/plugin/",
       {{L"plugin_name", L"mtessdly"}, {L"install_dir", L"/opt/x"}},
       "POST/TESSABAND_RESOURCE_PLUGIN"},
      {[](auto& f, auto done, auto fail) { f.notifyUninstalled(L"mtessdly", done, fail); },
       Message::METHOD_DELETE,
       L"/system/plugin/",
       {{L"plugin_name", L"mtessdly"}},
       "DELETE/TESSABAND_RESOURCE_PLUGIN"},
      {[](auto& f, auto done, auto fail) { f.notifyUpdated(L"mtessdly", L"1.0", done, fail); },
       Message::METHOD_POST,
       L"/system/plugin/",
       {{L"update", L"true"}, {L"plugin_name", L"mtessdly"}, {L"old_version", L"1.0"}},
       "POST/TESSABAND_RESOURCE_PLUGIN"},
      {[](auto& f, auto done, auto fail) { f.enumPlugins([done](const auto&) { done(); }, fail); },
       Message::METHOD_GET,
       L"/system/pluginlist/",
       {},
       "GET/TESSABAND_RESOURCE_PLUGINLIST"},
      {[](auto& f, auto done, auto fail) {
         // The wrapper drops the user list and only reports that the call completed, so this row
         // fits the common signature.
         f.activePluginUsers(
             L"mtessntf", [done](const auto&) { done(); }, fail);
       },
       Message::METHOD_GET,
       L"/system/plugin/activeuserlist/",
       {{L"plugin_name", L"mtessntf"}},
       "GET/TESSABAND_RESOURCE_ACTIVEUSERLIST"},
  };
  for (const auto& c : cases) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.tag) + (fails ? " error" : " completeReply"));
      // Atomic because the callbacks may run on another thread than the test. The callbacks hold
      // references to these locals, so the iteration must not end before the final answer has been
      // handled.
      std::atomic<int> completed{0}, errors{0};
      std::atomic<std::uint16_t> code{0};
      c.call(
          *framework, [&] { ++completed; },
          [&](const MessageError& e) {
            // Stored before the counter goes up: the test waits on the counters, so once it sees
            // errors at 1 the code is already in place.
            code = e.getCode();
            ++errors;
          });
      auto request = service.nextRequest(c.method, c.resource);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->to().plugin(), L"mtesskrn");
      EXPECT_EQ(request->to().user(), L"root");
      EXPECT_EQ(request->from(), actor());
      EXPECT_EQ(request->getIntegerData(L"process_id"), ::getpid());
      // Compared as complete sets, so a surplus entry fails as surely as a missing one, and the
      // order of the keys in the message does not matter. The mtessdly update, for example, must
      // not carry reboot.
      std::set<std::wstring> keys;
      for (const auto& key : request->getDataKeys()) keys.insert(key);
      std::set<std::wstring> expectedKeys{L"process_id"};
      for (const auto& [key, value] : c.data) {
        expectedKeys.insert(key);
        // The table keeps expected values as text, so a boolean entry is turned into true or false
        // before comparing. In these rows that concerns update, whose expected text is "true".
        if (request->getDataType(key) == Message::DATA_BOOL) {
          EXPECT_EQ(request->getBooleanData(key) ? L"true" : L"false", value) << StringUtl::toUtf8(key);
        } else {
          EXPECT_EQ(request->getStringData(key), value) << StringUtl::toUtf8(key);
        }
      }
      EXPECT_EQ(keys, expectedKeys);
      FakeService::answer(*request, acceptReply());  // accept answers are ignored
      FakeService::answer(*request, fails ? error(5002) : completeReply());
      ASSERT_TRUE(eventually([&] { return completed + errors > 0; }));
      std::this_thread::sleep_for(150ms);  // nothing more arrives
      // Exactly one of the two callbacks runs, and once. If the earlier Accept had counted as an
      // answer, the success case would show 2 here.
      EXPECT_EQ(completed.load(), fails ? 0 : 1);
      EXPECT_EQ(errors.load(), fails ? 1 : 0);
      if (fails) {
        EXPECT_EQ(code.load(), 5002);
      }
      std::string log = LogCapture::text();
      std::string line =
          std::string("]Trace::Out Send: ") + c.tag + (fails ? " @onError\n" : " @onCompleted\n");
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
  }
  // Empty callbacks are no-ops, also when the answers come.
  framework->reserveAutoRun({}, {});
  auto request = service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/reservation/");
  ASSERT_TRUE(request);
  FakeService::answer(*request, completeReply());
  framework->cancelAutoRun({}, {});
  request = service.nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/reservation/");
  ASSERT_TRUE(request);
  FakeService::answer(*request, error(5002));
  // Leaves time for both answers to be handled while the framework still exists; otherwise the
  // test could end before the empty callbacks are reached.
  std::this_thread::sleep_for(300ms);
}

// The comparison with the framework's own name is exact. The third name only puts FW in place of
// the first two letters, so for a name starting with fwplugin the difference is one of case, and
// it must be treated as another plugin's.
TEST_F(FrameworkTest, UpdateCarriesRebootOnlyForTheOwnName) {
  auto framework = makeForN({"-l", "start_from_k"});
  framework->onTerminate([] {});
  connect(*framework);
  for (const auto& [name, reboot] : std::vector<std::pair<std::wstring, bool>>{
           {pluginName, true}, {L"other", false}, {L"FW" + pluginName.substr(2), false}}) {
    framework->notifyUpdated(
        name, L"0.9", [] {}, [](const MessageError&) {});
    auto request = service.nextRequest(Message::METHOD_POST, L"/system/plugin/");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->getDataType(L"reboot"), reboot ? Message::DATA_BOOL : Message::DATA_NONE);
    if (reboot) {
      // For the own plugin the entry is present with the value false, so the receiver can tell it
      // from an update of another plugin, where the entry is absent.
      EXPECT_FALSE(request->getBooleanData(L"reboot"));
    }
  }
}

// Checks how final answers turn into the values handed to the callbacks: string entries of the
// message become a map, and the lines of the attached file become a list of users.
TEST_F(FrameworkTest, ListAnswers) {
  auto framework = makeForN({"-l", "start_from_k"});
  framework->onTerminate([] {});
  connect(*framework);

  // The promise carries the result from the callback to the test; get() below blocks until the
  // callback has delivered it.
  std::promise<std::map<std::wstring, std::wstring>> plugins;
  framework->enumPlugins([&](const auto& map) { plugins.set_value(map); }, [](const MessageError&) {});
  auto request = service.nextRequest(Message::METHOD_GET, L"/system/pluginlist/");
  ASSERT_TRUE(request);
  // The function passed last fills in the answer before it is sent, so the entries travel with the
  // Complete itself.
  FakeService::answer(*request, completeReply(), [](Message& m) {
    m.setStringData(L"mtessntf", L"1.0.0");
    m.setStringData(L"mtessdly", L"2.0");
    m.setIntegerData(L"count", 2);  // not a string: not in the map
  });
  auto map = plugins.get_future().get();
  // The whole map is compared, so no entry other than the two strings may slip in, such as the
  // integer count.
  EXPECT_EQ(map, (std::map<std::wstring, std::wstring>{{L"mtessntf", L"1.0.0"}, {L"mtessdly", L"2.0"}}));

  struct UserCase {
    const char* content;  // null: no active_users
    std::vector<std::wstring> users;
  };
  // Both LF and CRLF end a line, and an ending after the last line adds no entry. An empty line in
  // the middle is kept: "alice\n\nbob\n" gives three entries, the second of them empty. An answer
  // without the file gives an empty list, not an error.
  const UserCase cases[] = {
      {"alice\nbob", {L"alice", L"bob"}},
      {"alice\r\nbob\r\n", {L"alice", L"bob"}},
      {"alice\n\nbob\n", {L"alice", L"", L"bob"}},
      {"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    std::promise<std::vector<std::wstring>> users;
    framework->activePluginUsers(
        L"mtessntf", [&](const auto& list) { users.set_value(list); }, [](const MessageError&) {});
    auto req = service.nextRequest(Message::METHOD_GET, L"/system/plugin/activeuserlist/");
    ASSERT_TRUE(req);
    std::wstring file = tessaband::TempStorage::createTemporaryPath(L"mtesskrn");
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // content is therefore complete before the answer that refers to the file goes out.
    if (c.content) std::ofstream(StringUtl::toUtf8(file), std::ios::binary) << c.content;
    FakeService::answer(*req, completeReply(), [&](Message& m) {
      if (c.content) m.setDataStream(L"active_users", tessaband::DataStream(file));
    });
    EXPECT_EQ(users.get_future().get(), c.users) << (c.content ? c.content : "none");
    // The requester removes the data-stream file of a final answer.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(StringUtl::toUtf8(file)); }));
  }
}

// Builds messages without calling run(): creating a request needs neither a connection nor a
// terminate callback.
TEST_F(FrameworkTest, RequestMessagesOfTheProgram) {
  auto framework = make({"-l", "start_from_k"});
  auto request =
      framework->createRequestMessage(L"mtessntf", L"alice", Message::METHOD_PUT, L"notification/update");
  EXPECT_EQ(request.to(), MessageActor(L"mtessntf", L"alice"));
  EXPECT_EQ(request.from(), actor());
  EXPECT_EQ(request.method(), Message::METHOD_PUT);
  // The resource is brought to one form with a slash at both ends, so "notification/update" and
  // "/notification/update/" name the same resource.
  EXPECT_EQ(request.resource(), L"/notification/update/");
  EXPECT_EQ(request.getDataKeys(), std::vector<std::wstring>{L"process_id"});
  auto own = framework->createRequestMessageForOwnUser(L"mtessntf", Message::METHOD_GET, L"/x/");
  // For the own user the recipient's user stays empty and the user name travels as process_owner
  // instead.
  EXPECT_EQ(own.to(), MessageActor(L"mtessntf", L""));
  EXPECT_EQ(own.getStringData(L"process_owner"), L"root");
  EXPECT_NE(own.requestId(), request.requestId());
  EXPECT_EQ(framework->getPluginName(), pluginName);
  EXPECT_EQ(framework->getUserName(), L"root");
}

// Sends the two requests that would normally uninstall or stop the plugin, but with another plugin
// as sender. They must be dropped without an answer and without running a callback.
TEST_F(FrameworkTest, SystemRequestsFromAnotherSourceThanTheServiceAreDropped) {
  // Made before the framework: its end runs the stop callback, which still counts.
  std::atomic<int> stops{0}, uninstalls{0};
  auto framework = make({"-l", "start_from_k"});
  framework->onStop([&] { ++stops; }).onUninstall([&] { ++uninstalls; }).onTerminate([] {});
  connect(*framework);
  for (const wchar_t* resource : {L"/system/plugin/", L"/system/plugin/process/"}) {
    SCOPED_TRACE(StringUtl::toUtf8(resource));
    // Method and resource are the ones the service uses; just the sender differs, so a refusal can
    // only come from the check of the source.
    Message forged(actor(), MessageActor(L"tbintruder", L""), UuidUtl::createUuidString(),
                   Message::METHOD_DELETE, resource);
    ASSERT_TRUE(FakeService::sendTo(actor(), forged));
    // Not even an Accept may come back: the request is dropped before the point where the
    // framework normally acknowledges it.
    EXPECT_FALSE(
        service.nextAnswer(forged.requestId(), MessageResponse::TYPE_ACCEPT, std::chrono::milliseconds(700)));
  }
  EXPECT_EQ(uninstalls.load(), 0);
  // Checked while the framework is still alive, because its destruction at the end of the test
  // runs the stop callback and raises this counter.
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(framework->impl()->isCommunicationEstablished());
}

// Follows a connected framework through two uninstall requests, two stop requests and the deletion
// of both halves. An uninstall request does not end the framework, which is why the stop requests
// can still be served afterwards.
TEST_F(FrameworkTest, ServiceStopAndUninstallRunTheirCallbacksOnce) {
  // Made before the framework, whose end may run the callbacks.
  std::atomic<int> stops{0}, terminates{0}, uninstalls{0};
  auto framework = make({"-l", "start_from_k"});
  framework->onStop([&] { ++stops; }).onUninstall([&] { ++uninstalls; }).onTerminate([&] { ++terminates; });
  connect(*framework);
  // Fetched now because the facade's impl() returns null once the stop has detached it, and the
  // test needs the pointer afterwards to inspect and delete the implementation.
  PluginFrameworkImpl* impl = framework->impl();

  // Two uninstall requests: both answered, the callback once.
  std::vector<Message> requests;
  for (int i = 0; i < 2; ++i)
    requests.push_back(FakeService::makeRequest(actor(), Message::METHOD_DELETE, L"/system/plugin/"));
  // Both requests go out before any answer is read, so the second can arrive while the first is
  // still being handled.
  for (auto& r : requests) ASSERT_TRUE(FakeService::sendTo(actor(), r));
  // Answers are looked up by request id, so it does not matter which of the two requests finishes
  // first.
  for (auto& r : requests) {
    EXPECT_TRUE(service.nextAnswer(r.requestId(), MessageResponse::TYPE_ACCEPT));
    EXPECT_TRUE(service.nextAnswer(r.requestId(), MessageResponse::TYPE_COMPLETE));
  }
  EXPECT_EQ(uninstalls.load(), 1);

  // Two stop requests racing each other: stop and terminate run once, the facade is detached.
  requests.clear();
  for (int i = 0; i < 2; ++i)
    requests.push_back(FakeService::makeRequest(actor(), Message::METHOD_DELETE, L"/system/plugin/process/"));
  for (auto& r : requests) ASSERT_TRUE(FakeService::sendTo(actor(), r));
  for (auto& r : requests) {
    EXPECT_TRUE(service.nextAnswer(r.requestId(), MessageResponse::TYPE_ACCEPT));
    EXPECT_TRUE(service.nextAnswer(r.requestId(), MessageResponse::TYPE_COMPLETE));
  }
  // The terminate callback runs after the stop's Complete has gone out.
  EXPECT_TRUE(eventually([&] { return terminates.load() > 0 && framework->impl() == nullptr; }));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(terminates.load(), 1);
  EXPECT_EQ(framework->impl(), nullptr);
  // Read through the saved pointer: the implementation outlives the detaching and has marked the
  // connection as ended.
  EXPECT_FALSE(impl->isCommunicationEstablished());
  // Deleting the detached facade sends no stop notice and leaves the implementation alive.
  framework.reset();
  EXPECT_FALSE(service.nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/", 300ms));
  EXPECT_EQ(impl->pluginName(), pluginName);
  // Nobody owns the implementation after the detaching, so the test frees it. The stop callback
  // already ran for the service's request and must not run again here.
  delete impl;  // what the end of the process would do; no second stop callback
  EXPECT_EQ(stops.load(), 1);
  std::string log = LogCapture::text();
  EXPECT_NE(log.find("]Trace::In Receive: DELETE/TESSABAND_RESOURCE_PROCESS\n"), std::string::npos);
  EXPECT_NE(log.find("]Trace::Out Receive: DELETE/TESSABAND_RESOURCE_PLUGIN\n"), std::string::npos);
  EXPECT_NE(log.find("]m_communication_established=0\n"), std::string::npos);
}

// Covers the ways a request can end: a handler that answers, a handler that throws, a resource
// without a handler and a method without one. Handlers are registered before run(), and "echo"
// without slashes serves requests for "/echo/".
TEST_F(FrameworkTest, HandlersServeRequestsAndFailuresAreAnswered) {
  auto framework = make({"-l", "start_from_k"});
  framework->onTerminate([] {})
      .registerRequestHandler(Message::METHOD_GET, L"echo",
                              [](const Message& request, tessaband::plugin::ResponseSender& responder) {
                                // One answer message serves for both steps: it is sent as Accept
                                // first, then gets its data and is sent again as Complete.
                                Message answer = request.createResponse();
                                responder.sendAccept(answer);
                                answer.setStringData(L"echo", request.getStringData(L"text"));
                                responder.sendComplete(answer);
                              })
      .registerRequestHandler(Message::METHOD_GET, L"/fails/",
                              [](const Message& request, tessaband::plugin::ResponseSender&) {
                                request.getStringData(L"missing");  // throws data_error
                              });
  connect(*framework);
  // Every worker meets a failing handler more than once; the good request is still served.
  std::vector<Message> failing;
  for (int i = 0; i < 7; ++i) {
    failing.push_back(FakeService::makeRequest(actor(), Message::METHOD_GET, L"/fails/"));
    ASSERT_TRUE(FakeService::sendTo(actor(), failing.back()));
  }
  // The handler sends nothing itself. The framework turns the exception into an error answer, so a
  // requester is not left waiting.
  for (auto& r : failing) EXPECT_TRUE(service.nextAnswer(r.requestId(), MessageResponse::TYPE_ERROR));
  Message echo = FakeService::makeRequest(actor(), Message::METHOD_GET, L"/echo/");
  echo.setStringData(L"text", L"hello");
  ASSERT_TRUE(FakeService::sendTo(actor(), echo));
  auto answer = service.nextAnswer(echo.requestId(), MessageResponse::TYPE_COMPLETE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getStringData(L"echo"), L"hello");
  // Unknown resource and method.
  Message unknown = FakeService::makeRequest(actor(), Message::METHOD_GET, L"/nothing/");
  // The two refusals differ: no handler knows /nothing/, which gives 404, while /echo/ is known
  // but registered for GET only, so POST gives 405.
  Message wrongMethod = FakeService::makeRequest(actor(), Message::METHOD_POST, L"/echo/");
  FakeService::sendTo(actor(), unknown);
  FakeService::sendTo(actor(), wrongMethod);
  auto e404 = service.nextAnswer(unknown.requestId(), MessageResponse::TYPE_ERROR);
  auto e405 = service.nextAnswer(wrongMethod.requestId(), MessageResponse::TYPE_ERROR);
  ASSERT_TRUE(e404 && e405);
  // The cast is valid because the answer was selected by TYPE_ERROR; for another type the response
  // object would not be a MessageResponseError.
  EXPECT_EQ(std::static_pointer_cast<tessaband::plugin::MessageResponseError>(e404->getResponse())
                ->getError()
                .getCode(),
            404);
  EXPECT_EQ(std::static_pointer_cast<tessaband::plugin::MessageResponseError>(e405->getResponse())
                ->getError()
                .getCode(),
            405);
}

// A message that cannot be decoded must cost no more than a log entry: the same receiver has to go
// on and serve the next request.
TEST_F(FrameworkTest, AMessageThatDoesNotDecodeIsDroppedAndTheReceiveGoesOn) {
  auto framework = make({"-l", "start_from_k"});
  framework->onTerminate([] {}).registerRequestHandler(
      Message::METHOD_GET, L"/ping/",
      [](const Message& request, tessaband::plugin::ResponseSender& responder) {
        Message answer = request.createResponse();
        responder.sendComplete(answer);
      });
  connect(*framework);
  const std::string before = LogCapture::text();
  ASSERT_TRUE(FakeService::sendBytesTo(actor(), {0x93, 0x01}));  // not a message
  Message ping = FakeService::makeRequest(actor(), Message::METHOD_GET, L"/ping/");
  // Waits for new log output before the ping is sent, so the ping follows bytes the framework has
  // already reacted to.
  ASSERT_TRUE(eventually([&] { return LogCapture::text().size() > before.size(); }));
  ASSERT_TRUE(FakeService::sendTo(actor(), ping));
  // The handler sends Complete without a preceding Accept, so the test waits for Complete only.
  EXPECT_TRUE(service.nextAnswer(ping.requestId(), MessageResponse::TYPE_COMPLETE));
  std::string log = LogCapture::text().substr(before.size());
  EXPECT_NE(log.find("[Error]"), std::string::npos);
  EXPECT_NE(log.find("does not decode"), std::string::npos);
  EXPECT_EQ(log.find("receiver restarted"), std::string::npos);  // only the transport's failures restart it
}

// Destroying the framework inside one of its own handlers would hang if the destructor waited for
// the handling threads, because the caller is one of them. The rest of the destruction has to
// continue on another thread.
TEST_F(FrameworkTest, FacadeDestroyedOnItsOwnHandlingThreadDoesNotDeadlock) {
  std::unique_ptr<PluginFramework> framework = make({"-l", "start_from_k"});
  std::atomic<bool> handlerReturned{false};
  framework->onTerminate([] {}).registerRequestHandler(
      Message::METHOD_POST, L"/quit/",
      [&](const Message& request, tessaband::plugin::ResponseSender& responder) {
        Message answer = request.createResponse();
        // Sent before the reset, while the framework behind the responder still exists.
        responder.sendComplete(answer);
        framework.reset();  // on a request-handling thread of this very framework
        // Reached through the captures of the running handler after the framework is gone, so the
        // destruction must keep the handler object alive until it returns.
        handlerReturned = true;
      });
  connect(*framework);
  Message quit = FakeService::makeRequest(actor(), Message::METHOD_POST, L"/quit/");
  ASSERT_TRUE(FakeService::sendTo(actor(), quit));
  EXPECT_TRUE(service.nextAnswer(quit.requestId(), MessageResponse::TYPE_COMPLETE));
  // A destructor waiting for its own thread would never reach the flag, so the deadlock shows as a
  // failed check after 3 seconds.
  EXPECT_TRUE(eventually([&] { return handlerReturned.load(); }, 3s));
  // The destruction went on elsewhere: the stop notice of the connected framework arrives.
  EXPECT_TRUE(service.nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/"));
  // A static call, since no framework is left to ask. The zero wait makes it a plain query, and
  // eventually() supplies the repetition.
  EXPECT_TRUE(eventually([] { return PluginFrameworkImpl::waitForAllInFlightWork(0ms); }));
  std::this_thread::sleep_for(300ms);  // let the destroying thread finish before the test ends
}

// Checks that the callbacks of one request run one after another in the order of the answers, even
// when an earlier one is slow.
TEST_F(FrameworkTest, OwnRequestsWithCallbacks) {
  auto framework = make({"-l", "start_from_k"});
  framework->onTerminate([] {});
  connect(*framework);
  Message request =
      framework->createRequestMessageForOwnUser(L"mtessntf", Message::METHOD_POST, L"/notification/update/");
  std::vector<std::string> seen;
  // Guards the list, which the callbacks fill while the test thread polls its size.
  std::mutex m;
  auto record = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s);
  };
  auto sender = framework->createRequestSender(request);
  sender
      .onAccepted([&](const Message&) {
        // Holds up the first callback while Progress and Complete are already on their way. If
        // callbacks ran side by side, "progress50" would be recorded before "accept".
        std::this_thread::sleep_for(100ms);
        record("accept");
      })
      .onProgress([&](const Message&, std::uint8_t p) { record("progress" + std::to_string(p)); })
      .onCompleted([&](const Message&) { record("complete"); });
  // The callbacks are set before this call, because answers can arrive as soon as the request is
  // out.
  ASSERT_TRUE(sender.send());
  auto received = service.nextRequest(Message::METHOD_POST, L"/notification/update/");
  ASSERT_TRUE(received);
  FakeService::answer(*received, acceptReply());
  FakeService::answer(*received, MessageResponse::createProgress(50));
  FakeService::answer(*received, completeReply());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"accept", "progress50", "complete"}));
}

// Uses two frameworks: one with limited communication to see which registration counts, then a
// connected one to see a service stop pass through empty functions.
TEST_F(FrameworkTest, SecondRegistrationWinsAndEmptyCallbacksAreNoOps) {
  auto framework = make({"-l", "start_limited_communication"});
  std::vector<std::string> ran;
  framework->onStart([&](const po::variables_map&) { ran.push_back("first"); })
      .onStart([&](const po::variables_map&) { ran.push_back("second"); })
      .onStop({})
      .onTerminate({});  // an empty terminate function still counts as set
  EXPECT_TRUE(framework->run());
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  // Limited communication: nothing announced, and the destructor sends no stop notice.
  framework.reset();
  EXPECT_FALSE(service.nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/", 200ms));
  EXPECT_FALSE(service.nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/", 200ms));

  // The service's stop with empty stop and terminate functions: answered, detached, nothing thrown.
  auto connected = make({"-l", "start_from_k"});
  connected->onStop({}).onTerminate({});
  connect(*connected);
  // Saved before the stop, as afterwards the facade no longer gives access to the implementation.
  PluginFrameworkImpl* impl = connected->impl();
  Message stop = FakeService::makeRequest(actor(), Message::METHOD_DELETE, L"/system/plugin/process/");
  ASSERT_TRUE(FakeService::sendTo(actor(), stop));
  EXPECT_TRUE(service.nextAnswer(stop.requestId(), MessageResponse::TYPE_ACCEPT));
  EXPECT_TRUE(service.nextAnswer(stop.requestId(), MessageResponse::TYPE_COMPLETE));
  // The deletion below depends on this: a facade that is still attached would destroy the
  // implementation in reset(), and the delete would then free it a second time.
  EXPECT_TRUE(eventually([&] { return connected->impl() == nullptr; }));
  // Calling an empty std::function throws, and a failure in handling is answered with an error. No
  // error answer therefore means that the empty functions were skipped.
  EXPECT_FALSE(service.nextAnswer(stop.requestId(), MessageResponse::TYPE_ERROR, 200ms));
  connected.reset();
  delete impl;
}
