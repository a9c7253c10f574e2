// The command factory: which command each option set, resource path and resume flag give, and the
// model builds on a machine root of the test's own, with the real parts and a framework connected
// to the service stand-in, whose stop notice tells that a failed build destroyed the framework.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/commands/CommandFactory.h"
#include "installer/helmswardn/commands/InstallCommand.h"
#include "installer/helmswardn/commands/StopCommand.h"
#include "installer/helmswardn/commands/UninstallCommand.h"
#include "installer/helmswardn/commands/UpdateCommands.h"
#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/ServiceManager.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/sorvo/shared/download_module_defs.h"
#include "programhelpers/Destination.h"
#include "testsupport/framework_fixture.h"
#include "testsupport/log_capture.h"
#include "wording/LangDBManager.h"

namespace {

namespace hw = tessaband::helmswardn;
using hw::CommandFactory;
using hw::CommandIF;
using tessaband::plugin::PluginFrameworkForN;
using tessaband::test::acceptReply;
using tessaband::test::EngineDoubles;
using tessaband::test::errorReply;
using tessaband::test::FakeFramework;
using tessaband::test::LogCapture;
using tessaband::test::Message;

// Registered during static initialization, before any test runs. The pointer is kept because the
// nameless-framework test writes its plugin.json under this environment's machine root.
const auto* const g_environment = tessaband::test::addFrameworkEnvironment(L"commandfactorytest");

// Uses the framework's own parser, so the factory sees the same kind of option map as in a real
// run.
boost::program_options::variables_map switches(const std::vector<std::string>& words) {
  return PluginFrameworkForN::parseProgramOptions(words);
}

// Names the dynamic type for comparison with the table. The order of the casts does not matter,
// since each of these classes derives directly from CommandIF. "none" means a null command and
// "other" a type not listed, so the two cannot be confused in a failure message.
std::string kindOf(const CommandIF* command) {
  if (!command) return "none";
  if (dynamic_cast<const hw::InstallCommand*>(command)) return "InstallCommand";
  if (dynamic_cast<const hw::UninstallCommand*>(command)) return "UninstallCommand";
  if (dynamic_cast<const hw::StopCommand*>(command)) return "StopCommand";
  if (dynamic_cast<const hw::UpdateCommand*>(command)) return "UpdateCommand";
  if (dynamic_cast<const hw::NotifyDoneAutoUpdateCommand*>(command)) return "NotifyDoneAutoUpdateCommand";
  if (dynamic_cast<const hw::CheckUpdateCommand*>(command)) return "CheckUpdateCommand";
  if (dynamic_cast<const hw::ResumeAutoUpdateCommand*>(command)) return "ResumeAutoUpdateCommand";
  if (dynamic_cast<const hw::HandleAutoUpdateCheckCommand*>(command)) return "HandleAutoUpdateCheckCommand";
  if (dynamic_cast<const hw::UpdatableDriverCheckCommand*>(command)) return "UpdatableDriverCheckCommand";
  return "other";
}

class CommandSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = doubles.createModel(new FakeFramework());
    ASSERT_TRUE(model);
  }
  // Declared before the model, so it is destroyed after it: the fixture's share of the model is
  // released while the doubles still exist.
  EngineDoubles doubles;
  std::shared_ptr<hw::ModelAPI> model;
};

// Walks a table of option sets. It fixes the precedence when several switches meet: install before
// update, uninstall before stop, stop before autoupdated. The resume flag wins over an install
// switch.
TEST_F(CommandSelectionTest, OptionsResourceAndResumeChooseTheCommand) {
  const std::wstring silent = CommandFactory::kSilentUpdateCheckResource;
  const std::wstring dummy = CommandFactory::kDummyResource;
  struct Case {
    std::vector<std::string> words;
    std::wstring resource;
    bool resume;
    std::string command;
    std::string line;  // the one "[Error]" line, or none
  };
  // With "-l start_from_k" the install switch is passed over and the resource path decides: the
  // dummy gives no command and no line, the silent check gives CheckUpdateCommand. Switches that
  // only qualify a command, such as --cdinstall alone, are reported as unknown options even when
  // the resource path would have given a command.
  const Case cases[] = {
      {{"--install", "--update"}, dummy, false, "InstallCommand", ""},
      {{"--uninstall", "--stop"}, dummy, false, "UninstallCommand", ""},
      {{"--autoupdated", "--stop"}, dummy, false, "StopCommand", ""},
      {{"--update", "--cdinstall"}, dummy, false, "UpdateCommand", ""},
      {{"--autoupdated"}, dummy, false, "NotifyDoneAutoUpdateCommand", ""},
      {{"-l", "resume", "--install"}, dummy, true, "ResumeAutoUpdateCommand", ""},
      {{"-l", "start_from_k", "--install"}, dummy, false, "none", ""},
      {{"-l", "start_from_k"}, silent, false, "CheckUpdateCommand", ""},
      {{}, dummy, false, "none", ""},
      {{}, silent, false, "CheckUpdateCommand", ""},
      {{"--cdinstall"}, dummy, false, "none", "unknown options."},
      {{"--logtransmission", "--installedbydriverinstaller"}, silent, false, "none", "unknown options."},
      {{}, L"/newer_tessaband/update_check", false, "none", "unknown resource path"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += w + " ";
    SCOPED_TRACE(words + tessaband::test::narrow(c.resource) + (c.resume ? " resume" : ""));
    // Taken anew for each case, so the counts below see only what this one createCommand call
    // logged.
    const std::size_t mark = LogCapture::mark();
    const auto command = CommandFactory::createCommand(model, switches(c.words), c.resource, c.resume);
    EXPECT_EQ(kindOf(command.get()), c.command);
    const std::string log = LogCapture::since(mark);
    // Both known lines are counted in each case, so a wrong line fails as well as a missing one.
    // An empty c.line matches neither, which requires both counts to be 0.
    for (const std::string line : {"unknown options.", "unknown resource path"})
      EXPECT_EQ(tessaband::test::countOf(log, line), line == c.line ? 1u : 0u) << line;
  }
}

// Calls each creation function twice, without and with a model.
TEST_F(CommandSelectionTest, EveryCreationFunctionAnswersNullWithoutModel) {
  const std::shared_ptr<hw::ModelAPI> none;
  const auto options = switches({"--install"});
  // Generic lambdas give functions with different parameters one common signature, so that a
  // single loop can run them. A new creation function needs one more entry here.
  const std::vector<std::function<std::unique_ptr<CommandIF>(const std::shared_ptr<hw::ModelAPI>&)>>
      creations = {
          [&](const auto& m) { return CommandFactory::createCommand(m, options, L"", false); },
          [&](const auto& m) { return CommandFactory::createCommand(m, options, L"", true); },
          [&](const auto& m) { return CommandFactory::createCommandByOptions(m, options); },
          [&](const auto& m) {
            return CommandFactory::createCommandByResoucePath(m, CommandFactory::kSilentUpdateCheckResource);
          },
          [&](const auto& m) { return CommandFactory::createInstallCommand(m, options); },
          [](const auto& m) { return CommandFactory::createUninstallCommand(m); },
          [](const auto& m) { return CommandFactory::createStopCommand(m); },
          [&](const auto& m) { return CommandFactory::createUpdateCommand(m, options); },
          [](const auto& m) { return CommandFactory::createNotifyDoneAutoUpdateCommand(m); },
          [](const auto& m) { return CommandFactory::createCheckUpdateCommand(m); },
          [](const auto& m) { return CommandFactory::createResumeAutoUpdateCommand(m); },
          [](const auto& m) { return CommandFactory::createHandleAutoUpdateCheckCommand(m, {}); },
          [](const auto& m) { return CommandFactory::createUpdatableDriverCheckCommand(m); },
      };
  for (std::size_t i = 0; i < creations.size(); ++i) {
    EXPECT_EQ(creations[i](none), nullptr) << "creation " << i;
    // The counter-check: the same arguments with a model do give a command, so the null above
    // comes from the missing model and not from the options or the path.
    EXPECT_NE(creations[i](model), nullptr) << "creation " << i;
  }
}

// A framework without a plug-in name.
class NamelessFramework : public PluginFrameworkForN {
 public:
  using PluginFrameworkForN::PluginFrameworkForN;
  // Returns a reference, so the empty string has to be a member that lives as long as the
  // framework.
  const std::wstring& getPluginName() const override { return m_name; }

 private:
  std::wstring m_name;
};

class ModelBuildTest : public tessaband::test::ConnectedFrameworkTest<PluginFrameworkForN> {
 protected:
  ModelBuildTest() : ConnectedFrameworkTest("tbmodelbuild", std::chrono::milliseconds(5000)) {}
  void SetUp() override {
    // A fatal assertion inside connect only leaves connect itself; the macro makes SetUp stop as
    // well instead of going on without a connection.
    ASSERT_NO_FATAL_FAILURE(connect({}));
    serviceManager = CommandFactory::createServiceManager(L"the service");
    ASSERT_TRUE(serviceManager);
    destination = DESTINATION::Destination::create(L"/nonexistent/plugin.json");
    wording = std::make_shared<LangDBManager>(0);
  }
  // The framework's stop notice reached the stand-in: it was destroyed.
  bool frameworkDestroyed() {
    // Waits up to five seconds for the DELETE request. A framework that some part still holds
    // sends none, so the wait runs out and the answer is false.
    return service
        ->nextRequest(Message::METHOD_DELETE, L"/system/plugin/process/launched/", std::chrono::seconds(5))
        .has_value();
  }

  std::shared_ptr<hw::ServiceManager> serviceManager;
  std::shared_ptr<DESTINATION::Destination> destination;
  std::shared_ptr<LangDBManager> wording;
};

// Leaves out or spoils one part per case and expects a null model each time. The build owns the
// framework through the unique_ptr, so a failure must also end it; otherwise the service would go
// on seeing a launched plug-in.
TEST_F(ModelBuildTest, FailedBuildsAnswerNoModelAndDestroyTheFramework) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<hw::ModelAPI>(std::unique_ptr<PluginFrameworkForN>)> build;
  };
  // The lambdas reach the fixture's members through the captured this when they run, so each uses
  // the objects made by the SetUp of its own round and not those present when the table was built.
  const Case cases[] = {
      {"no service manager",
       [&](auto fw) {
         return CommandFactory::createModelAPIForUninstall(std::move(fw), nullptr, destination, wording);
       }},
      {"no destination",
       [&](auto fw) {
         return CommandFactory::createModelAPIForUninstall(std::move(fw), serviceManager, nullptr, wording);
       }},
      {"no wording manager",
       [&](auto fw) {
         return CommandFactory::createModelAPI(std::move(fw), serviceManager, destination, nullptr,
                                               switches({"--uninstall"}));
       }},
      {"an install run without a package",
       [&](auto fw) {
         // Everything is passed here, a wording manager included; it is the --install switch that
         // makes the build need a package.
         return CommandFactory::createModelAPI(std::move(fw), serviceManager, destination, wording,
                                               switches({"--install"}));
       }},
      {"model objects without a program manager",
       [&](auto fw) {
         // The null is the program manager; the remaining arguments are all given, so it alone can
         // be the cause of the failure.
         return CommandFactory::createModelObjects(std::move(fw), nullptr, serviceManager, destination,
                                                   wording, hw::Repository::create(L"mtessman"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each build consumes the framework, so every round needs a fresh connection. Calling TearDown
    // first also discards what GoogleTest's own SetUp made before the first round, and its final
    // TearDown then matches the last SetUp here.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(SetUp());
    EXPECT_EQ(c.build(std::move(framework)), nullptr);
    EXPECT_TRUE(frameworkDestroyed());
  }
  // A null framework must give null too. No stop notice is expected, since there is nothing to
  // destroy.
  EXPECT_EQ(CommandFactory::createModelAPIForUninstall(nullptr, serviceManager, destination, wording),
            nullptr);
}

// Builds its own framework beside the fixture's, because the connected one has a name.
TEST_F(ModelBuildTest, FrameworkWithoutPluginNameGivesNoModel) {
  tessaband::plugin::internal::Settings settings;
  settings.answerWait = std::chrono::milliseconds(5000);
  // The plugin.json carries a real, unique name, with which the framework can start; only
  // getPluginName answers empty, so the build is what has to refuse it.
  settings.pluginJsonPath =
      StringUtl::fromUtf8(tessaband::test::writePluginJson(g_environment->machine->path(),
                                                           tessaband::test::uniquePluginName("tbnameless"))
                              .string());
  auto nameless =
      std::make_unique<NamelessFramework>(std::make_unique<tessaband::plugin::internal::PluginFrameworkImpl>(
          PluginFrameworkForN::parseProgramOptions(std::vector<std::string>{}), settings));
  nameless->onTerminate([] {});
  ASSERT_TRUE(nameless->run());
  ASSERT_TRUE(service->nextRequest(Message::METHOD_POST, L"/system/plugin/process/launched/"));
  EXPECT_EQ(
      CommandFactory::createModelAPIForUninstall(std::move(nameless), serviceManager, destination, wording),
      nullptr);
  // The fixture's own framework is not touched in this test, so the stop notice has to come from
  // the nameless one that was moved into the build.
  EXPECT_TRUE(frameworkDestroyed());
}

// The uninstall build needs no package and holds the empty program manager; its request channel
// runs: an update check ends (with the module's error) instead of waiting for good.
TEST_F(ModelBuildTest, UninstallBuildHoldsTheEmptyProgramManagerAndRunsItsRequests) {
  // Set up before the model is built, so the replies are in place when the update check posts its
  // request: an acceptance, then the module's error.
  service->autoAnswer(Message::METHOD_POST, std::wstring(tessaband::sorvo::resource::refresh) + L"/",
                      {acceptReply, errorReply(L"http_client", 500)});
  auto model =
      CommandFactory::createModelAPIForUninstall(std::move(framework), serviceManager, destination, wording);
  ASSERT_TRUE(model);
  // The cast proves the type of the program manager, not merely that one is present.
  EXPECT_NE(dynamic_cast<hw::NullProgramManager*>(model->m_program_manager.get()), nullptr);
  EXPECT_NE(model->heldPluginFramework(), nullptr);

  // Shared by the test and the thread through a shared_ptr, so whichever finishes last releases
  // it; on the test's stack it would be gone if the wait below ran out first.
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  // Detached, because joining a check that never ends would hang the test instead of failing it.
  // The model and the state are captured by value, which keeps both alive for the thread after the
  // test has returned.
  std::thread([model, ended] {
    hw::SoftInfoResult pair;
    hw::error::ErrorDetails details = hw::error::ErrorDetails::noError();
    // Neither the pair nor the record is examined; only the return of this call matters.
    model->downloadUpdateInfo(pair, details);
    // The flag changes under the mutex, so the change cannot fall between the waiter's test of it
    // and its sleep and be missed.
    std::lock_guard<std::mutex> lock(ended->mutex);
    ended->done = true;
    ended->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(ended->mutex);
  // The predicate also covers a check that ended before the wait began, and wake-ups without a
  // cause. After 30 seconds without done the expectation fails.
  EXPECT_TRUE(ended->changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended->done; }))
      << "the update check never ended: the request channel does not run";
}

}  // namespace
