// The program list factory: option types, the install, update and registry builds over small
// package trees, invalid packages and the mismatch that empties the list, shared modules, the
// manager attribute, and a service that does not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "installer/helmswardn/model/ProgramManagerFactory.h"
#include "installer/helmswardn/model/tests/model_fixture.h"

namespace {

using namespace tessaband::helmswardn;
using tessaband::test::FakeFramework;
using tessaband::test::moduleEntry;
using tessaband::test::PackageTree;
using tessaband::test::programEntry;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using Answer = FakeFramework::Answer;
using json = nlohmann::json;

// Runs ProgramManagerFactory against package folders on disk, a repository and a fake plug-in
// service, and inspects the manager that comes back. A test lays out packages with stage or fills
// the registry with seedRegistry, then calls build, whose path depends on the run's options and on
// what the registry holds. These steps share the fixture's tree, repository and framework, so a
// test that replaces or fills them must do so before build. Log checks depend on mark being set
// just before the call, so that lines of an earlier run do not count.
const char kMismatch[] =
    "Mismatch between module information in HelmswardN and 'plugin.json's in module packages.";
// Monday, December 14, 2026, with its fields written as floating-point numbers. The registry test
// expects it back as 12/14/26.
const char kDateJson[] =
    R"({"wDay":14.000000,"wDayOfWeek":1.000000,"wHour":16.000000,"wMilliseconds":250.000000,)"
    R"("wMinute":48.000000,"wMonth":12.000000,"wSecond":5.000000,"wYear":2026.000000})";

// Goes through the framework's own parser, so the factory gets a real variables_map rather than
// one filled by hand.
boost::program_options::variables_map options(const std::vector<std::string>& args) {
  return tessaband::plugin::PluginFrameworkForN::parseProgramOptions(args);
}

// Narrow text can be compared with plain literals and streamed into failure messages.
std::string utf8(const std::wstring& text) { return StringUtl::toUtf8(text); }

class FactoryTest : public tessaband::test::ModelTest {
 protected:
  // The base class goes first because the tree is placed below machine's path. LC_ALL is pinned so
  // that locale-dependent text does not vary with the environment; dates in the C locale read
  // month/day/two-digit year, as in the 12/14/26 expected below.
  void SetUp() override {
    ModelTest::SetUp();
    tree = std::make_unique<PackageTree>(machine->path());
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }

  // progA: modA and the main program; progB: modB.
  json standardList(const std::string& version = "1.1.0.0") const {
    // Tests index into this order: modules()[0] of progA is modA and modules()[1] is the manager
    // module, marked by the third argument true. One version goes to the programs and modules
    // alike.
    return json::array({programEntry("progA", version,
                                     {moduleEntry("modA", version), moduleEntry("mtessman", version, true)}),
                        programEntry("progB", version, {moduleEntry("modB", version)})});
  }
  void stage(const json& list, const std::string& version = "1.1.0.0") const {
    // The main plugin.json carries the product version and the program list. An install build
    // copies both into the registry, so the list staged here is the one expected back from there.
    tree->writeMain({{"plugin_name", "mtessman"},
                     {"version", version},
                     {"executable_name", "mtessman"},
                     {"program_list", list}});
    // The first argument is the folder and the second the name inside its plugin.json; they have
    // to agree for a package to count. The version here is separate from the versions in list, so
    // a caller that changes one may have to change the other.
    tree->addPackage("modA", "modA", version);
    tree->addPackage("modB", "modB", version);
    // The main program's folder is its own module package.
    PackageTree::write(tree->top() / "mtessman" / "mtessman", "#!/bin/true\n");
  }
  // Uses the tree and repository as they are at the time of the call, so loops can swap both for
  // each case. The result is null when the factory refuses to build.
  std::unique_ptr<ProgramManager> build(const std::vector<std::string>& args) {
    return ProgramManagerFactory::create(&framework, tree->packageRoot(), repository, options(args));
  }
  // The registry as an earlier install left it.
  void seedRegistry(const std::string& version, const json& list) {
    // ASSERT needs a void function and leaves only this helper when it fails; the calling test is
    // marked failed but carries on.
    ASSERT_TRUE(repository->writeTessabandVersion(StringUtl::fromUtf8(version)));
    ASSERT_TRUE(repository->writeProgramList(StringUtl::fromUtf8(list.dump())));
  }
  // A null program becomes "<null>", so an unexpected one shows up in the comparison instead of
  // crashing the test.
  static std::vector<std::string> names(const ProgramManager& m) {
    std::vector<std::string> out;
    for (const auto& p : m.programs()) out.push_back(p ? utf8(p->getName()) : "<null>");
    return out;
  }

  // Held by pointer so that a case can replace it with a fresh tree.
  std::unique_ptr<PackageTree> tree;
};

TEST_F(FactoryTest, OptionTypeTakesTheFirstPresentOption) {
  struct Case {
    std::vector<std::string> args;
    OptionType type;
  };
  // The pairs fix the precedence: install wins over update, and update over uninstall. "--stop"
  // and an empty command line both fall through to OTHER.
  const Case cases[] = {
      {{"--install"}, OPTION_TYPE_INSTALL},
      {{"--install", "--update"}, OPTION_TYPE_INSTALL},
      {{"--update", "--uninstall"}, OPTION_TYPE_UPDATE},
      {{"--uninstall"}, OPTION_TYPE_UNINSTALL},
      {{"--stop"}, OPTION_TYPE_OTHER},
      {{}, OPTION_TYPE_OTHER},
  };
  for (const auto& c : cases) {
    mark = tessaband::test::LogCapture::mark();
    EXPECT_EQ(ProgramManagerFactory::toOptionType(options(c.args)), c.type);
    // The log shows the enum's number, not its name. Taking a new mark in each round keeps an
    // equal line from an earlier case from satisfying this.
    EXPECT_THAT(logs(), Contains("option_type=" + std::to_string(c.type)));
  }
}

TEST_F(FactoryTest, RefusesAnEmptyPackageRootOrNoRepository) {
  // Complete packages are staged, so a null result can come only from the argument that is missing
  // in each call.
  stage(standardList());
  EXPECT_FALSE(ProgramManagerFactory::create(&framework, L"", repository, options({"--install"})));
  EXPECT_FALSE(
      ProgramManagerFactory::create(&framework, tree->packageRoot(), nullptr, options({"--install"})));
  EXPECT_FALSE(
      ProgramManagerFactory::create(nullptr, tree->packageRoot(), repository, options({"--install"})));
}

TEST_F(FactoryTest, InstallBuildStartsAFreshKeyAndReadsThePackages) {
  stage(standardList());
  // A leftover from an earlier install; it has to vanish, which shows that the key is cleared
  // before the new values are written.
  ASSERT_TRUE(repository->writeAutoUpdateSetting(L"on"));
  auto m = build({"--install"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version(), L"1.1.0.0");
  EXPECT_FALSE(m->isUpdateRequired());
  EXPECT_EQ(repository->readAutoUpdateSetting(), L"");  // the old key is gone
  EXPECT_EQ(utf8(repository->readTessabandVersion()), "1.1.0.0");
  // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(json::parse(utf8(repository->readProgramList())), standardList());
  ASSERT_EQ(names(*m), (std::vector<std::string>{"progA", "progB"}));
  const auto& progA = m->programs()[0];
  // An install build has no earlier state to report: installed versions stay empty, while
  // getVersion comes from the packages.
  EXPECT_EQ(progA->getInstalledVersion(), L"");
  EXPECT_EQ(progA->getVersion(), L"1.1.0.0");
  ASSERT_EQ(progA->modules().size(), 2u);
  auto modA = std::dynamic_pointer_cast<PluginModule>(progA->modules()[0]);
  ASSERT_TRUE(modA);
  // The module folder is found relative to the package root, one level up, and the path keeps its
  // "../" unresolved.
  EXPECT_EQ(modA->getInstallDirectory(), tree->packageRoot() + L"../modA/");
  EXPECT_EQ(modA->getInstalledVersion(), L"");
  EXPECT_TRUE(std::dynamic_pointer_cast<ManagerModule>(progA->modules()[1]));
  // An install build must not depend on the plug-in service, so no request for the registered
  // plug-ins is made.
  EXPECT_THAT(framework.requests(), Not(Contains("enumPlugins")));
}

TEST_F(FactoryTest, InvalidPackagesAreSkippedAndTheMismatchEmptiesTheList) {
  // Each spoil function damages just modB, after a complete layout has been staged. progA needs
  // nothing from modB, yet it disappears too: one unmatched module empties the whole list.
  struct Case {
    const char* what;
    std::function<void(const PackageTree&)> spoil;
  };
  // The first row is the control that must keep both programs. The version rows show that four
  // numeric parts are required: 1.2.3 is one short and 1.2.3.a has a letter in the last place.
  const Case cases[] = {
      {"valid", [](const PackageTree&) {}},
      {"no plugin.json",
       [](const PackageTree& t) { std::filesystem::remove(t.top() / "modB" / "plugin.json"); }},
      {"bad JSON", [](const PackageTree& t) { t.addPackageJson("modB", "{\"plugin_name\":"); }},
      {"empty name", [](const PackageTree& t) { t.addPackage("modB", "", "1.1.0.0"); }},
      {"other name", [](const PackageTree& t) { t.addPackage("modB", "modX", "1.1.0.0"); }},
      {"no executable name",
       [](const PackageTree& t) {
         t.addPackageJson("modB", R"({"plugin_name":"modB","version":"1.1.0.0"})");
       }},
      {"missing executable",
       [](const PackageTree& t) { std::filesystem::remove(t.top() / "modB" / "prog"); }},
      {"empty version", [](const PackageTree& t) { t.addPackage("modB", "modB", ""); }},
      {"three parts", [](const PackageTree& t) { t.addPackage("modB", "modB", "1.2.3"); }},
      {"a letter", [](const PackageTree& t) { t.addPackage("modB", "modB", "1.2.3.a"); }},
  };
  for (const auto& c : cases) {
    // Every case gets its own root, and the repository and tree are made after it, so neither
    // files nor registry values carry over from the case before.
    tessaband::test::MachineRoot own;
    repository = Repository::create(L"mtessman");
    tree = std::make_unique<PackageTree>(own.path());
    stage(standardList());
    c.spoil(*tree);
    mark = tessaband::test::LogCapture::mark();
    auto m = build({"--install"});
    // A mismatch does not make the build fail: a manager is still returned, but without programs.
    ASSERT_TRUE(m) << c.what;
    const bool valid = std::string(c.what) == "valid";
    EXPECT_EQ(m->programs().size(), valid ? 2u : 0u) << c.what;
    // Exactly one message is expected for a spoiled case, and none for the valid one.
    EXPECT_EQ(tessaband::test::countOf(tessaband::test::LogCapture::since(mark), kMismatch), valid ? 0u : 1u)
        << c.what;
  }
  // Called directly with no modules to choose from, the lookup throws for the module it cannot
  // find. Through create, a mismatch ends in an empty list instead.
  EXPECT_THROW(ProgramManagerFactory::getModuleList({}, programEntry("p", "1", {moduleEntry("m", "1")})),
               std::runtime_error);
}

TEST_F(FactoryTest, OnePathGivesOneSharedModule) {
  const json list = json::array({programEntry("progA", "1.1.0.0", {moduleEntry("modA", "1.1.0.0")}),
                                 programEntry("progB", "1.1.0.0", {moduleEntry("modA", "1.1.0.0")})});
  stage(list);
  auto m = build({"--install"});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->programs().size(), 2u);
  // Comparing shared_ptr values compares addresses, so this proves a single object and not two
  // equal ones.
  EXPECT_EQ(m->programs()[0]->modules()[0], m->programs()[1]->modules()[0]);
  // The folder list itself keeps duplicates, one entry per reference; the sharing happens later,
  // when modules are made from the paths.
  EXPECT_EQ(ProgramManagerFactory::getModulePackageFolders(L"/r/", list),
            (std::vector<std::wstring>{L"/r/../modA/", L"/r/../modA/"}));
}

TEST_F(FactoryTest, TheLastEntryOfANameDecidesWhetherItIsTheManager) {
  // Across programs a later entry of the same name overrides an earlier one, but inside a program
  // the walk stops at a manager entry.
  struct Case {
    const char* what;
    json list;
    bool manager;
  };
  // In the third case the plain "m" behind the manager entry is not reached, so the answer stays
  // true; had the walk gone on, it would be false as in the first case. The last case shows that
  // the attribute is matched by exact case: "Manager" does not count.
  const Case cases[] = {
      {"manager then plain",
       json::array({programEntry("p", "1", {moduleEntry("m", "1", true)}),
                    programEntry("q", "1", {moduleEntry("m", "1")})}),
       false},
      {"plain then manager",
       json::array({programEntry("p", "1", {moduleEntry("m", "1")}),
                    programEntry("q", "1", {moduleEntry("m", "1", true)})}),
       true},
      {"manager ends its program's walk",
       json::array({programEntry("p", "1", {moduleEntry("m", "1", true), moduleEntry("m", "1")})}), true},
      {"not listed", json::array({programEntry("p", "1", {moduleEntry("x", "1", true)})}), false},
      {"other attribute",
       json::array({programEntry("p", "1", {json({{"name", "m"}, {"attribute", "Manager"}})})}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProgramManagerFactory::isManagerModule(L"m", c.list), c.manager) << c.what;

  // Built from packages: a plug-in module.
  stage(json::array({programEntry("progA", "1.1.0.0", {moduleEntry("mtessman", "1.1.0.0", true)}),
                     programEntry("progB", "1.1.0.0", {moduleEntry("mtessman", "1.1.0.0")})}));
  auto m = build({"--install"});
  ASSERT_TRUE(m);
  // progA marks mtessman as manager, but progB's later plain entry decides for the shared module,
  // so even progA holds a plug-in module.
  EXPECT_TRUE(std::dynamic_pointer_cast<PluginModule>(m->programs()[0]->modules()[0]));
}

TEST_F(FactoryTest, UpdateBuildRunsOnlyFromAnOlderRegistryVersion) {
  struct Case {
    std::wstring registered;
    bool required;
  };
  // The packages are at 1.1.0.0. A lower registered version asks for an update, with or without a
  // trailing NUL; an equal or higher one does not, and neither does an empty or three-part one.
  const Case cases[] = {
      {L"1.0.0.0", true},  {std::wstring(L"1.0.0.0") + L'\0', true},
      {L"1.1.0.0", false}, {L"1.2.0.0", false},
      {L"", false},        {L"1.0.0", false},
  };
  for (const auto& c : cases) {
    tessaband::test::MachineRoot own;
    repository = Repository::create(L"mtessman");
    tree = std::make_unique<PackageTree>(own.path());
    stage(standardList("1.1.0.0"));
    ASSERT_TRUE(repository->writeTessabandVersion(c.registered));
    // An empty stored list is easy to tell from the packages' two programs, so both the manager
    // and the registry show whether the package list was taken over.
    ASSERT_TRUE(repository->writeProgramList(L"[]"));
    auto m = build({"--update"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->isUpdateRequired(), c.required) << utf8(c.registered);
    EXPECT_EQ(m->programs().size(), c.required ? 2u : 0u);
    // The build itself moves the registry forward: the new version and list are stored by the time
    // create returns, before any update work has been asked for.
    EXPECT_EQ(repository->readTessabandVersion(), c.required ? L"1.1.0.0" : c.registered);
    EXPECT_EQ(utf8(repository->readProgramList()), c.required ? standardList().dump() : "[]");
  }
}

TEST_F(FactoryTest, UpdateBuildTakesInstalledVersionsFromTheOldListAndTheService) {
  // progA appears twice with different versions, and progN is missing from the old list, to show
  // how old entries are looked up by program name.
  stage(json::array(
      {programEntry("progA", "1.1.0.0", {moduleEntry("modA", "1.1.0.0"), moduleEntry("modB", "1.1.0.0")}),
       programEntry("progA", "1.2.0.0", {moduleEntry("modB", "1.1.0.0")}),
       programEntry("progN", "1.1.0.0", {moduleEntry("mtessman", "1.1.0.0", true)})}));
  seedRegistry("1.0.0.0",
               json::array({programEntry("progA", "1.0.0.0",
                                         {moduleEntry("modA", "1.0.0.0"), moduleEntry("modB", "1.0.0.0")}),
                            programEntry("progA", "0.5.0.0", {}),
                            programEntry("other", "1.0.0.0", {moduleEntry("mtessman", "1.0.0.0", true)})}));
  framework.plugins = {{L"modA", L"1.0.0.0"}, {L"mtessman", L"1.0.0.0"}};  // modB is not registered
  auto m = build({"--update"});
  ASSERT_TRUE(m);
  ASSERT_EQ(names(*m), (std::vector<std::string>{"progA", "progA", "progN"}));
  EXPECT_EQ(m->programs()[0]->getInstalledVersion(), L"1.0.0.0");
  EXPECT_EQ(m->programs()[1]->getInstalledVersion(), L"1.0.0.0");  // the first entry of the name
  EXPECT_EQ(m->programs()[1]->getVersion(), L"1.2.0.0");
  EXPECT_EQ(m->programs()[2]->getInstalledVersion(), L"");
  EXPECT_EQ(m->programs()[0]->modules()[0]->getInstalledVersion(), L"1.0.0.0");
  EXPECT_EQ(m->programs()[0]->modules()[1]->getInstalledVersion(), L"");
  EXPECT_EQ(m->programs()[2]->modules()[0]->getInstalledVersion(), L"1.0.0.0");
  // One request serves the whole build, however many modules need a version.
  EXPECT_EQ(framework.requests(), (std::vector<std::string>{"enumPlugins"}));
}

TEST_F(FactoryTest, RegistryBuildReadsTheStoredListAndTheRegisteredPlugins) {
  // No packages are staged: this build has to work from the registry and the service alone.
  seedRegistry("1.1.0.0", standardList());
  ASSERT_TRUE(repository->writeProgramEntry(L"progA", kVersionBeforeUpdateValue, L"1.0.0.0"));
  ASSERT_TRUE(repository->writeProgramEntry(L"progA", kUpdateDateValue, StringUtl::fromUtf8(kDateJson)));
  // An unreadable date must cost just the date, not the program; progB is still listed below with
  // an empty one.
  ASSERT_TRUE(repository->writeProgramEntry(L"progB", kUpdateDateValue, L"damaged"));
  ASSERT_TRUE(repository->writeModuleEntry(L"modA", kVersionBeforeUpdateValue, L"1.0.0.0"));
  ASSERT_TRUE(repository->writeModuleEntry(L"modA", kUpdateDateValue, StringUtl::fromUtf8(kDateJson)));
  // orphan is registered with the service but belongs to no stored program, so it is logged and
  // left out of the list.
  framework.plugins = {{L"modA", L"1.1.0.0"},
                       {L"modB", std::wstring(L"1.1.0.0") + L'\0'},
                       {L"mtessman", L"1.1.0.0"},
                       {L"orphan", L"3.0.0.0"},
                       {L"emptyversion", L""}};
  // Both options lead to the same build and must give the same result; the second round also shows
  // that the first left the registry usable.
  for (const char* run : {"--stop", "--uninstall"}) {
    mark = tessaband::test::LogCapture::mark();
    auto m = build({run});
    ASSERT_TRUE(m) << run;
    EXPECT_EQ(m->version(), L"1.1.0.0");
    ASSERT_EQ(names(*m), (std::vector<std::string>{"progA", "progB"}));
    const auto& progA = m->programs()[0];
    EXPECT_EQ(progA->getInstalledVersion(), L"1.1.0.0");
    EXPECT_EQ(progA->getVersionBeforeUpdate(), L"1.0.0.0");
    EXPECT_EQ(progA->getUpdateDate(), L"12/14/26");
    EXPECT_EQ(m->programs()[1]->getUpdateDate(), L"");
    const auto& modA = progA->modules()[0];
    EXPECT_EQ(modA->getVersion(), L"1.1.0.0");
    EXPECT_EQ(modA->getInstalledVersion(), L"1.1.0.0");
    EXPECT_EQ(modA->getVersionBeforeUpdate(), L"1.0.0.0");
    EXPECT_EQ(modA->getUpdateDate(), L"12/14/26");
    // The install directory is known when building from packages; here it stays empty.
    EXPECT_EQ(std::dynamic_pointer_cast<PluginModule>(modA)->getInstallDirectory(), L"");
    EXPECT_TRUE(std::dynamic_pointer_cast<ManagerModule>(progA->modules()[1]));
    EXPECT_EQ(m->programs()[1]->modules()[0]->getVersion(), L"1.1.0.0");  // the NUL is dropped
    EXPECT_THAT(logs(), Contains("name=orphan version=3.0.0.0"));
  }
  // The registry build writes nothing.
  EXPECT_EQ(utf8(repository->readProgramList()), standardList().dump());
}

TEST_F(FactoryTest, ADamagedOrMissingStoredListGivesNoPrograms) {
  // Truncated JSON, no text, and the literal "null" that an install build without a main
  // plugin.json leaves behind all read as a null list.
  for (const wchar_t* stored : {L"[{\"name\":", L"", L"null"}) {
    // The version is still needed: a manager cannot be created with an empty one, and the check
    // below expects a manager.
    ASSERT_TRUE(repository->writeTessabandVersion(L"1.1.0.0"));
    ASSERT_TRUE(repository->writeProgramList(stored));
    EXPECT_TRUE(ProgramManagerFactory::readProgramListFromRepository(*repository).is_null());
    auto m = build({"--stop"});
    ASSERT_TRUE(m);
    EXPECT_THAT(m->programs(), IsEmpty());
  }
}

TEST_F(FactoryTest, ASilentServiceEndsTheWaitWithAnEmptyList) {
  seedRegistry("1.1.0.0", standardList());
  // The silent answer runs into this limit in each round, so a short one keeps the test fast.
  framework.setSystemAnswerLimit(std::chrono::milliseconds(50));
  framework.plugins = {{L"modA", L"1.1.0.0"}};
  // The answer may come inside the call or from another thread, and the wait has to end properly
  // in both cases.
  for (FakeFramework::On on : {FakeFramework::On::Caller, FakeFramework::On::OwnThread}) {
    framework.on = on;
    framework.answerFor = [](const FakeFramework::Call&) { return Answer::Silent; };
    mark = tessaband::test::LogCapture::mark();
    auto m = build({"--stop"});
    ASSERT_TRUE(m);
    // The registry lists two programs, but with no answer their modules cannot be matched, so the
    // list is emptied.
    EXPECT_THAT(m->programs(), IsEmpty());
    EXPECT_THAT(logs(), Contains("enumPlugins is timeout"));
    EXPECT_THAT(logs(), Not(Contains("name=modA version=1.1.0.0")));
    framework.releaseHeld();  // the late answer finds no waiter

    // An error is still an answer: the wait ends without reaching the limit, so no timeout is
    // logged, though the module list is empty as well.
    framework.answerFor = [](const FakeFramework::Call&) { return Answer::Error; };
    mark = tessaband::test::LogCapture::mark();
    EXPECT_THAT(ProgramManagerFactory::getActiveModuleList(&framework), IsEmpty());
    EXPECT_THAT(logs(), Not(Contains("enumPlugins is timeout")));
  }
}

TEST_F(FactoryTest, MissingMainPluginJson) {
  // No packages are staged here. The old value shows how far the install build gets before it
  // gives up.
  ASSERT_TRUE(repository->writeAutoUpdateSetting(L"on"));
  EXPECT_FALSE(build({"--install"}));
  // The failed build is not free of side effects: the old key is already gone, the version is
  // empty, and the missing list was stored as the text "null".
  EXPECT_EQ(repository->readAutoUpdateSetting(), L"");
  EXPECT_EQ(repository->readTessabandVersion(), L"");
  EXPECT_EQ(repository->readProgramList(), L"null");

  // Nothing in the registry: an uninstall run gets the null manager, other runs nothing.
  ASSERT_TRUE(repository->removeModulesRegistry());
  mark = tessaband::test::LogCapture::mark();
  auto m = build({"--uninstall"});
  EXPECT_TRUE(dynamic_cast<NullProgramManager*>(m.get()));
  EXPECT_THAT(logs(), Contains("create NullProgramManager"));
  EXPECT_FALSE(build({"--stop"}));
  EXPECT_FALSE(build({"--update"}));
}

// The stand-alone framework answers inside the call: the registry build of an uninstall run
// returns at once.
TEST_F(FactoryTest, StandAloneFrameworkBuildsAtOnce) {
  seedRegistry("1.1.0.0", standardList());
  tessaband::plugin::NullPluginFrameworkForN null;
  auto m = ProgramManagerFactory::create(&null, tree->packageRoot(), repository, options({"--uninstall"}));
  ASSERT_TRUE(m);
  EXPECT_THAT(m->programs(), IsEmpty());  // no plug-in is registered
  // This is an ordinary manager with no programs, whose work fails; the null manager would have
  // reported success.
  EXPECT_FALSE(m->uninstall());
}

}  // namespace
