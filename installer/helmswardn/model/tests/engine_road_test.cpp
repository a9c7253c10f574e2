// The update check's request, the module initialiser and the setup launcher in one process: their
// argument checks, and the setup launch against a stand-in service that answers for mtessdly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/CommonDirectory.h"
#include "common/StringUtl.h"
#include "installer/helmswardn/model/DownloadUpdateInfoRequest.h"
#include "installer/helmswardn/model/ProxySetting.h"
#include "installer/helmswardn/model/SorvoInitializer.h"
#include "installer/helmswardn/model/TessabandInstaller.h"
#include "messaging/MessageResponse.h"
#include "pluginframework/PluginFramework.h"
#include "pluginframework/PluginFrameworkImpl.h"
#include "plugins/delayexec/client/tumbe_defs.h"
#include "testsupport/fake_service.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"

using namespace std::chrono_literals;
using namespace tessaband::helmswardn;
using tessaband::plugin::Message;
using tessaband::plugin::MessageError;
using tessaband::plugin::MessageResponse;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::completeReply;
using tessaband::test::errorReply;
using tessaband::test::FakeService;
using tessaband::test::LogCapture;
namespace tumbe = tessaband::tumbe;

namespace {

// Calls the update check's request, the module initialiser and the setup launcher directly,
// without starting the service or a driver. The first two tests use a framework without a
// connection and look at refused arguments and at failures that arise before anything is sent. The
// launch tests share a fixture that connects a framework to a fake service: they set its replies,
// call the launcher, then read back the recorded requests and the log written since a mark. The
// environment registered here is set up at static initialisation, before gtest runs the first
// test.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"engineroadtest");

// The domain of mtessdly's refusals.
constexpr wchar_t kRefusal[] = L"com.test.mtessdly";

// The lines that the setup launcher wrote since the mark.
std::string logSince(std::size_t mark) {
  // The captured log holds lines from other sources as well. Keeping those that name the
  // launcher's source file makes a check such as "no error_code" speak of the launcher alone.
  std::istringstream in(LogCapture::since(mark));
  std::string lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("TessabandInstaller.cpp") != std::string::npos) lines += line + "\n";
  return lines;
}

// The trace lines among `lines` whose function is `function`.
std::size_t traceLinesOf(const std::string& lines, const std::string& function) {
  std::istringstream in(lines);
  std::size_t count = 0;
  // A line counts only if it has both the function's name followed by " in " and the trace marker.
  // An error line from launch() would therefore not be counted as a trace line of launch().
  for (std::string line; std::getline(in, line);)
    if (line.find(function + " in ") != std::string::npos && line.find("]Trace::") != std::string::npos)
      ++count;
  return count;
}

TEST(EngineRoadTest, UpdateCheckRequestNeedsEveryPart) {
  tessaband::plugin::NullPluginFrameworkForN framework;
  auto temp = std::make_shared<tessaband::TempStorage>(L"engineroadtest");
  std::shared_ptr<SorvoInitializer> initializer = SorvoInitializer::create(&framework);
  auto setting = std::make_shared<ProxySetting>();
  ASSERT_TRUE(initializer);
  // Counts calls of the callback, to show below that creating a request does not already announce
  // a change.
  int changes = 0;
  const std::function<void()> callback = [&] { ++changes; };
  struct Row {
    const char* name;
    PluginFrameworkForN* framework;
    std::wstring softwareId;
    std::shared_ptr<tessaband::TempStorage> temp;
    std::shared_ptr<SorvoInitializer> initializer;
    std::shared_ptr<ProxySetting> setting;
    std::function<void()> callback;
  };
  // Each row leaves out exactly one part and keeps the others valid, so a refusal can only come
  // from that part. A new parameter of create() needs a row of its own here.
  const Row rows[] = {
      {"no framework", nullptr, L"tb.id", temp, initializer, setting, callback},
      {"empty software id", &framework, L"", temp, initializer, setting, callback},
      {"no temporary storage", &framework, L"tb.id", nullptr, initializer, setting, callback},
      {"no initialiser", &framework, L"tb.id", temp, nullptr, setting, callback},
      {"no proxy setting", &framework, L"tb.id", temp, initializer, nullptr, callback},
      {"no callback", &framework, L"tb.id", temp, initializer, setting, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(DownloadUpdateInfoRequest::create(row.framework, row.softwareId, row.temp, row.initializer,
                                                   row.setting, row.callback));
  }
  // The same parts, now complete, are accepted. Without this counterpart the rows above would also
  // pass if create() refused everything.
  auto request =
      DownloadUpdateInfoRequest::create(&framework, L"tb.id", temp, initializer, setting, callback);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->getInfo()->getStatus(), ASYNC_STATUS_NEW);
  // A new request already carries the failure code, so one that never ran cannot be taken for a
  // success.
  EXPECT_EQ(request->getInfo()->getResultCode(), result::code::check_update_fail());
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(SorvoInitializer::create(nullptr));
  EXPECT_FALSE(TessabandInstaller::create(nullptr));
}

// Without a proxy setting nothing is sent (the stand-alone framework would throw if it were).
TEST(EngineRoadTest, InitializerWithoutProxySettingFailsWithUnspecifiedError) {
  tessaband::plugin::NullPluginFrameworkForN framework;
  auto initializer = SorvoInitializer::create(&framework);
  ASSERT_TRUE(initializer);
  // Starts out as "no error", so the code 1000 found below must have been written by initialize().
  error::ErrorDetails out = error::ErrorDetails::noError();
  // The caller passes in the code to be returned on failure: download_installer_fail comes back
  // here, check_update_fail in the second call. The details of the error travel separately through
  // the last argument.
  EXPECT_EQ(initializer->initialize(nullptr, result::code::download_installer_fail(), out),
            result::code::download_installer_fail());
  EXPECT_EQ(out.code().text(), L"1000");
  EXPECT_EQ(out.message(), error::message::unspecified_error());
  // A failed attempt must not mark the module as initialised, or later checks would skip the
  // refresh they still need.
  EXPECT_TRUE(initializer->isInitializationNeeded());

  // A refresh that cannot be sent at all is a failure, and the refresh stays needed.
  EXPECT_EQ(initializer->initialize(std::make_shared<ProxySetting>(), result::code::check_update_fail(), out),
            result::code::check_update_fail());
  EXPECT_TRUE(initializer->isInitializationNeeded());
}

class SetupLaunchTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  SetupLaunchTest() : ConnectedFrameworkTest("tbsetuplaunch", 2000ms) {}
  void SetUp() override {
    // A fatal failure inside connect() only leaves connect() itself; the macro makes SetUp stop
    // too, instead of going on with a framework that is not connected.
    ASSERT_NO_FATAL_FAILURE(connect({}));
    installer = TessabandInstaller::create(framework.get());
    ASSERT_TRUE(installer);
  }
  void TearDown() override {
    // The installer was created with a plain pointer to the framework, so it is released before
    // the base class takes the connection down.
    installer.reset();
    ConnectedFrameworkTest::TearDown();
  }

  std::unique_ptr<TessabandInstaller> installer;
};

TEST_F(SetupLaunchTest, SilentLaunchRegistersTheOwnProcessAndExecutes) {
  // The replies have to be set before the launch: runSilently() returns the outcome of both
  // requests, so the test gets no chance to answer while the call is running.
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::registration, {acceptReply, completeReply});
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::execution, {acceptReply, completeReply});
  const std::size_t mark = LogCapture::mark();
  EXPECT_TRUE(installer->runSilently(L"/opt/tb/mtessman/setup"));
  auto registration = service->nextRequest(Message::METHOD_POST, tumbe::resource::registration);
  auto execution = service->nextRequest(Message::METHOD_POST, tumbe::resource::execution);
  ASSERT_TRUE(registration);
  ASSERT_TRUE(execution);
  EXPECT_EQ(registration->to().plugin(), L"mtessdly");
  EXPECT_EQ(registration->getStringData(tumbe::key::executable_file_path), L"/opt/tb/mtessman/setup");
  // The switches travel as one string separated by spaces; the setup program receives them as four
  // separate arguments.
  EXPECT_EQ(registration->getStringData(tumbe::key::arguments),
            L"/VERYSILENT /NORESTART /SUPPRESSMSGBOXES /SP-");
  // The process named is the caller's own, since the setup program may start only once that
  // process has ended.
  EXPECT_EQ(registration->getIntegerData(tumbe::key::processid), ::getpid());
  EXPECT_EQ(registration->getStringData(tumbe::key::request_id).size(), 36u);
  // The execution carries no path to rely on here; it refers to the registration by its id, so
  // both requests have to use the same one.
  EXPECT_EQ(execution->getStringData(tumbe::key::request_id),
            registration->getStringData(tumbe::key::request_id));
  const std::string logged = logSince(mark);
  EXPECT_NE(logged.find("Trace::In setup_exe_path=/opt/tb/mtessman/setup"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Trace::Out result=1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("error_code="), std::string::npos) << logged;
  // Both trace lines name the function the caller called.
  EXPECT_EQ(tessaband::test::countOf(logged, "TessabandInstaller::runSilently() in TessabandInstaller.cpp"),
            2u)
      << logged;
  EXPECT_EQ(traceLinesOf(logged, "launch()"), 0u) << logged;
}

TEST_F(SetupLaunchTest, RefusedExecutionNamesItsCode) {
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::registration, {acceptReply, completeReply});
  // Registration succeeds and only the execution is refused, with code 2. This shows that run()
  // reports the outcome of the second step and not just that of the first.
  service->autoAnswer(Message::METHOD_POST, tumbe::resource::execution,
                      {acceptReply, errorReply(kRefusal, 2)});
  const std::size_t mark = LogCapture::mark();
  EXPECT_FALSE(installer->run(L"/opt/tb/mtessman/setup"));
  auto registration = service->nextRequest(Message::METHOD_POST, tumbe::resource::registration);
  ASSERT_TRUE(registration);
  // The plain launch still sends the arguments entry, but as an empty string.
  EXPECT_EQ(registration->getStringData(tumbe::key::arguments), L"");
  const std::string logged = logSince(mark);
  // The 2 is the code given to errorReply above, so the log line has to take it from the refusal
  // itself.
  EXPECT_NE(logged.find("error_code=2 setup_exe_path=/opt/tb/mtessman/setup"), std::string::npos) << logged;
  // The result is logged as a number: 0 for the false returned here, 1 for the true of a
  // successful launch.
  EXPECT_NE(logged.find("Trace::Out result=0"), std::string::npos) << logged;
  EXPECT_NE(logged.find("TessabandInstaller::run() in TessabandInstaller.cpp, line "), std::string::npos)
      << logged;
  EXPECT_EQ(traceLinesOf(logged, "launch()"), 0u) << logged;
}

TEST_F(SetupLaunchTest, EmptyPathSendsNothingAndLogsOnlyTheEntry) {
  const std::size_t mark = LogCapture::mark();
  EXPECT_FALSE(installer->run(L""));
  EXPECT_FALSE(installer->runSilently(L""));
  // One wait covers both calls above. Since nothing should arrive, a passing test sits out the
  // whole time, which is why it is set to a short 300 ms.
  EXPECT_FALSE(service->nextRequest(Message::METHOD_POST, tumbe::resource::registration, 300ms));
  const std::string logged = logSince(mark);
  EXPECT_NE(logged.find("Trace::In setup_exe_path="), std::string::npos) << logged;
  // An empty path leaves the function right after the entry line, so neither an exit line nor an
  // error follows; callers learn of it only from the false they get back.
  EXPECT_EQ(logged.find("Trace::Out"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[Error]"), std::string::npos) << logged;
}

}  // namespace
