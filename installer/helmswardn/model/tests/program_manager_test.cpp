// The program manager: work on every program, the three program lists with their update states,
// the merge of the update information, and the manager of an uninstall run without programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/helmswardn/model/ProgramManager.h"
#include "installer/helmswardn/model/tests/model_fixture.h"

namespace {

using namespace tessaband::helmswardn;
using tessaband::test::FakeFramework;
using tessaband::test::moduleEntry;
using tessaband::test::programEntry;
using ::testing::IsEmpty;
using Answer = FakeFramework::Answer;

// Checks managers made from hand-built programs, without the factory. Program lists are turned by
// rows() into plain Row values, which can be compared as a whole and printed field by field when
// they differ. program() gives a program one plug-in module named after it with "_mod", so a test
// can pick out the service call of a single program and make it fail. Results are read from the
// returned lists, from the requests the fake framework recorded and from the values left in the
// registry, while offered updates arrive as JSON files written by writeUpdateInfo.
struct Row {
  std::string name, version, date, description, newVersion;
  std::uint32_t state;
  // Needed for comparing whole vectors of rows; a new field has to be added here too, or
  // differences in it go unnoticed.
  bool operator==(const Row& o) const {
    return name == o.name && version == o.version && date == o.date && description == o.description &&
           newVersion == o.newVersion && state == o.state;
  }
};
// Has to stay in Row's namespace, where GoogleTest finds it by argument lookup; otherwise a
// failure prints raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.name << "|" << r.version << "|" << r.date << "|" << r.description << "|" << r.newVersion
            << "|" << r.state;
}

// Copies the text out, so rows stay as they were when taken. Entries are dereferenced unchecked,
// so a list containing a null entry would crash here.
std::vector<Row> rows(const ProgramInfoList& list) {
  std::vector<Row> out;
  for (const auto& info : list) {
    out.push_back({StringUtl::toUtf8(info->getNameKey()), StringUtl::toUtf8(info->getVersion()),
                   StringUtl::toUtf8(info->getUpdateDate()), StringUtl::toUtf8(info->getDescriptionKey()),
                   StringUtl::toUtf8(info->getNewVersion()), info->update_state});
  }
  return out;
}

class ProgramManagerTest : public tessaband::test::ModelTest {
 protected:
  // The installed version is passed twice, so a program made here has no difference between its
  // own version and its installed one. An empty string means not installed.
  std::shared_ptr<Program> program(const std::string& name, const std::string& installed,
                                   const std::string& newVersion, const std::string& before = "",
                                   const std::string& date = "") {
    std::shared_ptr<Module> module = PluginModule::create(StringUtl::fromUtf8(name + "_mod"), L"", L"1", L"",
                                                          L"", L"", L"/x/", repository, &framework);
    return Program::create(StringUtl::fromUtf8(name), StringUtl::fromUtf8(installed),
                           StringUtl::fromUtf8(installed), StringUtl::fromUtf8(newVersion),
                           StringUtl::fromUtf8(before), StringUtl::fromUtf8(date), repository, {module});
  }
  // Null programs may be passed in on purpose. The manager never asks for an update here, because
  // the last argument is false.
  std::unique_ptr<ProgramManager> manager(std::vector<std::shared_ptr<Program>> programs,
                                          const std::wstring& version = L"1.0.0.0") {
    return ProgramManager::create(&framework, std::move(programs), repository, version, false);
  }
  // Each call writes to the same path, so a path from an earlier call names the newest content.
  std::string writeUpdateInfo(const nlohmann::json& json) {
    const std::string path = (machine->path() / "ubek.json").string();
    tessaband::test::PackageTree::write(path, json.dump());
    return path;
  }
};

TEST_F(ProgramManagerTest, CreationNeedsFrameworkVersionAndRepository) {
  // An empty program list is no reason to refuse; a missing framework, repository or version is.
  EXPECT_TRUE(ProgramManager::create(&framework, {}, repository, L"1", true));
  EXPECT_TRUE(ProgramManager::create(&framework, {}, repository, L"1", true)->isUpdateRequired());
  EXPECT_FALSE(ProgramManager::create(nullptr, {}, repository, L"1", false));
  EXPECT_FALSE(ProgramManager::create(&framework, {}, nullptr, L"1", false));
  EXPECT_FALSE(ProgramManager::create(&framework, {}, repository, L"", false));
}

TEST_F(ProgramManagerTest, WorkWithoutProgramsFailsAndTheNullManagerSucceeds) {
  // A list holding nothing but a null entry counts as having no programs, so all three kinds of
  // work report failure.
  auto empty = manager({nullptr});
  EXPECT_FALSE(empty->install());
  EXPECT_FALSE(empty->uninstall());
  EXPECT_FALSE(empty->stop());
  NullProgramManager null;
  EXPECT_TRUE(null.install());
  EXPECT_TRUE(null.uninstall());
  EXPECT_TRUE(null.stop());
  EXPECT_FALSE(null.isUpdateRequired());
  EXPECT_FALSE(null.isOlderThan(L"9.9.9.9"));
  EXPECT_THAT(null.getUpdatableProgramList(), IsEmpty());
  EXPECT_THAT(null.getUpdatedProgramList(), IsEmpty());
  EXPECT_THAT(null.getAvailableProgramList(), IsEmpty());
  // The file is readable and offers a program with a module, so the empty result comes from the
  // null manager and not from bad input.
  const std::string path = writeUpdateInfo(
      {{"program_list", nlohmann::json::array({programEntry("n", "1.0.0.0", {moduleEntry("m", "1")})})}});
  EXPECT_THAT(null.getUpdatableProgramListFromUpdateInfo(StringUtl::fromUtf8(path)), IsEmpty());
  // Neither manager may have reached the service, including the one whose work failed.
  EXPECT_THAT(framework.calls(), IsEmpty());
}

TEST_F(ProgramManagerTest, InstallUsesOneDateAndStopsAtTheFirstFailingProgram) {
  // Singles out the install notice of b's module; a's notice still succeeds.
  answerFor("notifyInstalled", "b_mod");
  auto m = manager({program("a", "", ""), nullptr, program("b", "", ""), program("c", "", "")});
  EXPECT_FALSE(m->install());
  // Program a takes the first two requests, the null entry is skipped, and b fails on its notice.
  // c would add more requests, but it is not reached.
  EXPECT_EQ(framework.requests(),
            (std::vector<std::string>{"notifyInstalled", "enumPlugins", "notifyInstalled"}));
  // Checked first, since two empty dates would also pass the comparison below.
  EXPECT_NE(programValue("a", kUpdateDateValue), "");
  EXPECT_EQ(programValue("a", kUpdateDateValue), moduleValue("a_mod", kUpdateDateValue));
  EXPECT_EQ(programValue("c", kUpdateDateValue), "");

  // Replaces the failing answer, so the same kinds of work now succeed.
  framework.answerFor = [](const FakeFramework::Call&) { return Answer::Complete; };
  EXPECT_TRUE(manager({program("d", "", "")})->install());
  EXPECT_TRUE(manager({program("d", "", "")})->uninstall());
  EXPECT_TRUE(manager({program("d", "", "")})->stop());
}

TEST_F(ProgramManagerTest, UpdatableRowsAndStates) {
  struct Case {
    const char* installed;
    const char* newVersion;
    bool listed;
    std::uint32_t state;
  };
  const Case cases[] = {
      {"1.0.0.0", "1.0.1.0", true, UPDATE_STATE_UPDATE},
      {"", "1.0.1.0", true, UPDATE_STATE_NEW},
      {"1.0.1.0", "1.0.1.0", false, 0},
      {"1.0.2.0", "1.0.1.0", false, 0},
      {"1.0.0", "1.0.1.0", false, 0},
      {"1.0.0.0", "", false, 0},
  };
  for (const auto& c : cases) {
    auto m = manager({program("p", c.installed, c.newVersion, "", "12/14/26")});
    const auto list = rows(m->getUpdatableProgramList());
    if (c.listed) {
      // Both display keys are derived from the program name: "$" before it for the name,
      // "_description" after it for the description.
      EXPECT_EQ(list,
                (std::vector<Row>{{"$p", c.installed, "12/14/26", "p_description", c.newVersion, c.state}}));
    } else {
      EXPECT_THAT(list, IsEmpty()) << c.installed << " " << c.newVersion;
    }
  }
}

TEST_F(ProgramManagerTest, UpdatedAndAvailableListsShowInstalledPrograms) {
  auto m =
      manager({program("p", "1.1.0.0", "", "1.0.0.0", "12/14/26"), program("q", "", "2.0.0.0"), nullptr});
  EXPECT_EQ(rows(m->getUpdatedProgramList()),
            (std::vector<Row>{{"$p", "1.0.0.0", "12/14/26", "p_description", "1.1.0.0", UPDATE_STATE_NONE}}));
  EXPECT_EQ(rows(m->getAvailableProgramList()),
            (std::vector<Row>{{"$p", "1.1.0.0", "12/14/26", "p_description", "", UPDATE_STATE_NONE}}));
}

TEST_F(ProgramManagerTest, IsOlderThanComparesTheProductVersion) {
  auto m = manager({}, L"1.0.0.0");
  EXPECT_TRUE(m->isOlderThan(L"1.0.0.1"));
  EXPECT_FALSE(m->isOlderThan(L"1.0.0.0"));
  EXPECT_FALSE(m->isOlderThan(L"0.9.0.0"));
  // A three-part version cannot be compared, so the answer is false even though 1.0.1 looks newer
  // than 1.0.0.0.
  EXPECT_FALSE(m->isOlderThan(L"1.0.1"));
}

TEST_F(ProgramManagerTest, MergeSetsNewVersionsAndAddsUnknownProgramsOnce) {
  auto m = manager({program("p", "1.0.0.0", "")});
  // Taken before the merge, to check later that the merge does not reach into rows already handed
  // out.
  const auto before = m->getAvailableProgramList();
  // Each entry takes another path: p is known and gets a new version, n is unknown and is added,
  // and the last two cannot become programs, one for lack of modules and one for lack of a name.
  const nlohmann::json info = {
      {"program_list", nlohmann::json::array({programEntry("p", "1.1.0.0", {moduleEntry("ignored", "9")}),
                                              programEntry("n", "2.0.0.0",
                                                           {moduleEntry("nmod", "2.0.0.0"),
                                                            moduleEntry("mtessman", "2.0.0.0", true)}),
                                              programEntry("empty", "3.0.0.0", std::vector<nlohmann::json>{}),
                                              programEntry("", "4.0.0.0", {moduleEntry("x", "4")})})}};
  const std::wstring path = StringUtl::fromUtf8(writeUpdateInfo(info));
  const std::vector<Row> expected = {{"$p", "1.0.0.0", "", "p_description", "1.1.0.0", UPDATE_STATE_UPDATE},
                                     {"$n", "", "", "n_description", "2.0.0.0", UPDATE_STATE_NEW}};
  EXPECT_EQ(rows(m->getUpdatableProgramListFromUpdateInfo(path)), expected);
  EXPECT_EQ(m->programs().size(), 4u);  // p, n and two null entries
  EXPECT_EQ(rows(m->getUpdatableProgramListFromUpdateInfo(path)), expected);
  EXPECT_EQ(m->programs().size(), 6u);  // n is found by name; the null entries are made again
  // The merged program's modules only carry their new versions.
  const auto& added = m->programs()[1];
  ASSERT_TRUE(added);
  ASSERT_EQ(added->modules().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<PluginModule>(added->modules()[0]));
  EXPECT_EQ(added->modules()[0]->getNewVersion(), L"2.0.0.0");
  EXPECT_FALSE(added->modules()[1]);  // a manager module needs a version
  // Rows handed out earlier are copies.
  EXPECT_EQ(rows(before), (std::vector<Row>{{"$p", "1.0.0.0", "", "p_description", "", UPDATE_STATE_NONE}}));
  // The offered version shows up here too, but the state stays NONE; UPDATE is set in the
  // updatable list.
  EXPECT_EQ(rows(m->getAvailableProgramList()),
            (std::vector<Row>{{"$p", "1.0.0.0", "", "p_description", "1.1.0.0", UPDATE_STATE_NONE}}));
  EXPECT_THAT(rows(m->getUpdatedProgramList()).size(), 1u);

  // An empty offered version takes the program off the list.
  const nlohmann::json cleared = {
      {"program_list", nlohmann::json::array({programEntry("p", "", {}), programEntry("n", "", {})})}};
  EXPECT_THAT(m->getUpdatableProgramListFromUpdateInfo(StringUtl::fromUtf8(writeUpdateInfo(cleared))),
              IsEmpty());
}

TEST_F(ProgramManagerTest, UnreadableUpdateInformationChangesNothing) {
  // p already has a higher version on offer and would be listed as it stands, so an empty result
  // below comes from the unreadable file.
  auto m = manager({program("p", "1.0.0.0", "1.1.0.0")});
  const std::string path = (machine->path() / "bad.json").string();
  tessaband::test::PackageTree::write(path, "{not json");
  EXPECT_THAT(m->getUpdatableProgramListFromUpdateInfo(StringUtl::fromUtf8(path)), IsEmpty());
  EXPECT_THAT(m->getUpdatableProgramListFromUpdateInfo(L"/nonexistent/ubek.json"), IsEmpty());
  EXPECT_EQ(m->programs().size(), 1u);
  // Parsable without "program_list": the list as it stands.
  EXPECT_EQ(
      rows(m->getUpdatableProgramListFromUpdateInfo(StringUtl::fromUtf8(writeUpdateInfo({{"other", 1}}))))
          .size(),
      1u);
  // JSON without a program list, even a bare string, counts as nothing to merge and not as a
  // failure.
  EXPECT_TRUE(m->mergeUpdateInfo(nlohmann::json("not an array")));
  EXPECT_EQ(m->programs().size(), 1u);
  // A downloaded list nested 100,000 deep ends at once as an unreadable one, before anything copies it.
  const std::string deep = (machine->path() / "deep.json").string();
  // The brackets balance, so the text is valid JSON and its depth is the reason to refuse it.
  // Copying such a value recurses once per level and could exhaust the stack.
  tessaband::test::PackageTree::write(deep, R"({"program_list":[{"name":"q","version":"2.0.0.0","x":)" +
                                                std::string(100000, '[') + std::string(100000, ']') + "}]}");
  EXPECT_THAT(m->getUpdatableProgramListFromUpdateInfo(StringUtl::fromUtf8(deep)), IsEmpty());
  EXPECT_EQ(m->programs().size(), 1u);
}

}  // namespace
