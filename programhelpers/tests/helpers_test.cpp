/*
 * Checks the helpers for JSON, strings, time, interface language, version blocks, module paths,
 * the installer test and library loading, largely through tables of input and expected result.
 * Tests that read files use a fixture which writes them under a machine root and hands the path to
 * the helper. Process-wide state, such as environment variables and the message box, is set inside
 * the test that needs it, ahead of the call that reads it. Refused input is expected to give a
 * fallback such as -1, an empty text, "exp" or false, not an exception.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/NamedMutex.h"
#include "common/UILanguage.h"
#include "platform/message_box.h"
#include "platform/version_resource.h"
#include "programhelpers/Destination.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/MainStringUtl.h"
#include "programhelpers/ModuleUtl.h"
#include "programhelpers/SecurityUtl.h"
#include "programhelpers/TimeUtl.h"
#include "programhelpers/VersionInfoUtl.h"
#include "programhelpers/platform_checks.h"
#include "testsupport/env_scope.h"
#include "testsupport/machine_root.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own under the machine root for files a test writes.
class HelpersTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is closed and complete before the path is returned and
  // a helper can read it. Writing a name again replaces its content.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = machine.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  tessaband::test::MachineRoot machine;
};

using tessaband::test::EnvScope;

}  // namespace

TEST(JsonUtlTest, IntegerMemberTable) {
  const auto object = JsonUtl::Value::parse(R"({"i":42,"half":42.5,"big":3000000000,"s":"42",
      "small":0.5,"neg":-7,"negbig":-2147483649,"max":2147483647,"min":-2147483648,"whole":42.0,
      "nearly":1.0000000000000002,"arr":[1]})");
  const struct {
    const char* key;
    // -1 is expected for a missing member, a wrong type or a value outside int. Fractions differ:
    // 42.5 is refused, while 0.5 gives 0 and 1.0000000000000002 gives 1. The smallest int is
    // written as -2147483647 - 1 because 2147483648 alone does not fit an int.
    int expected;
  } cases[] = {{"i", 42},     {"half", -1},  {"big", -1},    {"s", -1},           {"missing", -1},
               {"small", 0},  {"neg", -7},   {"negbig", -1}, {"max", 2147483647}, {"min", -2147483647 - 1},
               {"whole", 42}, {"nearly", 1}, {"arr", -1}};
  for (const auto& c : cases) EXPECT_EQ(JsonUtl::getIntegerMember(object, c.key), c.expected) << c.key;
  // An array has no members, so the key "0" must not reach its first element.
  EXPECT_EQ(JsonUtl::getIntegerMember(JsonUtl::Value::parse("[42]"), "0"), -1);
}

TEST(JsonUtlTest, TypedAccessNeverThrowsAndInsertsNothing) {
  auto object = JsonUtl::Value::parse(R"({"s":"caf\u00e9","n":1,"o":{"a":1},"a":[1,2]})");
  EXPECT_EQ(JsonUtl::getStringMember(object, "s"), "caf\xc3\xa9");
  EXPECT_EQ(JsonUtl::getWStringMember(object, "s"), L"caf\u00e9");
  EXPECT_EQ(JsonUtl::getStringMember(object, "n"), "");
  EXPECT_EQ(JsonUtl::getStringMember(object, "missing"), "");
  EXPECT_EQ(object.size(), 4u);  // the missing member was not inserted
  EXPECT_EQ(JsonUtl::getObject(object["o"]).size(), 1u);
  EXPECT_TRUE(JsonUtl::getObject(object["a"]).empty());
  EXPECT_EQ(JsonUtl::getArray(object["a"]).size(), 2u);
  EXPECT_TRUE(JsonUtl::getArray(object["o"]).empty());
  // A number is not turned into text: 5 gives an empty string, not "5".
  EXPECT_EQ(JsonUtl::getString(JsonUtl::Value(5)), "");
}

TEST_F(HelpersTest, ReadJsonFile) {
  // The 7 is a marker: a failed read has to leave the caller's value as it was.
  JsonUtl::Value value = 7;
  EXPECT_FALSE(JsonUtl::readJsonFile((machine.path() / "missing.json").wstring(), value));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(JsonUtl::readJsonFile(write("empty.json", "").wstring(), value));
  EXPECT_FALSE(JsonUtl::readJsonFile(write("bad.json", "{\"a\":").wstring(), value));
  EXPECT_TRUE(JsonUtl::readJsonFile(write("good.json", "{\"a\":1}").wstring(), value));
  EXPECT_EQ(JsonUtl::getIntegerMember(value, "a"), 1);
  // This variant returns the value itself, so a null value is its only sign of failure here.
  EXPECT_TRUE(JsonUtl::readJsonFileObject(write("bad2.json", "nope").wstring()).is_null());
  EXPECT_EQ(JsonUtl::readFileContent(write("raw.txt", "abc").wstring()), "abc");
  // A file nested 100,000 deep is refused as it is read; copies of what passes stay shallow.
  value = 7;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(JsonUtl::readJsonFile(write("deep.json", "{\"a\":" + deep + "}").wstring(), value));
  EXPECT_EQ(value, 7);
  // 256 levels must still pass, which places the limit somewhere between this depth and the one
  // refused above. The outermost array holds one element, the next array, hence the size of 1.
  ASSERT_TRUE(JsonUtl::readJsonFile(
      write("fine.json", std::string(256, '[') + std::string(256, ']')).wstring(), value));
  EXPECT_EQ(JsonUtl::getArray(value).size(), 1u);
}

// Only the whole word "dom", in whatever letter case, selects the domestic result. "domestic", a
// number, a missing member, broken JSON, an array at the root and a missing file each fall back to
// "exp".
TEST_F(HelpersTest, DestinationTable) {
  const struct {
    const char* content;  // null: no file
    const char* expected;
  } cases[] = {
      {R"({"destination":"dom"})", "dom"}, {R"({"destination":"DOM"})", "dom"},
      {R"({"destination":"Dom"})", "dom"}, {R"({"destination":"domestic"})", "exp"},
      {R"({"destination":1})", "exp"},     {R"({"plugin_name":"x"})", "exp"},
      {R"({"destination":"dom")", "exp"},  {R"(["dom"])", "exp"},
      {R"({"destination":"exp"})", "exp"}, {nullptr, "exp"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own path, so the case without content really finds no
    // file instead of one left by an earlier case.
    fs::path path = machine.path() / ("plugin" + std::to_string(i++) + ".json");
    if (c.content) write(path.filename().string(), c.content);
    auto destination = DESTINATION::Destination::create(path.wstring());
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->getDestination(), StringUtl::fromUtf8(c.expected))
        << (c.content ? c.content : "none");
    EXPECT_EQ(destination->isExport(), std::string(c.expected) == "exp");
  }
  // Beside the test program there is no plugin.json: export.
  auto own = DESTINATION::Destination::create();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->getDestination(), L"exp");
}

// Empty parts at the front or in the middle are kept, but a final separator adds none: "1..3"
// gives three parts and "1.2." gives two. An empty text gives no part at all, not one empty part.
TEST(StringUtlTest, SplitTable) {
  const struct {
    const wchar_t* text;
    const wchar_t* separator;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"1.2.3", L".", {L"1", L"2", L"3"}},
      {L"1..3", L".", {L"1", L"", L"3"}},
      {L"1.2.", L".", {L"1", L"2"}},
      {L"", L".", {}},
      {L"abc", L".", {L"abc"}},
      {L".a", L".", {L"", L"a"}},
      {L"a::b", L"::", {L"a", L"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtl::split(c.text, c.separator), c.expected) << c.text;
}

// Numeric escapes stop after three digits: "\x4142" is U+0414 followed by "2", and "\1012" is
// octal 101, "A", followed by "2". An unknown escape keeps its character, "\x" without a digit
// vanishes, and so does a lone backslash at the end.
TEST(StringUtlTest, UnescapeTable) {
  const struct {
    std::wstring text;
    // A std::wstring, not a pointer, because the result for "\0" is one null character, which a
    // pointer to a literal would show as an empty text.
    std::wstring expected;
  } cases[] = {
      {L"a\\tb", L"a\tb"},
      {L"\\x41", L"A"},
      {L"\\101", L"A"},
      {L"\\q", L"q"},
      {L"\\xZ", L"Z"},
      {L"end\\", L"end"},
      {L"\\\\\\\"\\'\\?", L"\\\"'?"},
      {L"\\a\\b\\f\\n\\r\\v", L"\a\b\f\n\r\v"},
      {L"\\x4142", L"\u04142"},
      {L"\\1012", L"A2"},
      {L"\\0", std::wstring(1, L'\0')},
      {L"\u65e5\\n", L"\u65e5\n"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtl::unescape(c.text), c.expected) << StringUtl::toUtf8(c.text);
}

TEST(StringUtlTest, CodePageIsUtf8) {
  EXPECT_EQ(StringUtl::multiByteToWide("caf\xc3\xa9"), L"caf\u00e9");
  // Input that cannot be converted gives an empty text, with no replacement character. The lone
  // surrogate below is the same case in the other direction.
  EXPECT_EQ(StringUtl::multiByteToWide("\xff"), L"");
  EXPECT_EQ(StringUtl::wideToMultiByte(L"\u65e5\u672c"), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(StringUtl::wideToMultiByte(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
  EXPECT_EQ(StringUtl::wideToMultiByte(L""), "");
}

TEST(TimeUtlTest, Conversions) {
  EXPECT_EQ(TimeUtl::toTimeT({1970, 1, 1, 0, 0, 0}), 0);
  // 2015-06-01 lies 16587 days after 1970-01-01, and 16587 * 86400 is 1433116800.
  EXPECT_EQ(TimeUtl::toTimeT({2015, 6, 1, 0, 0, 0}), 1433116800);
  EnvScope env;
  // POSIX counts the TZ offset westward, so "JST-9" is nine hours ahead of UTC and 09:00 local
  // time becomes 00:00 on the same day.
  env.set("TZ", "JST-9");
  ::tzset();
  TimeUtl::DateTime date{2015, 6, 1, 9, 0, 0};
  TimeUtl::localToUtc(date);
  EXPECT_EQ(date.year, 2015);
  EXPECT_EQ(date.month, 6);
  EXPECT_EQ(date.day, 1);
  EXPECT_EQ(date.hour, 0);
  // 03:30:15 less nine hours is 18:30:15 on the day before, so hour, day, month and year must
  // change together.
  TimeUtl::DateTime early{2015, 1, 1, 3, 30, 15};
  TimeUtl::localToUtc(early);  // crosses the day and the year
  EXPECT_EQ(early.year, 2014);
  EXPECT_EQ(early.month, 12);
  EXPECT_EQ(early.day, 31);
  EXPECT_EQ(early.hour, 18);
  EXPECT_EQ(early.minute, 30);
  EXPECT_EQ(early.second, 15);
}

// The encoding and the "@" modifier do not count, and "-" separates as well as "_". An unknown
// country falls back to the language's default, so "de_XX" gives the id for German, while an
// unknown language, "C", "POSIX" and an empty name give 0.
TEST(UILanguageTest, LocaleNameTable) {
  const struct {
    const char* name;
    std::uint16_t id;
  } cases[] = {{"ja_JP.UTF-8", 0x0411},
               {"en_US", 0x0409},
               {"en_GB.utf8", 0x0809},
               {"en", 0x0409},
               {"pt_BR", 0x0416},
               {"pt", 0x0416},
               {"zh-TW", 0x0404},
               {"he_IL", 0x040D},
               {"ar", 0x0401},
               {"de_XX", 0x0407},
               {"C", 0},
               {"POSIX", 0},
               {"xx_YY", 0},
               {"", 0},
               {"fr_CA@euro", 0x0C0C}};
  for (const auto& c : cases) EXPECT_EQ(UILanguage::languageIdFromLocaleName(c.name), c.id) << c.name;
}

TEST(UILanguageTest, EnvironmentOrderAndRightToLeft) {
  const struct {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const wchar_t* iso;
    bool rtl;
  } cases[] = {
      {nullptr, nullptr, nullptr, "ar_EG.UTF-8", L"ar", true},
      {nullptr, nullptr, nullptr, "he_IL", L"he", true},
      {nullptr, nullptr, nullptr, "ja_JP.UTF-8", L"ja", false},
      {"xx:he", nullptr, nullptr, "ja_JP", L"he", true},   // LANGUAGE first, unknown entries skipped
      {nullptr, "de_DE", "fr_FR", "ja_JP", L"de", false},  // LC_ALL before LC_MESSAGES and LANG
      {nullptr, nullptr, "fr_FR", "ja_JP", L"fr", false},
      {nullptr, nullptr, nullptr, "C", L"en", false},
      {nullptr, nullptr, nullptr, nullptr, L"en", false},
      {nullptr, nullptr, nullptr, "arn_CL", L"en", false},  // only begins with "ar"
  };
  for (const auto& c : cases) {
    // Each case sets the four variables anew, so that a value from the previous case or from the
    // surrounding environment cannot decide the result.
    EnvScope env;
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lcAll);
    env.set("LC_MESSAGES", c.lcMessages);
    env.set("LANG", c.lang);
    EXPECT_EQ(UILanguage::getUILanguageIsoName(), c.iso) << (c.lang ? c.lang : "-");
    EXPECT_EQ(UILanguage::isRTLLayoutLang(), c.rtl);
    EXPECT_EQ(UILanguage::messageBoxLayoutStyle(), c.rtl ? 0x180000u : 0u);
  }
  EXPECT_EQ(UILanguage::getLocaleInfo(UILanguage::LOCALE_SISO3166CTRYNAME, 0x0411), L"JP");
  // An unknown kind of information and an unknown language id both give an empty text.
  EXPECT_EQ(UILanguage::getLocaleInfo(0x1234, 0x0411), L"");
  EXPECT_EQ(UILanguage::getLocaleInfo(UILanguage::LOCALE_SISO639LANGNAME, 0x7777), L"");
}

TEST(VersionInfoUtlTest, ExactlyOneTranslation) {
  using tessaband::platform::buildVersionBlock;
  auto one = buildVersionBlock({{0x0411, 0x04b0}}, {{"ProductVersion", "1.2.3.4"}, {"Empty", ""}});
  std::string prefix;
  ASSERT_TRUE(VersionInfoUtl::buildStringFileInfoPath(one, prefix));
  // The prefix joins language and code page as four hexadecimal digits each: 0x0411 and 0x04b0
  // become "041104b0".
  EXPECT_EQ(prefix, "\\StringFileInfo\\041104b0\\");
  std::wstring value;
  EXPECT_TRUE(VersionInfoUtl::queryStringValue(one, L"ProductVersion", value));
  EXPECT_EQ(value, L"1.2.3.4");
  // A string that is present but empty counts as not found, just like a missing one.
  EXPECT_FALSE(VersionInfoUtl::queryStringValue(one, L"Empty", value));
  EXPECT_FALSE(VersionInfoUtl::queryStringValue(one, L"Missing", value));
  EXPECT_FALSE(VersionInfoUtl::queryStringValue(one, L"", value));

  // Two translations would allow two prefixes, so the lookup is refused instead of picking the
  // first, even though the string exists.
  auto two = buildVersionBlock({{0x0411, 0x04b0}, {0x0409, 0x04b0}}, {{"ProductVersion", "1.2.3.4"}});
  EXPECT_FALSE(VersionInfoUtl::buildStringFileInfoPath(two, prefix));
  EXPECT_FALSE(VersionInfoUtl::queryStringValue(two, L"ProductVersion", value));
  auto none = buildVersionBlock({}, {});
  EXPECT_FALSE(VersionInfoUtl::buildStringFileInfoPath(none, prefix));
  EXPECT_FALSE(VersionInfoUtl::buildStringFileInfoPath({}, prefix));
}

TEST(ModuleUtlTest, ExecutablePaths) {
  std::wstring exe = ModuleUtl::getModuleFileNameOrEmpty(nullptr);
  ASSERT_FALSE(exe.empty());
  // /proc/self/exe is a link, so the test compares the files behind the two paths and not their
  // texts.
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
  std::wstring dir = ModuleUtl::getExecutableDirectory();
  EXPECT_EQ(fs::path(exe).parent_path().wstring(), dir);
  EXPECT_NE(dir.back(), L'/');
  // initXrcPath() comes first; getXrcPath() must then return the same path.
  std::wstring xrc = ModuleUtl::initXrcPath();
  EXPECT_EQ(xrc, exe + L".xrc");  // the program has no extension: one is added
  EXPECT_EQ(ModuleUtl::getXrcPath(), xrc);
  std::wstring fromAddress;
  // An address inside the program's own code must lead to the same file as the null address used
  // above.
  EXPECT_TRUE(ModuleUtl::getModuleFileName(reinterpret_cast<const void*>(&ModuleUtl::getExecutableDirectory),
                                           fromAddress));
  EXPECT_EQ(fromAddress, exe);
}

TEST_F(HelpersTest, CustomizationJsonPath) {
  std::wstring path = ModuleUtl::getCustomizationJsonPath();
  EXPECT_EQ(fs::path(path).filename(), "customization.json");
  EXPECT_EQ(fs::path(path).parent_path().filename(), "mtessaxb");
  // The folder must exist once the path has been asked for; nothing is required of the file
  // itself.
  EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
}

namespace {
// Stands in for the dialog: it answers at once, so no test waits for a user, and keeps the count
// and the last arguments for the checks.
struct CountingBox : tessaband::platform::MessageBoxIF {
  int show(const std::wstring& text, const std::wstring& caption, std::uint32_t style) override {
    ++shown;
    lastText = text;
    lastCaption = caption;
    lastStyle = style;
    return tessaband::platform::message_box_result_ok;
  }
  int shown = 0;
  std::wstring lastText, lastCaption;
  std::uint32_t lastStyle = 0;
};
}  // namespace

TEST_F(HelpersTest, InstallerRunningCheck) {
  auto box = std::make_shared<CountingBox>();
  tessaband::platform::setMessageBox(box);
  // Starts as true so that the false expected below can only come from the call.
  bool running = true;
  tessaband::helmswardn::isTessabandInstallerRunning(running, L"Cap", L"Text", true);
  EXPECT_FALSE(running);
  EXPECT_EQ(box->shown, 0);
  {
    // This mutex plays the installer and is held until the block ends. That create() succeeds also
    // shows that the check before it kept no hold on the name.
    NamedMutex installer(tessaband::helmswardn::installer_mutex_name);
    ASSERT_TRUE(installer.create());
    tessaband::helmswardn::isTessabandInstallerRunning(running, L"Cap", L"Text", false);
    EXPECT_TRUE(running);
    EXPECT_EQ(box->shown, 0);
    EnvScope env;
    // Hebrew makes the box right-to-left, so those styles must reach the box although the caller
    // passes only `ok`, which adds no further bit to the expected value.
    env.set("LANGUAGE", "he");
    tessaband::helmswardn::isTessabandInstallerRunning(running, L"Cap", L"Text", true);
    EXPECT_TRUE(running);
    EXPECT_EQ(box->shown, 1);
    EXPECT_EQ(box->lastText, L"Text");
    EXPECT_EQ(box->lastCaption, L"Cap");
    EXPECT_EQ(box->lastStyle, 0x180000u);
  }
  // The test itself keeps no hold: the installer could take its mutex now.
  tessaband::helmswardn::isTessabandInstallerRunning(running, L"", L"", false);
  EXPECT_FALSE(running);
  // The box is a process-wide setting; without this, later tests would still show their messages
  // through this one.
  tessaband::platform::setMessageBox(nullptr);
}

TEST(DllFileTest, AbsolutePathsOnly) {
  EXPECT_EQ(DllFile::createDllFile(L"libc.so.6"), nullptr);
  EXPECT_EQ(DllFile::createDllFile(L""), nullptr);
  // Creating the object tests only the form of the path. That the file is missing shows first in
  // load(), which leaves the handle null.
  auto missing = DllFile::createDllFile(L"/nonexistent/libmissing.so");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->load());
  EXPECT_EQ(missing->m_module, nullptr);
  // The C library's folder differs between systems, so the first path that exists is used, and
  // where neither does the loop checks nothing.
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"}) {
    if (!fs::exists(candidate)) continue;
    auto libc = DllFile::createDllFile(StringUtl::fromUtf8(candidate));
    ASSERT_TRUE(libc);
    EXPECT_TRUE(libc->load());
    EXPECT_NE(libc->symbol("strlen"), nullptr);
    break;
  }
}

TEST(SecurityUtlTest, RootIsAdministrator) {
  // The expected answer is known only for root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(SecurityUtl::isProcessInAdministratorsGroup());
}
