// SetupHelper: the predicates on the parsed options, the language flag of the fonts and the
// pre-start checks. A failing check ends the process with exit code 0 after its line (and, in GUI
// mode, its box, here the log-line box on standard error), so the checks run as death tests in
// processes of their own; a passing or skipped check returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CommonDirectory.h"
#include "common/NamedMutex.h"
#include "common/StringUtl.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "platform/system.h"
#include "testsupport/machine_root.h"

using tessaband::helmswardn::SetupHelper;
namespace fs = std::filesystem;

namespace {

// Feeds command lines through SetupHelper::parseOptions and checks what SetupHelper's functions
// make of the result. Each line goes through words and, where it should be accepted, through
// parsed, whose options are then handed to the predicates or to a check. The language test builds
// small wording folders, and the start-failure test builds its wordings in memory. The checks that
// end the process run in child processes through EXPECT_EXIT, while the returning ones run in the
// test process, so their effects on shared mutex objects last from row to row.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  // The added space ends the last word, which would otherwise never be pushed. Leading or repeated
  // spaces give no empty words, and an empty line gives an empty list, which stands for a start
  // without options.
  for (char c : line + " ") {
    if (c == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return out;
}

// A refused line is recorded as a failure, but the options are still returned and the test goes on
// with them.
SetupHelper::Options parsed(const std::string& line) {
  SetupHelper::Options options;
  EXPECT_TRUE(SetupHelper::parseOptions(words(line), options)) << line;
  return options;
}

// Plain root, whatever the caller's sudo left in the environment.
void asPlainRoot() {
  // This changes the environment of the whole test process and is not undone. Child processes
  // started later inherit it.
  for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) ::unsetenv(v);
}

}  // namespace

TEST(SetupHelperOptions, PredicatesFollowTheCommandLine) {
  asPlainRoot();
  // Two expectations depend on the account that runs the test: start_limited_communication counts
  // as GUI mode only for an account other than root, and isRunningAsLocalSystem has to be true
  // exactly for root.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* line;
    // The answers are independent of each other and not a choice of one: "--install -l
    // start_from_k" is both a command and a request, while "--oldver 1.0" is none of the three.
    bool gui, commandSwitch, forRequest;
    const wchar_t* mode;
  } cases[] = {
      {"", true, false, false, L""},
      {"-l start_from_other_plugin", true, false, false, L"start_from_other_plugin"},
      {"--launch=start_from_k", false, false, true, L"start_from_k"},
      {"-l resume", false, false, true, L"resume"},
      {"-l start_limited_communication", !root, false, true, L"start_limited_communication"},
      {"--install", false, true, false, L""},
      {"--install --uninstall", false, true, false, L""},
      {"--stop", false, true, false, L""},
      {"--update", false, true, false, L""},
      {"--autoupdated", false, true, false, L""},
      {"--cdinstall", false, true, false, L""},
      {"--logtransmission", false, true, false, L""},
      {"--updatabledriversnotification", false, true, false, L""},
      {"--installedbydriverinstaller", false, true, false, L""},
      {"--install -l start_from_k", false, true, true, L"start_from_k"},
      {"--oldver 1.0", false, false, false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto options = parsed(c.line);
    EXPECT_EQ(SetupHelper::isGuiMode(options), c.gui);
    EXPECT_EQ(SetupHelper::hasCommandSwitch(options), c.commandSwitch);
    EXPECT_EQ(SetupHelper::isLaunchedForRequest(options), c.forRequest);
    EXPECT_EQ(SetupHelper::getLaunchMode(options), c.mode);
  }
  EXPECT_EQ(SetupHelper::isRunningAsLocalSystem(), root);
}

TEST(SetupHelperOptions, RefusedCommandLinesAreParseErrors) {
  // The list also has a bare word without its option (start_from_k) and an option without its
  // value (--launch).
  for (const char* line : {"-s", "-p", "-c", "start_from_k", "--launch", "--frob"}) {
    SCOPED_TRACE(line);
    SetupHelper::Options options;
    EXPECT_FALSE(SetupHelper::parseOptions(words(line), options));
  }
}

TEST(SetupHelperLanguage, OnlyJapaneseInAnyCaseClearsTheFlag) {
  tessaband::test::MachineRoot machine;
  struct Case {
    const char* language;
    // The flag is inverted: 0 stands for Japanese and 1 for any other language. "japanese2" makes
    // sure that the whole name is compared and not just its beginning.
    int notJapanese;
  } cases[] = {{"japanese", 0}, {"JaPaNeSe", 0}, {"english", 1}, {"arabic", 1}, {"japanese2", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // Every case gets a folder of its own with a minimal wording: the default language, one text
    // file named after it and an empty replace map.
    const fs::path folder = machine.path() / c.language;
    fs::create_directories(folder);
    std::ofstream(folder / "wording.json")
        << R"({"default": ")" << c.language << R"(", "locales": [{"language": ")" << c.language
        << R"(", "locale_id": ["0x0409"]}]})";
    std::ofstream(folder / (std::string(c.language) + ".json")) << R"({"a": "b"})";
    std::ofstream(folder / "wording_replace_map.json") << R"({"dom": {}, "exp": {}})";
    auto manager = LangDBManager::createLangDBManager(
        DESTINATION::Destination::create(folder.wstring() + L"/none.json"), folder.wstring());
    ASSERT_TRUE(manager);
    // 7 is neither of the expected values, so the comparison below passes only if
    // checkJapaneseLanguage itself wrote the flag, and a value left by the case before cannot
    // help.
    tessaband::flowui::g_isNotJapanese = 7;
    SetupHelper::checkJapaneseLanguage(*manager);
    EXPECT_EQ(tessaband::flowui::g_isNotJapanese.load(), c.notJapanese);
  }
}

namespace {

// The check's world in the death child: a machine of its own with logging to standard error and
// the shipped English wording.
class SetupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style googletest starts the test binary anew for each death test and runs the test
    // from its beginning up to that statement. SetUp and the rows before it therefore run again in
    // the child, which builds its own machine, wording and held mutex.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asPlainRoot();
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // EXPECT_EXIT matches only what the child writes to standard error, so the checks' log lines
    // have to go there. The file name is appended without a separator, so getPath has to end in
    // one.
    std::ofstream(StringUtl::toUtf8(tessaband::CommonDirectory().getPath()) + "logsetting.json")
        << R"({"output_type": "debug_view"})";
    manager =
        LangDBManager::createLangDBManager(DESTINATION::Destination::create(L"/nonexistent/plugin.json"),
                                           StringUtl::fromUtf8(TB_SOURCE_DIR "/wording/files"));
    ASSERT_TRUE(manager);
    wording = manager->getLangDB();
    ASSERT_TRUE(wording);
  }

  // Declared first, so it exists before SetUp writes into it and is destroyed after the wording
  // and its manager.
  tessaband::test::MachineRoot machine;
  std::shared_ptr<LangDBManager> manager;
  std::shared_ptr<LangDB> wording;
};

// A held mutex of the name for the rest of the test.
std::unique_ptr<NamedMutex> hold(const wchar_t* name) {
  // The mutex is held only as long as the returned pointer lives, so the caller has to keep it. In
  // the table test that is one row.
  auto m = std::make_unique<NamedMutex>(name);
  EXPECT_TRUE(m->create());
  return m;
}

}  // namespace

TEST_F(SetupChecksTest, FailingChecksEndWithTheirCodeAfterTheirLineAndTheirBoxInGuiMode) {
  using tessaband::helmswardn::kAutoUpdatingMutexName;
  using tessaband::helmswardn::kInstallerMutexName;
  using tessaband::helmswardn::kLaunchedMutexName;
  using tessaband::helmswardn::kNotifyMutexName;
  const LangDB& db = *wording;
  // Shared by all rows, because the checks take the mutex object from their caller. Rows that end
  // the process use the child's objects, so here the two change only through the rows that return.
  NamedMutex notify(kNotifyMutexName), launched(kLaunchedMutexName);
  struct Case {
    const char* name;
    const wchar_t* held;  // mutex held beforehand
    const char* line;
    // One signature for all checks. The lambdas add the wording and, where needed, the mutex
    // object or the state of the service.
    std::function<void(const SetupHelper::Options&)> check;
    // The order within a pattern is the order asked of the output: the installer check's text has
    // to follow the start of the box, while for the notify check the log line comes before it.
    const char* ending;  // regex of standard error; nullptr: the check returns
    int code = 0;        // the exit code of an ending
    // Checked both ways: a row with false fails if a box does appear, as it must not for commands
    // and requests.
    bool box = false;    // whether the box (a line on standard error) came
    // The limit is 500 MiB, 500 * 1024 * 1024 = 524288000 bytes: exactly that much passes, and one
    // byte less, 524287999, ends with code 16. With --uninstall even 0 bytes pass.
    std::optional<std::uint64_t> freeBytes = std::nullopt;  // the machine root's free space
  } cases[] = {
      {"installer, GUI", kInstallerMutexName, "",
       [&](auto& o) { SetupHelper::checkTessabandInstallerRunningError(db, o); },
       "message box \\[.+\\] .*tessaband installer running error", 10, true},
      {"installer, command", kInstallerMutexName, "--update",
       [&](auto& o) { SetupHelper::checkTessabandInstallerRunningError(db, o); }, nullptr},
      {"installer, request", kInstallerMutexName, "-l start_from_k",
       [&](auto& o) { SetupHelper::checkTessabandInstallerRunningError(db, o); },
       "tessaband installer running error.*mtessman: ", 10},
      {"installer, none", nullptr, "",
       [&](auto& o) { SetupHelper::checkTessabandInstallerRunningError(db, o); }, nullptr},
      {"limited, root", nullptr, "-l start_limited_communication",
       [&](auto& o) { SetupHelper::checkLimitedCommunication(db, o); }, "limited communication error", 11},
      {"limited, other mode", nullptr, "-l start_from_k",
       [&](auto& o) { SetupHelper::checkLimitedCommunication(db, o); }, nullptr},
      {"notify, GUI", kNotifyMutexName, "",
       [&](auto& o) { SetupHelper::duringNotifingDriverUpdateError(db, o, notify); },
       "notify driver update double launched error.*message box \\[", 12, true},
      {"notify, uninstall", kNotifyMutexName, "--uninstall",
       [&](auto& o) { SetupHelper::duringNotifingDriverUpdateError(db, o, notify); }, nullptr},
      {"notify, none", nullptr, "",
       [&](auto& o) { SetupHelper::duringNotifingDriverUpdateError(db, o, notify); }, nullptr},
      {"auto update", kAutoUpdatingMutexName, "--install",
       [&](auto& o) { SetupHelper::duringAutoUpdatingError(db, o); },
       "during auto update error.*mtessman: ", 13},
      {"auto update, uninstall", kAutoUpdatingMutexName, "--uninstall",
       [&](auto& o) { SetupHelper::duringAutoUpdatingError(db, o); }, nullptr},
      {"double launch, GUI", kLaunchedMutexName, "",
       [&](auto& o) { SetupHelper::doubleLaunchError(db, o, launched); },
       "message box .*double launched error", 14, true},
      {"double launch, uninstall", kLaunchedMutexName, "--uninstall",
       [&](auto& o) { SetupHelper::doubleLaunchError(db, o, launched); },
       "double launched error.*mtessman: ", 14},
      {"first launch", nullptr, "", [&](auto& o) { SetupHelper::doubleLaunchError(db, o, launched); },
       nullptr},
      {"service down", nullptr, "--update",
       [&](auto& o) { SetupHelper::cantLaunchServiceError(db, o, false); },
       "cant launch service error.*mtessman: ", 17},
      {"service down, GUI", nullptr, "", [&](auto& o) { SetupHelper::cantLaunchServiceError(db, o, false); },
       "cant launch service error.*message box \\[", 17, true},
      {"service down, uninstall", nullptr, "--uninstall",
       [&](auto& o) { SetupHelper::cantLaunchServiceError(db, o, false); }, nullptr},
      {"service up", nullptr, "", [&](auto& o) { SetupHelper::cantLaunchServiceError(db, o, true); },
       nullptr},
      {"root is an administrator", nullptr, "", [&](auto& o) { SetupHelper::notAdminError(db, o); }, nullptr},
      {"little disk space, GUI", nullptr, "", [&](auto& o) { SetupHelper::fewFreeHDDError(db, o); },
       "message box \\[.+\\] .*few free hdd error", 16, true, 524287999},
      {"no disk space, command", nullptr, "--update", [&](auto& o) { SetupHelper::fewFreeHDDError(db, o); },
       "few free hdd error.*mtessman: ", 16, false, 0},
      {"no disk space, uninstall", nullptr, "--uninstall",
       [&](auto& o) { SetupHelper::fewFreeHDDError(db, o); }, nullptr, 0, false, 0},
      {"just enough disk space", nullptr, "", [&](auto& o) { SetupHelper::fewFreeHDDError(db, o); }, nullptr,
       0, false, 524288000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = parsed(c.line);
    std::unique_ptr<NamedMutex> holder;
    // Released at the end of the row, so that rows such as "installer, none" and "first launch"
    // find the mutex free.
    if (c.held) holder = hold(c.held);
    // Called for every row, also with an empty value, so that the figure of one row does not carry
    // over into the next.
    tessaband::platform::system::replaceFreeDiskSpaceOfMachine(c.freeBytes);
    if (c.ending) {
      using ::testing::ContainsRegex;
      using ::testing::HasSubstr;
      using ::testing::Not;
      // The two matchers have different types, and the conditional operator needs a common one,
      // hence the explicit Matcher on both sides.
      const ::testing::Matcher<const std::string&> box =
          c.box ? ::testing::Matcher<const std::string&>(HasSubstr("message box ["))
                : ::testing::Matcher<const std::string&>(Not(HasSubstr("message box [")));
      // The check runs in the child, which has to end by a normal exit with exactly this code. A
      // return from the check or an end by a signal fails the row, as does output that misses
      // either matcher.
      EXPECT_EXIT(c.check(options), ::testing::ExitedWithCode(c.code),
                  ::testing::AllOf(ContainsRegex(c.ending), box));
    } else {
      // Runs in the test process itself: a check that ended the process here would take the whole
      // test program with it instead of failing one row.
      c.check(options);  // returns
    }
  }
  // The replaced figure belongs to the process and not to the fixture, so it would otherwise reach
  // the tests that run later.
  tessaband::platform::system::replaceFreeDiskSpaceOfMachine(std::nullopt);
  // The notify probe kept the handle it opened while the mutex existed.
  {
    auto holder = hold(kNotifyMutexName);
    // A fresh object is needed, since the shared one has already been through the rows above and
    // could have a handle from them.
    NamedMutex probe(kNotifyMutexName);
    SetupHelper::duringNotifingDriverUpdateError(db, parsed("--uninstall"), probe);
    EXPECT_FALSE(probe.hasHandle());  // skipped: not even opened
  }
  // Of the rows that use this object only "first launch" returns. The two double-launch rows end
  // in their children, so the handle can only come from that one.
  EXPECT_TRUE(launched.hasHandle());  // the first launch keeps the mutex
}

// The start-failure box's texts: the wording's own when it has them; otherwise English, with the
// product's name as the market's replace words give it, or the plain name without them.
TEST(SetupHelperStartFailure, TextsComeFromTheWordingOrAreEnglish) {
  const auto db = [](LangDB::Table table, LangDB::OrderedMap replace) {
    return LangDB::create(table, replace);
  };
  // The middle of the text, placed between two uses of the name: "Tessaband Manager" + this +
  // "Tessaband Manager again." gives the full sentence.
  const std::wstring english = L" cannot start because some of its files are missing or damaged. Install ";
  struct Case {
    const char* what;
    // May be null, as in the last row: startFailureTexts has to give the English texts even when
    // no wording could be loaded.
    std::shared_ptr<LangDB> wording;
    std::wstring caption, text;
  } cases[] = {
      {"the wording's texts",
       db({{L"cant_start_error_caption", L"$manager を起動できません"}, {L"cant_start_error_text", L"本文"}},
          {{L"$manager", L"Tessaband Manager"}}),
       L"Tessaband Manager を起動できません", L"本文"},
      {"no texts, the domestic market's name", db({}, {{L"$manager", L"MARVU Tessaband Manager"}}),
       L"MARVU Tessaband Manager cannot start",
       L"MARVU Tessaband Manager" + english + L"MARVU Tessaband Manager again."},
      {"other texts only, no replace words", db({{L"about", L"About"}}, {}),
       L"Tessaband Manager cannot start", L"Tessaband Manager" + english + L"Tessaband Manager again."},
      {"no wording", nullptr, L"Tessaband Manager cannot start",
       L"Tessaband Manager" + english + L"Tessaband Manager again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The raw pointer is only lent, and the table keeps the wording alive. In the first row the
    // replace words also act on the wording's own caption: "$manager" comes back as "Tessaband
    // Manager".
    const auto [caption, text] = SetupHelper::startFailureTexts(c.wording.get());
    EXPECT_EQ(caption, c.caption);
    EXPECT_EQ(text, c.text);
  }
}
