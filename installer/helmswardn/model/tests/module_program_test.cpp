// Modules and programs: the life-cycle steps with their requests to the service, log lines and
// registry effects, the waits that end after the limit, and late answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "installer/helmswardn/model/Module.h"
#include "installer/helmswardn/model/Program.h"
#include "installer/helmswardn/model/tests/model_fixture.h"

namespace {

using namespace tessaband::helmswardn;
using tessaband::test::FailingRepository;
using tessaband::test::FakeFramework;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Answer = FakeFramework::Answer;

// Tests parse this text through theDate() and then compare the stored registry value with it as a
// whole string. The date must therefore survive parsing and writing byte for byte: keys in
// alphabetical order, no spaces, six decimals.
const char kDateJson[] =
    R"({"wDay":14.000000,"wDayOfWeek":1.000000,"wHour":16.000000,"wMilliseconds":250.000000,)"
    R"("wMinute":48.000000,"wMonth":12.000000,"wSecond":5.000000,"wYear":2026.000000})";
// The exact line a module logs when FakeFramework gives an Error answer. It is compared whole, so
// a change to the wording or to the order of domain and code shows up here.
const char kErrorLine[] = "refused by test domain:jp.test.service error_code:5003";

// Each call parses a new object. The result must not be null, because install and update return
// false on a null date before they do anything else.
std::shared_ptr<UpdateDate> theDate() { return UpdateDate::fromJsonText(StringUtl::fromUtf8(kDateJson)); }

// The factories below hand modules the fixture's repository and a plain pointer to its framework,
// so the fixture must outlive the modules. googletest builds a new fixture for each test, so
// calls, users and handlers start fresh.
class ModuleTest : public tessaband::test::ModelTest {
 protected:
  // An empty installed version stands for a module that is not installed yet, which is what makes
  // Program::update install it instead of updating it. The result is null when creation is
  // refused, and most tests dereference it without a check.
  std::shared_ptr<Module> plugin(const std::string& name, const std::string& installed = "",
                                 const std::string& version = "1.0.0.0", const std::string& dir = "") {
    return PluginModule::create(StringUtl::fromUtf8(name), StringUtl::fromUtf8(installed),
                                StringUtl::fromUtf8(version), L"", L"", L"", StringUtl::fromUtf8(dir),
                                repository, &framework);
  }
  std::shared_ptr<Module> manager(const std::string& name, const std::string& installed = "",
                                  const std::string& version = "1.0.0.0") {
    return ManagerModule::create(StringUtl::fromUtf8(name), StringUtl::fromUtf8(installed),
                                 StringUtl::fromUtf8(version), L"", L"", L"", repository, &framework);
  }
  // Gives uninstall two values to remove. The date is just "x" since only its presence matters. A
  // failing ASSERT here leaves this helper but not the test that called it.
  void seedModuleValues(const std::string& name) {
    ASSERT_TRUE(repository->writeModuleEntry(StringUtl::fromUtf8(name), kUpdateDateValue, L"x"));
    ASSERT_TRUE(
        repository->writeModuleEntry(StringUtl::fromUtf8(name), kVersionBeforeUpdateValue, L"0.9.0.0"));
  }
};

TEST_F(ModuleTest, CreationRefusesWhatEachKindNeeds) {
  EXPECT_TRUE(plugin("modA", "", ""));  // a plug-in module may have no version
  EXPECT_FALSE(plugin(""));
  EXPECT_FALSE(PluginModule::create(L"modA", L"", L"1", L"", L"", L"", L"", nullptr, &framework));
  EXPECT_FALSE(PluginModule::create(L"modA", L"", L"1", L"", L"", L"", L"", repository, nullptr));
  EXPECT_TRUE(manager("mtessman"));
  // The version rule differs by kind: an empty version is refused for a manager module, while the
  // plug-in module above is accepted with one.
  EXPECT_FALSE(manager("mtessman", "", ""));
  EXPECT_FALSE(manager(""));
  EXPECT_FALSE(ManagerModule::create(L"m", L"", L"1", L"", L"", L"", nullptr, &framework));
  EXPECT_FALSE(ManagerModule::create(L"m", L"", L"1", L"", L"", L"", repository, nullptr));
  auto m = plugin("modA");
  m->setNewVersion(L"2.0.0.0");
  EXPECT_EQ(m->getNewVersion(), L"2.0.0.0");
}

TEST_F(ModuleTest, PluginInstallSendsTheCanonicalFolderAndRecordsTheDate) {
  // The path takes a detour through mtessman/.. so that the raw and the canonical text differ:
  // ".../opt/mtessman/../modA/" must reach the service as ".../opt/modA/". The folder has to
  // exist, since std::filesystem::canonical throws on a missing path.
  const auto folder = machine->path() / "opt" / "mtessman" / ".." / "modA";
  std::filesystem::create_directories(folder);
  auto module = plugin("modA", "", "1.0.0.0", folder.string() + "/");
  EXPECT_TRUE(module->install(theDate()));
  // A Complete answer is not enough for a plug-in install. It asks for the plug-in table
  // afterwards and records the date only when the module is listed there.
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyInstalled", "enumPlugins"}));
  EXPECT_EQ(StringUtl::toUtf8(framework.calls()[0].argument),
            std::filesystem::canonical(folder).string() + "/");
  EXPECT_EQ(moduleValue("modA", kUpdateDateValue), kDateJson);
  EXPECT_THAT(logsStartingWith({"Trace::"}), ElementsAre("Trace::In module=modA", "Trace::Out"));
}

TEST_F(ModuleTest, PluginInstallFailsOnAnErrorAnswerOrAFailedWrite) {
  answerFor("notifyInstalled", "", Answer::Error);
  EXPECT_FALSE(plugin("modA")->install(theDate()));
  EXPECT_EQ(moduleValue("modA", kUpdateDateValue), "");
  // The error line falls between entry and exit. A plug-in's install and uninstall end with a bare
  // "Trace::Out", whereas update and the manager module add "result=".
  EXPECT_THAT(logsStartingWith({"Trace::", "refused"}),
              ElementsAre("Trace::In module=modA", kErrorLine, "Trace::Out"));

  framework.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
  // Here the service accepts the install and only the write of the date fails, so the result is
  // false although the service already knows the module.
  auto failing = std::make_shared<FailingRepository>(std::set<std::string>{"writeModuleEntry:update_date"});
  auto module = PluginModule::create(L"modB", L"", L"1.0.0.0", L"", L"", L"", L"/x/", failing, &framework);
  EXPECT_FALSE(module->install(theDate()));

  // Completed, but the service's table does not hold the module (a folder it refused).
  FakeFramework refusing;
  refusing.registersInstalls = false;
  // Moves the start of the inspected log, so the lines of modA and modB above cannot satisfy the
  // check for modC.
  mark = tessaband::test::LogCapture::mark();
  auto refused = PluginModule::create(L"modC", L"", L"1.0.0.0", L"", L"", L"", L"/x/", repository, &refusing);
  EXPECT_FALSE(refused->install(theDate()));
  EXPECT_EQ(moduleValue("modC", kUpdateDateValue), "");
  EXPECT_THAT(logs(), ::testing::Contains("notifyInstalled is not registered. module=modC"));
}

TEST_F(ModuleTest, NullDateEndsInstallAndUpdateAfterTheEntryLine) {
  // Both modules have an older installed version, so update would have work to do. A false result
  // with no request therefore comes from the null date and not from the version comparison.
  const std::vector<std::shared_ptr<Module>> modules = {plugin("modA", "1.0.0.0", "1.1.0.0"),
                                                        manager("mtessman", "1.0.0.0", "1.1.0.0")};
  for (const auto& m : modules) {
    mark = tessaband::test::LogCapture::mark();
    EXPECT_FALSE(m->install(nullptr));
    EXPECT_FALSE(m->update(nullptr));
    const std::string in = "Trace::In module=" + StringUtl::toUtf8(m->getName());
    // One entry line for install and one for update, with no exit line: the null check returns
    // before "Trace::Out" is logged.
    EXPECT_THAT(logsStartingWith({"Trace::"}), ElementsAre(in, in));
  }
  EXPECT_THAT(framework.calls(), IsEmpty());
}

TEST_F(ModuleTest, PluginUninstallRemovesTheValuesBeforeTellingTheService) {
  for (Answer answer : {Answer::Complete, Answer::Error}) {
    // Seeded again in each round, because the uninstall of the previous round has removed both
    // values.
    seedModuleValues("modA");
    framework.answerFor = [&](const FakeFramework::Call& c) {
      // The values are gone when the service hears of the uninstall.
      EXPECT_EQ(moduleValue("modA", kUpdateDateValue), "");
      EXPECT_EQ(moduleValue("modA", kVersionBeforeUpdateValue), "");
      return c.request == "notifyUninstalled" ? answer : Answer::Complete;
    };
    // The result follows the service's answer, but the removal is not rolled back: after an Error
    // answer uninstall is false and the values are gone all the same.
    EXPECT_EQ(plugin("modA")->uninstall(), answer == Answer::Complete);
    EXPECT_EQ(moduleValue("modA", kUpdateDateValue), "");
  }
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyUninstalled", "notifyUninstalled"}));
}

TEST_F(ModuleTest, StopAsksForTheUsersAndStopsEachInOrder) {
  struct Case {
    std::vector<std::wstring> users;
    std::vector<Answer> answers;  // per user
    bool expected;
  };
  // The result is true only if each user's process was stopped; an empty list counts as success.
  // In the row with alice refused and bob accepted the result is false, yet bob is still asked, so
  // a failure does not cut the loop short.
  const Case cases[] = {
      {{}, {}, true},
      {{L"alice"}, {Answer::Complete}, true},
      {{L"alice"}, {Answer::Error}, false},
      {{L"alice", L"bob"}, {Answer::Error, Answer::Complete}, false},
      {{L"alice", L"bob"}, {Answer::Complete, Answer::Error}, false},
  };
  for (const auto& c : cases) {
    FakeFramework fake;
    fake.users[L"modA"] = c.users;
    // stopProcess carries the user name as its argument, which lets the handler choose the answer
    // by user. Other requests, such as the user list, complete.
    fake.answerFor = [&c](const FakeFramework::Call& call) {
      for (std::size_t i = 0; i < c.users.size(); ++i) {
        if (call.request == "stopProcess" && call.argument == c.users[i]) return c.answers[i];
      }
      return Answer::Complete;
    };
    auto module = PluginModule::create(L"modA", L"", L"1", L"", L"", L"", L"", repository, &fake);
    EXPECT_EQ(module->stop(), c.expected) << c.users.size();
    std::vector<std::string> expected = {"activePluginUsers"};
    for (std::size_t i = 0; i < c.users.size(); ++i) expected.push_back("stopProcess");
    EXPECT_EQ(fake.requests(), expected);
    // Call 0 is the request for the user list, so user i belongs to call i + 1.
    for (std::size_t i = 0; i < c.users.size(); ++i) EXPECT_EQ(fake.calls()[i + 1].argument, c.users[i]);
  }
  // An error answer to the user list: nobody to stop.
  answerFor("activePluginUsers", "", Answer::Error);
  framework.users[L"modA"] = {L"alice"};
  EXPECT_TRUE(plugin("modA")->stop());
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"activePluginUsers"}));
}

TEST_F(ModuleTest, UpdateTellsTheServiceOnlyFromAnOlderVersion) {
  struct Case {
    const char* installed;
    const char* version;
    Answer answer;
    bool expected;
    bool sent;
    bool written;
  };
  const Case cases[] = {
      {"1.0.0.0", "1.0.0.0", Answer::Complete, true, false, false},
      {"1.2.0.0", "1.1.0.0", Answer::Complete, true, false, false},
      {"1.0", "1.0.0", Answer::Complete, false, false, false},
      {"", "1.0.0.0", Answer::Complete, false, false, false},
      {"1.0.0.0", "1.1.0.0", Answer::Complete, true, true, true},
      {"1.0.0.0", "1.1.0.0", Answer::Error, false, true, false},
  };
  for (const auto& c : cases) {
    FakeFramework fake;
    fake.answerFor = [&c](const FakeFramework::Call&) { return c.answer; };
    // Each row needs a machine of its own. The fifth row writes both values, and the sixth expects
    // them to be absent after an Error answer. It is created before the repository, as in SetUp.
    tessaband::test::MachineRoot own;
    auto repo = std::shared_ptr<Repository>(Repository::create(L"mtessman"));
    // Unlike install, stop and uninstall, update sends notifyUpdated for the manager module too,
    // so both kinds must pass the same rows.
    for (bool managerKind : {false, true}) {
      std::shared_ptr<Module> m;
      if (managerKind) {
        m = ManagerModule::create(L"mtessman", StringUtl::fromUtf8(c.installed),
                                  StringUtl::fromUtf8(c.version), L"", L"", L"", repo, &fake);
      } else {
        m = PluginModule::create(L"modA", StringUtl::fromUtf8(c.installed), StringUtl::fromUtf8(c.version),
                                 L"", L"", L"", L"", repo, &fake);
      }
      // Both kinds share one fake, so the plug-in's call is still in the list when the manager's
      // turn comes. Only the difference counts.
      const std::size_t before = fake.calls().size();
      mark = tessaband::test::LogCapture::mark();
      EXPECT_EQ(m->update(theDate()), c.expected) << c.installed << " " << c.version;
      EXPECT_EQ(fake.calls().size() - before, c.sent ? 1u : 0u) << c.installed << " " << c.version;
      if (c.sent) {
        EXPECT_EQ(fake.calls().back().request, "notifyUpdated");
        // The service is told the version being replaced, not the new one. The same text is then
        // stored as the version before update.
        EXPECT_EQ(StringUtl::toUtf8(fake.calls().back().argument), c.installed);
      }
      const std::string name = StringUtl::toUtf8(m->getName());
      EXPECT_EQ(StringUtl::toUtf8(repo->readModuleEntry(m->getName(), kVersionBeforeUpdateValue)),
                c.written ? c.installed : "");
      EXPECT_EQ(StringUtl::toUtf8(repo->readModuleEntry(m->getName(), kUpdateDateValue)),
                c.written ? kDateJson : "");
      EXPECT_THAT(logsStartingWith({"Trace::"}),
                  ElementsAre("Trace::In module=" + name,
                              std::string("Trace::Out result=") + (c.expected ? "1" : "0")));
    }
  }
}

TEST_F(ModuleTest, UpdateWritesTheVersionBeforeUpdateFirstThenTheDate) {
  const struct {
    const wchar_t* failing;
    bool versionWritten;
    bool dateWritten;
  } cases[] = {
      {kUpdateDateValue, true, false},
      {kVersionBeforeUpdateValue, false, false},
  };
  for (const auto& c : cases) {
    FakeFramework fake;
    fake.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
    tessaband::test::MachineRoot own;
    auto repo = std::make_shared<FailingRepository>(
        std::set<std::string>{"writeModuleEntry:" + StringUtl::toUtf8(c.failing)});
    for (bool managerKind : {false, true}) {
      // The casts give both branches of the conditional operator the same type.
      std::shared_ptr<Module> m =
          managerKind ? std::shared_ptr<Module>(ManagerModule::create(L"mtessman", L"1.0.0.0", L"1.1.0.0",
                                                                      L"", L"", L"", repo, &fake))
                      : std::shared_ptr<Module>(PluginModule::create(L"modA", L"1.0.0.0", L"1.1.0.0", L"",
                                                                     L"", L"", L"", repo, &fake));
      EXPECT_FALSE(m->update(theDate()));
      EXPECT_EQ(repo->readModuleEntry(m->getName(), kVersionBeforeUpdateValue).empty(), !c.versionWritten)
          << StringUtl::toUtf8(c.failing);
      EXPECT_EQ(repo->readModuleEntry(m->getName(), kUpdateDateValue).empty(), !c.dateWritten)
          << StringUtl::toUtf8(c.failing);
    }
  }
}

TEST_F(ModuleTest, ManagerModuleOnlyWritesAndRemovesItsValues) {
  auto m = manager("mtessman");
  EXPECT_TRUE(m->install(theDate()));
  EXPECT_EQ(moduleValue("mtessman", kUpdateDateValue), kDateJson);
  // Install stored only the date, so the second value is set by hand to let uninstall show that it
  // removes both.
  ASSERT_TRUE(repository->writeModuleEntry(L"mtessman", kVersionBeforeUpdateValue, L"0.9.0.0"));
  EXPECT_TRUE(m->stop());
  EXPECT_TRUE(m->uninstall());
  EXPECT_EQ(moduleValue("mtessman", kUpdateDateValue), "");
  EXPECT_EQ(moduleValue("mtessman", kVersionBeforeUpdateValue), "");
  EXPECT_THAT(framework.calls(), IsEmpty());
  // Three calls succeed but only two pairs of lines appear: install and uninstall are traced,
  // while the manager's stop logs nothing.
  EXPECT_THAT(logsStartingWith({"Trace::"}), ElementsAre("Trace::In module=mtessman", "Trace::Out result=1",
                                                         "Trace::In module=mtessman", "Trace::Out result=1"));

  auto failing = std::make_shared<FailingRepository>(std::set<std::string>{"writeModuleEntry:update_date"});
  EXPECT_FALSE(
      ManagerModule::create(L"mtessman", L"", L"1", L"", L"", L"", failing, &framework)->install(theDate()));
}

// A silent service: every wait ends after the limit with its time-out line, and the answers that
// come later find no waiter (the sanitizer tree checks that they touch nothing freed).
TEST_F(ModuleTest, SilentServiceTimesOutAndLateAnswersAreHarmless) {
  // Five waits run out in each pass of the loop below, so a limit of 50 ms keeps a pass at about a
  // quarter of a second.
  framework.setSystemAnswerLimit(std::chrono::milliseconds(50));
  for (FakeFramework::On on : {FakeFramework::On::Caller, FakeFramework::On::OwnThread}) {
    framework.on = on;
    framework.users[L"modA"] = {L"alice"};
    // The user list must still be answered here. Otherwise stop would find nobody to stop and
    // return true, and stopProcess would never get to time out.
    framework.answerFor = [](const FakeFramework::Call& c) {
      return c.request == "activePluginUsers" ? Answer::Complete : Answer::Silent;
    };
    mark = tessaband::test::LogCapture::mark();
    EXPECT_FALSE(plugin("modA")->install(theDate()));
    EXPECT_FALSE(plugin("modA")->uninstall());
    EXPECT_FALSE(plugin("modA", "1.0.0.0", "1.1.0.0")->update(theDate()));
    EXPECT_FALSE(plugin("modA")->stop());
    // Now the user list is silent as well, and a time-out there yields an empty list.
    framework.answerFor = [](const FakeFramework::Call&) { return Answer::Silent; };
    EXPECT_THAT(std::dynamic_pointer_cast<PluginModule>(plugin("modA"))->getActiveUserList(), IsEmpty());
    EXPECT_THAT(
        logsStartingWith({"notify", "stopProcess", "activePluginUsers"}),
        ElementsAre("notifyInstalled is timeout. module=modA", "notifyUninstalled is timeout. module=modA",
                    "notifyUpdated is timeout. module=modA", "stopProcess is timeout. module=modA",
                    "activePluginUsers is timeout. module=modA"));
    EXPECT_EQ(moduleValue("modA", kUpdateDateValue), "");
    // Delivers the held answers after the test has dropped its pointers to the modules that asked.
    // A late answer to notifyInstalled must not record the date, which the next check confirms.
    framework.releaseHeld();
    EXPECT_EQ(moduleValue("modA", kUpdateDateValue), "");
  }
}

// The stand-alone framework answers on the caller's thread, inside the call. Its empty plug-in
// table makes an install false: nothing was installed.
TEST_F(ModuleTest, StandAloneFrameworkAnswersAtOnce) {
  tessaband::plugin::NullPluginFrameworkForN null;
  seedModuleValues("modA");
  auto module =
      PluginModule::create(L"modA", L"1.0.0.0", L"1.1.0.0", L"", L"", L"", L"/x/", repository, &null);
  EXPECT_TRUE(module->uninstall());
  EXPECT_TRUE(module->stop());
  EXPECT_FALSE(module->install(theDate()));
  EXPECT_TRUE(module->update(theDate()));
  EXPECT_EQ(moduleValue("modA", kVersionBeforeUpdateValue), "1.0.0.0");
}

// ---- programs ----

class ProgramTest : public ModuleTest {
 protected:
  // The repository given here serves the program alone; modules keep the one they were created
  // with. A test can thus make only the program's writes fail while the modules' writes succeed.
  std::shared_ptr<Program> program(const std::string& installed, const std::string& version,
                                   std::vector<std::shared_ptr<Module>> modules,
                                   std::shared_ptr<Repository> repo = nullptr) {
    return Program::create(L"progP", StringUtl::fromUtf8(installed), StringUtl::fromUtf8(version), L"", L"",
                           L"", repo ? repo : repository, std::move(modules));
  }
};

TEST_F(ProgramTest, CreationNeedsANameARepositoryAndModules) {
  EXPECT_TRUE(program("", "1.0.0.0", {plugin("modA")}));
  // Only an empty list is refused. A null entry passes creation and is dealt with later: install
  // skips it, while stop fails on it.
  EXPECT_TRUE(program("", "1.0.0.0", {nullptr}));
  EXPECT_FALSE(program("", "1.0.0.0", {}));
  EXPECT_FALSE(Program::create(L"", L"", L"1", L"", L"", L"", repository, {plugin("modA")}));
  EXPECT_FALSE(Program::create(L"p", L"", L"1", L"", L"", L"", nullptr, {plugin("modA")}));
}

TEST_F(ProgramTest, InstallRunsEveryModuleThenRecordsTheDate) {
  auto p = program("", "1.0.0.0", {plugin("modA"), nullptr, manager("mtessman")});
  EXPECT_TRUE(p->install(theDate()));
  // Both requests come from modA. The manager module works on the registry alone, and the null
  // entry is passed over without a log line.
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyInstalled", "enumPlugins"}));
  EXPECT_EQ(programValue("progP", kUpdateDateValue), kDateJson);
  EXPECT_EQ(moduleValue("mtessman", kUpdateDateValue), kDateJson);
  EXPECT_THAT(logsStartingWith({"Trace::"}),
              ElementsAre("Trace::In program=progP", "Trace::In module=modA", "Trace::Out",
                          "Trace::In module=mtessman", "Trace::Out result=1", "Trace::Out result=1"));
}

TEST_F(ProgramTest, TheFirstFailingModuleEndsInstallWithoutTheProgramsDate) {
  answerFor("notifyInstalled", "modA", Answer::Error);
  auto p = program("", "1.0.0.0", {plugin("modA"), plugin("modB")});
  EXPECT_FALSE(p->install(theDate()));
  // The missing enumPlugins shows that modA ended at the Error answer, and the missing second
  // notifyInstalled that modB was never started.
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyInstalled"}));
  EXPECT_EQ(programValue("progP", kUpdateDateValue), "");

  // Modules installed but the program's date cannot be written.
  auto failing = std::make_shared<FailingRepository>(std::set<std::string>{"writeProgramEntry:update_date"});
  framework.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
  // modB writes through the fixture's repository and succeeds, so the false result comes from the
  // program's own date.
  EXPECT_FALSE(program("", "1.0.0.0", {plugin("modB")}, failing)->install(theDate()));
}

TEST_F(ProgramTest, InstallOfAnInstalledProgramRunsUpdate) {
  auto p = program("1.0.0.0", "1.0.0.0", {plugin("modA", "1.0.0.0", "1.0.0.0")});
  EXPECT_TRUE(p->install(theDate()));
  EXPECT_THAT(framework.calls(), IsEmpty());
  // Install logs its entry and then calls update, which logs its own, hence the nested pairs. With
  // equal versions update returns true without running the modules.
  EXPECT_THAT(logsStartingWith({"Trace::"}), ElementsAre("Trace::In program=progP", "Trace::In program=progP",
                                                         "Trace::Out result=1", "Trace::Out result=1"));
  mark = tessaband::test::LogCapture::mark();
  EXPECT_FALSE(p->install(nullptr));
  EXPECT_FALSE(p->update(nullptr));
  // One line per call: install rejects the null date before it hands over to update.
  EXPECT_THAT(logsStartingWith({"Trace::"}),
              ElementsAre("Trace::In program=progP", "Trace::In program=progP"));
}

TEST_F(ProgramTest, UpdateFromAnOlderVersionInstallsNewModulesAndUpdatesTheOthers) {
  struct Case {
    const char* installed;
    const char* version;
    bool expected;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"1.0.0.0", "1.0.0.0", true, {}},
      {"1.1.0.0", "1.0.0.0", true, {}},
      {"1.0.0", "1.0.0.1", false, {}},
      {"1.0.0.0", "1.1.0.0", true, {"notifyInstalled", "enumPlugins", "notifyUpdated"}},
  };
  for (const auto& c : cases) {
    FakeFramework fake;
    tessaband::test::MachineRoot own;
    std::shared_ptr<Repository> repo = Repository::create(L"mtessman");
    std::shared_ptr<Module> fresh =
        PluginModule::create(L"modNew", L"", L"1.0.0.0", L"", L"", L"", L"/x/", repo, &fake);
    std::shared_ptr<Module> old =
        PluginModule::create(L"modOld", L"1.0.0.0", L"1.1.0.0", L"", L"", L"", L"/x/", repo, &fake);
    auto p = Program::create(L"progP", StringUtl::fromUtf8(c.installed), StringUtl::fromUtf8(c.version), L"",
                             L"", L"", repo, {fresh, old});
    EXPECT_EQ(p->update(theDate()), c.expected) << c.installed;
    EXPECT_EQ(fake.requests(), c.requests) << c.installed;
    // Rows without requests must also leave the program's values unwritten, so one flag derived
    // from the requests covers both.
    const bool written = !c.requests.empty();
    EXPECT_EQ(StringUtl::toUtf8(repo->readProgramEntry(L"progP", kVersionBeforeUpdateValue)),
              written ? c.installed : "");
    EXPECT_EQ(StringUtl::toUtf8(repo->readProgramEntry(L"progP", kUpdateDateValue)),
              written ? kDateJson : "");
  }
}

TEST_F(ProgramTest, UpdateWritesItsValuesOnlyAfterEveryModuleAndStopsAtTheFirstFailure) {
  answerFor("notifyUpdated", "modA", Answer::Error);
  auto p = program("1.0.0.0", "1.1.0.0",
                   {plugin("modA", "1.0.0.0", "1.1.0.0"), plugin("modB", "1.0.0.0", "1.1.0.0")});
  EXPECT_FALSE(p->update(theDate()));
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyUpdated"}));
  EXPECT_EQ(programValue("progP", kVersionBeforeUpdateValue), "");

  // The second write fails: the first stays written.
  framework.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
  auto failing = std::make_shared<FailingRepository>(std::set<std::string>{"writeProgramEntry:update_date"});
  EXPECT_FALSE(
      program("1.0.0.0", "1.1.0.0", {plugin("modB", "1.0.0.0", "1.1.0.0")}, failing)->update(theDate()));
  // The value was written through the failing repository but can be read through the fixture's,
  // since both are opened for "mtessman" on the same machine.
  EXPECT_EQ(programValue("progP", kVersionBeforeUpdateValue), "1.0.0.0");
}

TEST_F(ProgramTest, UninstallRemovesTheProgramsValuesFirst) {
  ASSERT_TRUE(repository->writeProgramEntry(L"progP", kUpdateDateValue, L"x"));
  ASSERT_TRUE(repository->writeProgramEntry(L"progP", kVersionBeforeUpdateValue, L"0.9.0.0"));
  answerFor("notifyUninstalled", "modA", Answer::Error);
  // The program's values go first, then modA's refusal ends the run. They stay removed although
  // uninstall returns false, and modB is not asked.
  EXPECT_FALSE(program("1.0.0.0", "1.0.0.0", {plugin("modA"), plugin("modB")})->uninstall());
  EXPECT_EQ(programValue("progP", kUpdateDateValue), "");
  EXPECT_EQ(programValue("progP", kVersionBeforeUpdateValue), "");
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"notifyUninstalled"}));

  // A value that cannot be deleted: no module is touched.
  for (const char* which : {"deleteProgramEntry:version_before_update", "deleteProgramEntry:update_date"}) {
    FakeFramework fake;
    auto failing = std::make_shared<FailingRepository>(std::set<std::string>{which});
    std::shared_ptr<Module> m = PluginModule::create(L"modA", L"", L"1", L"", L"", L"", L"", failing, &fake);
    EXPECT_FALSE(Program::create(L"progP", L"1", L"1", L"", L"", L"", failing, {m})->uninstall()) << which;
    EXPECT_THAT(fake.calls(), IsEmpty()) << which;
  }
  framework.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
  mark = tessaband::test::LogCapture::mark();
  // The program's values were already removed by the first uninstall, so this also shows that
  // deleting absent values counts as success.
  EXPECT_TRUE(program("1.0.0.0", "1.0.0.0", {plugin("modA"), plugin("modB")})->uninstall());
  EXPECT_THAT(logsStartingWith({"Trace::"}),
              ElementsAre("Trace::In program=progP", "Trace::In module=modA", "Trace::Out",
                          "Trace::In module=modB", "Trace::Out", "Trace::Out result=1"));
}

TEST_F(ProgramTest, StopIsTheOutcomeOfTheModulesInOrder) {
  framework.users[L"modA"] = {L"alice"};
  framework.users[L"modB"] = {L"bob"};
  EXPECT_TRUE(program("1", "1", {plugin("modA"), plugin("modB")})->stop());
  // Wraps the current handler, so only alice's stopProcess changes and the other requests are
  // answered as before.
  answerFor("stopProcess", "alice", Answer::Error);
  const auto before = framework.calls().size();
  EXPECT_FALSE(program("1", "1", {plugin("modA"), plugin("modB")})->stop());
  // The two calls are modA's user list and alice's stopProcess. A module goes on to its next user
  // after a failure, but a program ends at its first failing module.
  EXPECT_EQ(framework.calls().size() - before, 2u);  // modB is not asked
  EXPECT_FALSE(program("1", "1", {nullptr})->stop());
}

}  // namespace
