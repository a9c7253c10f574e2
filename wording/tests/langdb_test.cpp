/*
 * Checks the wording lookup end to end: small folders of JSON files are written, loaded through
 * LangDBManager, and the resulting LangDB is asked for texts. Some tests skip the files and build
 * a LangDB from tables. The fixture supplies the folder writer and the language environment, which
 * has to be set before a manager is created because the language is chosen during the load. A
 * lookup that fails gives back its key, so an expected value equal to the key means that no text
 * was found. Refusals are checked through the log as well, reading only what was written after a
 * mark.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "programhelpers/Destination.h"
#include "testsupport/env_scope.h"
#include "testsupport/log_capture.h"
#include "testsupport/machine_root.h"
#include "testsupport/poll.h"
#include "wording/LangDBManager.h"

namespace fs = std::filesystem;

namespace {

// Registered during static initialization, so the log capture is in place before the first test
// runs. GoogleTest takes ownership of the environment; the constant exists only to give the
// registration call a place to run.
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"langdbtest"));

using Files = std::vector<std::pair<std::string, std::string>>;  // file name -> bytes
using Placeholders = LangDB::OrderedMap;

using tessaband::test::EnvScope;

// Fixture of the file-based and table-based tests. GoogleTest constructs a new one for each test,
// so a language set through env or a folder handle is not shared between tests through these
// members.
class LangDBTest : public ::testing::Test {
 protected:
  // A folder of the machine holding the given files.
  std::wstring folder(const std::string& name, const Files& files) {
    // Nothing is cleared first: a second call with the same name in one test adds to the files
    // already there. Loops that need a file to be absent therefore use a new name in each round.
    fs::path dir = machine.path() / name;
    fs::create_directories(dir);
    // Binary mode keeps the bytes as given, which the invalid UTF-8 case relies on. The temporary
    // stream is closed at the end of the statement, so the content is on disk before the folder is
    // loaded.
    for (const auto& [file, content] : files) std::ofstream(dir / file, std::ios::binary) << content;
    return dir.wstring();
  }
  // Gives the flag that picks the section of the replace map: true leads to "exp", false to "dom".
  // Tests that do not care pass a null destination instead, which counts as export.
  static std::shared_ptr<DESTINATION::Destination> destination(bool isExport) {
    auto d = std::make_shared<DESTINATION::Destination>();
    d->setExport(isExport);
    return d;
  }

  tessaband::test::MachineRoot machine;
  EnvScope env;
};

// With no locales, no interface language has an entry, so the choice falls to "english" whatever
// LANG says. That is why the lookup tests need not set a language.
constexpr char kDefaultEnglish[] = R"({"default": "english", "locales": []})";

// Texts as they stand in a wording file; "\\" in the file is one backslash in the text.
const Files kLookupFiles = {
    {"wording.json", kDefaultEnglish},
    {"english.json", R"({
      "plain": "Plain text",
      "first|second|": "shared",
      "pre*suf": "wild",
      "ver.ion*": "dotted",
      "progress": "$progress% done, $progress% in all",
      "octal": "x\\101\\1014\\7y",
      "hex": "\\x41-\\x7E-\\x3a9z",
      "hex_without_digit": "a\\xg\\X",
      "trailing": "end\\",
      "named": "tab\\there\\nline\\q\\\\",
      "chain": "<$a>",
      "panel_item_label": "contextual",
      "item_label": "general",
      "twice": "\\\\t",
      "panel_path": "C:\\\\temp\\\\new"
    })"},
    {"wording_replace_map.json", R"({"exp": {"$a": "$b!", "$b": "B"}, "dom": {"$a": "domestic"}})"},
};

// Ids in ascending pattern order: the invalid one comes first and ends every wildcard lookup.
const Files kBadPatternFiles = {
    {"wording.json", kDefaultEnglish},
    {"english.json", R"({"a(*": "broken", "b*": "bee", "exact": "found"})"},
};

// One lookup and its answer. The address in files also selects the database: the loop compares it
// with &kLookupFiles and takes the bad-pattern database for anything else, so a third set of files
// would need a change there.
struct LookupCase {
  const char* what;
  const Files* files;
  const wchar_t* context;  // null: lookup, otherwise lookupWithContext
  std::wstring key;
  Placeholders placeholders;
  std::wstring expected;
};

// Covers the order in which a key is resolved and what is done to the text found: placeholders,
// then replace words in ascending order, and backslash escapes, decoded once. A key that matches
// nothing comes back untouched, even when it contains a placeholder name. With a context, "panel"
// and "item_label" are tried first as "panel_item_label", then the key alone; "pre" and "suf" meet
// the wildcard id as "pre_suf".
TEST_F(LangDBTest, LookupTable) {
  // Escapes, traced: an octal escape takes at most three digits, so \1014 is "A" followed by "4",
  // while \7 stops at the "y" and gives the bell character. A hexadecimal one runs on to the first
  // character that is no digit, so \x3a9z is U+03A9 and "z". In "twice" the loaded text is two
  // backslashes and a "t"; one pass leaves a backslash and "t", a second pass would turn that into
  // a tab.
  const std::vector<LookupCase> cases = {
      {"exact id", &kLookupFiles, nullptr, L"plain", {}, L"Plain text"},
      {"unknown key comes back as it is",
       &kLookupFiles,
       nullptr,
       L"no $progress here",
       {{L"$progress", L"5"}},
       L"no $progress here"},
      {"name ending in a bar, first id", &kLookupFiles, nullptr, L"first", {}, L"shared"},
      {"name ending in a bar, second id", &kLookupFiles, nullptr, L"second", {}, L"shared"},
      {"no empty id from the bar", &kLookupFiles, nullptr, L"", {}, L""},
      {"prefix*suffix", &kLookupFiles, nullptr, L"pre-anything-suf", {}, L"wild"},
      {"prefix*suffix, nothing between", &kLookupFiles, nullptr, L"presuf", {}, L"wild"},
      {"extra leading characters", &kLookupFiles, nullptr, L"xpre-suf", {}, L"xpre-suf"},
      {"extra trailing characters", &kLookupFiles, nullptr, L"pre-suf-x", {}, L"pre-suf-x"},
      {"dot matches any character", &kLookupFiles, nullptr, L"verXion_text", {}, L"dotted"},
      {"the wildcard id itself", &kLookupFiles, nullptr, L"pre*suf", {}, L"wild"},
      {"replace word as key", &kLookupFiles, nullptr, L"$b", {}, L"B"},
      {"replace word as key, post-processed", &kLookupFiles, nullptr, L"$a", {}, L"B!"},
      {"placeholder twice",
       &kLookupFiles,
       nullptr,
       L"progress",
       {{L"$progress", L"42"}},
       L"42% done, 42% in all"},
      {"placeholders before replace words",
       &kLookupFiles,
       nullptr,
       L"progress",
       {{L"$progress", L"$b"}},
       L"B% done, B% in all"},
      {"octal escapes", &kLookupFiles, nullptr, L"octal", {}, L"xAA4\ay"},
      {"hexadecimal escapes", &kLookupFiles, nullptr, L"hex", {}, L"A-~-\u03A9z"},
      {"x without a digit", &kLookupFiles, nullptr, L"hex_without_digit", {}, L"ag"},
      {"trailing backslash", &kLookupFiles, nullptr, L"trailing", {}, L"end"},
      {"named escapes", &kLookupFiles, nullptr, L"named", {}, L"tab\there\nlineq\\"},
      {"a later replace word sees what an earlier one inserted",
       &kLookupFiles,
       nullptr,
       L"chain",
       {},
       L"<B!>"},
      {"invalid pattern ends the lookup", &kBadPatternFiles, nullptr, L"bee-line", {}, L"bee-line"},
      {"invalid pattern leaves exact ids", &kBadPatternFiles, nullptr, L"exact", {}, L"found"},
      {"context first", &kLookupFiles, L"panel", L"item_label", {}, L"contextual"},
      {"key when the context has none", &kLookupFiles, L"other", L"item_label", {}, L"general"},
      {"context and wildcard", &kLookupFiles, L"pre", L"suf", {}, L"wild"},
      {"neither candidate",
       &kLookupFiles,
       L"panel",
       L"missing $progress",
       {{L"$progress", L"1"}},
       L"missing $progress"},
      {"context lookup post-processes once", &kLookupFiles, L"panel", L"twice", {}, L"\\t"},
      {"a path in a contextual label keeps its backslashes",
       &kLookupFiles,
       L"panel",
       L"path",
       {},
       L"C:\\temp\\new"},
      {"plain lookup post-processes once", &kLookupFiles, nullptr, L"twice", {}, L"\\t"},
      {"context lookup past an invalid pattern", &kBadPatternFiles, L"zzz", L"exact", {}, L"found"},
  };
  // The null destination makes both databases use the "exp" section, so "$a" becomes "$b!" and
  // then "B!". Under "dom" the expected values with replace words would not hold.
  auto lookupDB = LangDBManager::createLangDBManager(nullptr, folder("lookup", kLookupFiles));
  // In this database the id "a(*" is no valid pattern and sorts before "b*". The wildcard search
  // ends there, so "bee-line" is not found although "b*" would match it; exact ids are looked up
  // without reaching the patterns.
  auto badDB = LangDBManager::createLangDBManager(nullptr, folder("bad", kBadPatternFiles));
  ASSERT_TRUE(lookupDB && lookupDB->getLangDB());
  ASSERT_TRUE(badDB && badDB->getLangDB());
  // Both databases serve all rows, so a lookup must leave no trace that changes a later one. The
  // trace line names the row in a failure message, as the expectation itself is shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LangDB& db = *(c.files == &kLookupFiles ? lookupDB : badDB)->getLangDB();
    const std::wstring got =
        c.context ? db.lookupWithContext(c.context, c.key, c.placeholders) : db.lookup(c.key, c.placeholders);
    EXPECT_EQ(got, c.expected);
  }
}

// The same folder is loaded once for each destination, since the flag is fixed when the manager is
// created. The text "<$a>" becomes "<$b!>" and then "<B!>" with the export words, and "<domestic>"
// with the domestic ones.
TEST_F(LangDBTest, ReplaceMapFollowsTheDestination) {
  const std::wstring dir = folder("lookup", kLookupFiles);
  const std::vector<std::pair<std::shared_ptr<DESTINATION::Destination>, std::wstring>> cases = {
      {nullptr, L"<B!>"}, {destination(true), L"<B!>"}, {destination(false), L"<domestic>"}};
  for (const auto& [dest, expected] : cases) {
    auto manager = LangDBManager::createLangDBManager(dest, dir);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getLangDB()->lookup(L"chain", {}), expected);
  }
}

// One wording folder and the language environment it is loaded under. In lookups, a pair with
// equal key and value states that the text must not have been loaded.
struct LoadCase {
  const char* what;
  const char* lang;  // LANG
  Files files;
  std::wstring language;  // the language chosen
  std::vector<std::pair<std::wstring, std::wstring>> lookups;
};

// Both languages define the same id, so the text found for "hello" tells which file was read, and
// "hello" itself that neither was.
const char kEnglish[] = R"({"hello": "Hello"})";
const char kJapanese[] = R"({"hello": "こんにちは"})";
const char kJapaneseLocales[] =
    R"({"default": "english", "locales": [{"language": "japanese", "locale_id": [1041]}]})";

// Covers the choice of language and what a damaged folder leads to; a manager is expected in every
// row, even without a setting file. The id 1041 is written in several ways: 0x411, octal 02021
// (1024 + 16 + 1), and 0x70411, whose low 16 bits are 0x0411. One bad locale_id drops the whole
// map, including the good entries before it, and the default language is taken. The language name
// stays the chosen one even when the texts come from the default's file.
TEST_F(LangDBTest, LoadingTable) {
  const std::vector<LoadCase> cases = {
      {"wording.json missing", "ja_JP.UTF-8", {{"english.json", kEnglish}}, L"", {{L"hello", L"hello"}}},
      {"wording.json malformed",
       "ja_JP.UTF-8",
       {{"wording.json", R"({"default": "english", )"}, {"english.json", kEnglish}},
       L"",
       {{L"hello", L"hello"}}},
      {"wording.json without default",
       "ja_JP.UTF-8",
       {{"wording.json", R"({"locales": [{"language": "japanese", "locale_id": [1041]}]})"},
        {"japanese.json", kJapanese}},
       L"",
       {{L"hello", L"hello"}}},
      {"wording.json without locales",
       "ja_JP.UTF-8",
       {{"wording.json", R"({"default": "english"})"}, {"english.json", kEnglish}},
       L"",
       {{L"hello", L"hello"}}},
      {"wording.json not an object",
       "ja_JP.UTF-8",
       {{"wording.json", R"(["default", "locales"])"}, {"english.json", kEnglish}},
       L"",
       {{L"hello", L"hello"}}},
      {"malformed locale_id empties the map, the default stays",
       "ja_JP.UTF-8",
       {{"wording.json", R"({"default": "English", "locales": [{"language": "japanese", "locale_id": [1041]},
                                                              {"language": "arabic", "locale_id": ["0x0401", "arabic"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"english",
       {{L"hello", L"Hello"}}},
      {"locale_id out of range",
       "ja_JP.UTF-8",
       {{"wording.json",
         R"({"default": "english", "locales": [{"language": "japanese", "locale_id": ["0x411", "99999999999999999999999"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"english",
       {{L"hello", L"Hello"}}},
      {"hexadecimal locale_id string, language lower-cased",
       "ja_JP.UTF-8",
       {{"wording.json",
         R"({"default": "english", "locales": [{"language": "JAPANESE", "locale_id": ["0x411"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"japanese",
       {{L"hello", L"こんにちは"}}},
      {"octal locale_id string",
       "ja_JP.UTF-8",
       {{"wording.json",
         R"({"default": "english", "locales": [{"language": "japanese", "locale_id": ["02021"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"japanese",
       {{L"hello", L"こんにちは"}}},
      {"only the low 16 bits count",
       "ja_JP.UTF-8",
       {{"wording.json",
         R"({"default": "english", "locales": [{"language": "japanese", "locale_id": ["0x70411"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"japanese",
       {{L"hello", L"こんにちは"}}},
      {"two entries for one id: the later wins",
       "ja_JP.UTF-8",
       {{"wording.json", R"({"default": "english", "locales": [{"language": "japanese", "locale_id": [1041]},
                                                              {"language": "english", "locale_id": ["0x0411"]}]})"},
        {"english.json", kEnglish},
        {"japanese.json", kJapanese}},
       L"english",
       {{L"hello", L"Hello"}}},
      {"UI language without an entry",
       "fr_FR.UTF-8",
       {{"wording.json", kJapaneseLocales}, {"english.json", kEnglish}, {"japanese.json", kJapanese}},
       L"english",
       {{L"hello", L"Hello"}}},
      {"default names a missing file",
       "fr_FR.UTF-8",
       {{"wording.json", R"({"default": "german", "locales": []})"}, {"english.json", kEnglish}},
       L"german",
       {{L"hello", L"hello"}}},
      {"chosen language without a file: the default's file",
       "ja_JP.UTF-8",
       {{"wording.json", kJapaneseLocales}, {"english.json", kEnglish}},
       L"japanese",
       {{L"hello", L"Hello"}}},
      {"language file not valid UTF-8",
       "C",
       {{"wording.json", kDefaultEnglish}, {"english.json", "{\"hello\": \"Hello\", \"bye\": \"\xff\xfe\"}"}},
       L"english",
       {{L"hello", L"hello"}, {L"bye", L"bye"}}},
      {"language file malformed",
       "C",
       {{"wording.json", kDefaultEnglish}, {"english.json", R"({"hello": "Hello", "bye": )"}},
       L"english",
       {{L"hello", L"hello"}}},
      {"member that is not a string",
       "C",
       {{"wording.json", kDefaultEnglish},
        {"english.json", R"({"count": 5, "list": ["a"], "hello": "Hello"})"}},
       L"english",
       {{L"count", L"count"}, {L"list", L"list"}, {L"hello", L"Hello"}}},
      {"one id in two names: the name sorting last wins",
       "C",
       {{"wording.json", kDefaultEnglish}, {"english.json", R"({"z|hello": "last", "a|hello": "first"})"}},
       L"english",
       {{L"hello", L"last"}, {L"a", L"first"}}},
      {"a language name that leaves the folder is not opened",
       "C",
       {{"wording.json", R"({"default": "../outside", "locales": []})"}},
       L"../outside",
       {{L"hello", L"hello"}}},
  };
  // What the last case would reach if the name were used as a path.
  std::ofstream(machine.path() / "outside.json") << kEnglish;
  // Numbers the folders so that each row starts with an empty one. With a shared folder, a
  // language file left by an earlier row would be found in the rows that test its absence.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before the manager is created: the language is chosen during the load, and a
    // later change would not reach the loaded wording.
    env.setLanguage(c.lang);
    auto manager = LangDBManager::createLangDBManager(nullptr, folder("load" + std::to_string(n++), c.files));
    ASSERT_TRUE(manager && manager->getLangDB());
    EXPECT_EQ(manager->getLanguage(), c.language);
    for (const auto& [key, expected] : c.lookups)
      EXPECT_EQ(manager->getLangDB()->lookup(key, {}), expected) << "key";
  }
}

// Runs the wording files of the source tree against real locale names. LANGUAGE takes precedence
// over LANG, so "en_US.UTF-8" with "ja" gives Japanese, and French, which has no entry, gives the
// default English.
TEST_F(LangDBTest, LanguageFromTheEnvironment) {
  struct Case {
    const char* lang;
    const char* language;  // LANGUAGE
    std::wstring chosen;
    std::wstring caption;  // not_admin_error_caption
  };
  const std::vector<Case> cases = {
      {"ja_JP.UTF-8", nullptr, L"japanese", L"管理者権限が必要です"},
      {"ar_EG.UTF-8", nullptr, L"arabic", L"يلزم امتلاك صلاحيات المسؤول"},
      {"fr_FR.UTF-8", nullptr, L"english", L"Administrator rights required"},
      {"en_US.UTF-8", "ja", L"japanese", L"管理者権限が必要です"},
  };
  // These are the files in the source tree, not copies made by the test. Changing the caption
  // text, the default language or the locale entries there means changing the table above too.
  const std::wstring shipped = (fs::path(TB_SOURCE_DIR) / "wording" / "files").wstring();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + (c.language ? c.language : "-"));
    env.setLanguage(c.lang, c.language);
    auto manager = LangDBManager::createLangDBManager(nullptr, shipped);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getLanguage(), c.chosen);
    EXPECT_EQ(manager->getLangDB()->lookup(L"not_admin_error_caption", {}), c.caption);
  }
}

// Starts each test from an installed folder with two texts and one replace word, "$w", so that a
// change to the texts and a change to the replace map can be told apart in "Hello $w".
class OverlayTest : public LangDBTest {
 protected:
  void SetUp() override {
    env.setLanguage("C");
    manager = LangDBManager::createLangDBManager(
        nullptr, folder("installed", {{"wording.json", kDefaultEnglish},
                                      {"english.json", R"({"hello": "Hello $w", "kept": "Kept"})"},
                                      {"wording_replace_map.json", R"({"exp": {"$w": "World"}})"}}));
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use manager and
    // db without checking them again.
    ASSERT_TRUE(manager && manager->getLangDB());
    db = manager->getLangDB();
  }
  // Reads through the pointer taken in SetUp and does not ask the manager again. If overlay or
  // restore put a new database in place of the old one, the tests would see the old texts and
  // fail.
  std::wstring text(const wchar_t* key) const { return db->lookup(key, {}); }

  std::shared_ptr<LangDBManager> manager;
  std::shared_ptr<LangDB> db;  // held as screens hold it: overlay and restore change it in place
};

// The chosen language is English, so the overlay's Japanese file plays no part and "hello" keeps
// its installed text. Only "$w" changes, from "World" to "Earth", and the overlay still counts as
// a success.
TEST_F(OverlayTest, FolderWithoutLanguageFileStillMergesItsReplaceMap) {
  const std::wstring overlay =
      folder("overlay", {{"japanese.json", R"({"hello": "other language"})"},
                         {"wording_replace_map.json", R"({"exp": {"$w": "Earth"}})"}});
  ASSERT_TRUE(manager->overlayWording(overlay));
  EXPECT_EQ(text(L"hello"), L"Hello Earth");
  EXPECT_EQ(text(L"kept"), L"Kept");
}

// The name "new|kept" adds one id and overwrites another. The overlay has no replace map, so the
// installed "$w" still applies to the new text. After the restore, "new" is unknown again and
// comes back as its key.
TEST_F(OverlayTest, OverlayThenRestore) {
  const std::wstring overlay =
      folder("overlay", {{"english.json", R"({"hello": "Overlaid $w", "new|kept": "New"})"}});
  ASSERT_TRUE(manager->overlayWording(overlay));
  EXPECT_EQ(text(L"hello"), L"Overlaid World");
  EXPECT_EQ(text(L"new"), L"New");
  EXPECT_EQ(text(L"kept"), L"New");
  ASSERT_TRUE(manager->restoreDefaultWording());
  EXPECT_EQ(text(L"hello"), L"Hello World");
  EXPECT_EQ(text(L"new"), L"new");
  EXPECT_EQ(text(L"kept"), L"Kept");
}

// Restoring in between does not forget the first overlay. After the second one, "a" still comes
// from the first folder, "b" from the second, and "$w" is "One" although the second folder has no
// replace map.
TEST_F(OverlayTest, SecondOverlayAddsToTheFirst) {
  ASSERT_TRUE(
      manager->overlayWording(folder("first", {{"english.json", R"({"a": "A1", "b": "B1"})"},
                                               {"wording_replace_map.json", R"({"exp": {"$w": "One"}})"}})));
  ASSERT_TRUE(manager->restoreDefaultWording());
  ASSERT_TRUE(manager->overlayWording(folder("second", {{"english.json", R"({"b": "B2"})"}})));
  EXPECT_EQ(text(L"a"), L"A1");
  EXPECT_EQ(text(L"b"), L"B2");
  EXPECT_EQ(text(L"hello"), L"Hello One");
}

// Two paths that are no folder: one that does not exist and one that is a regular file. Both must
// be reported as false and leave the installed wording in force.
TEST_F(OverlayTest, MissingFolderChangesNothing) {
  EXPECT_FALSE(manager->overlayWording((machine.path() / "absent").wstring()));
  std::ofstream(machine.path() / "plain_file") << "{}";
  EXPECT_FALSE(manager->overlayWording((machine.path() / "plain_file").wstring()));
  EXPECT_EQ(text(L"hello"), L"Hello World");
}

// The wildcard patterns have to follow the new table: if those of the old one were kept, "abc"
// would still match "a*". The last lookup shows that the replace words were exchanged as well,
// since a replace word can itself be a key.
TEST_F(LangDBTest, AssignTablesRebuildsTheWildcardTable) {
  auto db = LangDB::create({{L"a*", L"first"}}, {});
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lookup(L"abc", {}), L"first");
  ASSERT_TRUE(db->assignTables({{L"b*", L"second"}}, {{L"$x", L"y"}}));
  EXPECT_EQ(db->lookup(L"abc", {}), L"abc");
  EXPECT_EQ(db->lookup(L"bcd", {}), L"second");
  EXPECT_EQ(db->lookup(L"$x", {}), L"y");
}

// Files that are not what they seem: each is refused (with a line in the log), never followed,
// never waited on; the wording of the other files still loads.
TEST_F(LangDBTest, HostileFilesAreRefused) {
  // English is the default here, so the rows that expect "Hello" or an empty language depend only
  // on the planted file.
  env.setLanguage("C");
  // A file only root may read, outside the wording folder.
  const fs::path secret = machine.path() / "secret.json";
  std::ofstream(secret) << R"({"hello": "secret"})";
  // The test owns this file and can read it, so a link that was followed would show up as the text
  // "secret" and not as a failure to open.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    std::string planted;  // the file that is replaced by a link or a FIFO
    bool fifo;            // otherwise a link to the secret
    std::wstring language;
    std::wstring hello;
  };
  // A refused language file leaves the language chosen but gives no texts; a refused setting file
  // leaves even the language empty. A refused replace map costs only the replace words, so "Hello"
  // is still found.
  const std::vector<Case> cases = {
      {"language file linked to another file", "english.json", false, L"english", L"hello"},
      {"setting file linked to another file", "wording.json", false, L"", L"hello"},
      {"language file that is a FIFO", "english.json", true, L"english", L"hello"},
      {"setting file that is a FIFO", "wording.json", true, L"", L"hello"},
      {"replace map that is a FIFO", "wording_replace_map.json", true, L"english", L"Hello"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Files files = {{"wording.json", kDefaultEnglish},
                   {"english.json", R"({"hello": "Hello"})"},
                   {"wording_replace_map.json", R"({"exp": {}})"}};
    const fs::path dir = folder("hostile" + std::to_string(n++), files);
    // The regular file has to go first: both mkfifo and the creation of a symbolic link fail when
    // the name already exists.
    fs::remove(dir / c.planted);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((dir / c.planted).c_str(), 0644), 0);
    } else {
      fs::create_symlink(secret, dir / c.planted);
    }
    // The load runs on a thread of its own so that the wait below can time out. The async policy
    // is needed, as a deferred call would not start until get() and the wait would not measure it.
    auto loading = std::async(std::launch::async,
                              [&] { return LangDBManager::createLangDBManager(nullptr, dir.wstring()); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // A reader blocked on the FIFO: a writer lets it go, so that the test ends.
      const int writer = ::open((dir / c.planted).c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when no reader has the FIFO open, hence the check.
      // Closing the writer at once gives a waiting reader the end of the file.
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the load waited on " << c.planted;
    }
    // Joins the load and passes on an exception it threw. After a timeout the test goes on to here
    // as well, which is why the reader has to be released first.
    auto manager = loading.get();
    ASSERT_TRUE(manager && manager->getLangDB());
    EXPECT_EQ(manager->getLanguage(), c.language);
    EXPECT_EQ(manager->getLangDB()->lookup(L"hello", {}), c.hello);
  }
}

// A FIFO swapped in for the language file while the wording loads: no load ever waits on it. A
// load that blocked could never be released (the FIFO it opened is gone), so the test ends the
// program then instead of hanging.
TEST_F(LangDBTest, FifoSwappedInNeverBlocksALoad) {
  env.setLanguage("C");
  const fs::path dir =
      folder("swapped", {{"wording.json", kDefaultEnglish}, {"english.json", R"({"hello": "Hello"})"}});
  // Set only after the loads have ended, so that the file keeps changing under each of them.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path fifo = dir / "next.fifo";
    const fs::path file = dir / "next.json";
    // Each round puts a FIFO and then a regular file under the name english.json. A rename
    // replaces the target in one step, so the name is never missing in between, and it frees
    // next.fifo for the next round's mkfifo.
    while (!stop) {
      if (::mkfifo(fifo.c_str(), 0644) == 0) ::rename(fifo.c_str(), (dir / "english.json").c_str());
      // The temporary stream is closed before the rename that follows, so a load that opens the
      // regular file finds the complete JSON text, never a half-written one.
      std::ofstream(file) << R"({"hello": "Hello"})";
      ::rename(file.c_str(), (dir / "english.json").c_str());
    }
  });
  std::atomic<bool> done{false};
  // Loads run on a second thread so that the main thread can notice a load that does not return.
  // Two hundred repetitions raise the chance that a swap falls into the middle of one.
  std::thread loads([&] {
    for (int i = 0; i < 200; ++i) {
      auto manager = LangDBManager::createLangDBManager(nullptr, dir.wstring());
      EXPECT_TRUE(manager && manager->getLangDB());
      if (manager) {
        const std::wstring hello = manager->getLangDB()->lookup(L"hello", {});
        // Both answers are right: "Hello" when the regular file was met, the id "hello" when the
        // FIFO was met and refused. What the test demands is that the load returns and yields a
        // database.
        EXPECT_TRUE(hello == L"Hello" || hello == L"hello")
            << "text " << std::string(hello.begin(), hello.end());
      }
    }
    done = true;
  });
  if (!tessaband::test::eventually([&] { return done.load(); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "a wording load blocked on a FIFO\n");
    // Ends the process without destructors. Joining a blocked thread would hang, and destroying a
    // std::thread that is still joinable calls std::terminate.
    std::_Exit(1);
  }
  // The order matters: the loads are joined while the swapper is still running, and only then is
  // it told to stop. Stopping it first would leave the remaining loads with a file that no longer
  // changes.
  loads.join();
  stop = true;
  swapper.join();
}

// Wildcard ids are matched without backtracking, and deep nesting is refused rather than followed:
// none of these lookups may take long or crash, and each gives the answer an ECMAScript engine
// would give (a refused id counts as an invalid pattern).
TEST_F(LangDBTest, HostileWildcardIds) {
  // With 64 letters to share out among many stars, a matcher that tries one split after another
  // would not finish in practical time once the last character fails to match.
  const std::wstring many(64, L'a');
  // A balanced pattern of 30,000 groups around "x*". If it were followed it would match "xyz", so
  // getting the key back shows that it was refused; a recursive parser could exhaust the stack on
  // it.
  std::wstring deep;
  for (int i = 0; i < 30000; ++i) deep += L'(';
  deep += L"x*";
  for (int i = 0; i < 30000; ++i) deep += L')';
  struct Case {
    const char* what;
    LangDB::Table table;
    std::wstring key;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"many stars, no match", {{L"a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", L"found"}}, many + L"c", many + L"c"},
      {"many stars, a match", {{L"a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", L"found"}}, many + L"b", L"found"},
      {"nested repetition, no match", {{L"(a+)+(a+)+(a+)+*b", L"found"}}, many, many},
      {"nested repetition, a match", {{L"(a+)+(a+)+(a+)+*b", L"found"}}, many + L"b", L"found"},
      {"30,000 nested groups", {{deep, L"deep"}, {L"exact", L"found"}}, L"xyz", L"xyz"},
      {"30,000 nested groups leave exact ids", {{deep, L"deep"}, {L"exact", L"found"}}, L"exact", L"found"},
      {"a few nested groups are fine", {{L"((((x*))))", L"nested"}}, L"xxx", L"nested"},
      {"an id longer than 4096 characters", {{std::wstring(5000, L'x') + L"*", L"long"}}, L"xyz", L"xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = LangDB::create(c.table, {});
    ASSERT_TRUE(db);
    EXPECT_EQ(db->lookup(c.key, {}), c.expected);
    // The contextual candidate starts with "panel_" and matches none of these ids, so the same
    // answer is expected from the key alone. The patterns are run against a second, longer key on
    // the way.
    EXPECT_EQ(db->lookupWithContext(L"panel", c.key, {}), c.expected);
  }
}

// Replace words that grow a text without bound end the lookup at once with the key itself; growth
// within the bound is applied as before.
TEST_F(LangDBTest, GrowingReplaceWordsAreBounded) {
  // Each word multiplies the text by 1000. "a" becomes 1000 "b", which is within the bound of
  // 65,536 characters; replacing those would give 1,000,000 characters, so the lookup ends at the
  // second word.
  const LangDB::OrderedMap growing = {
      {L"a", std::wstring(1000, L'b')}, {L"b", std::wstring(1000, L'c')}, {L"c", std::wstring(1000, L'd')}};
  auto db = LangDB::create({{L"t", L"a"}, {L"small", L"x"}}, growing);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->lookup(L"t", {}), L"t");
  // The fallback is the key as the caller gave it, without the context in front.
  EXPECT_EQ(db->lookupWithContext(L"panel", L"t", {}), L"t");
  EXPECT_EQ(db->lookup(L"small", {}), L"x");
  // A placeholder value that would pass the bound likewise.
  EXPECT_EQ(db->lookup(L"small", {{L"x", std::wstring(70000, L'x')}}), L"small");
  // Growth within the bound, traced: "a-a" becomes "bb-bb" through the first word, and each "b"
  // then becomes "cc", giving "cccc-cccc".
  auto fine = LangDB::create({{L"t", L"a-a"}}, {{L"a", L"bb"}, {L"b", L"cc"}});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->lookup(L"t", {}), L"cccc-cccc");
  // A text longer than the bound is refused as it is found, whether a word stands in it or not.
  const std::size_t mark = tessaband::test::LogCapture::mark();
  // The word "z" does not stand in the 70,000 characters, so no replacement makes the text grow;
  // its own length is what gets it refused. The short text in the same database is unaffected.
  auto longText = LangDB::create({{L"long", std::wstring(70000, L'y')}, {L"short", L"y"}}, {{L"z", L"w"}});
  ASSERT_TRUE(longText);
  EXPECT_EQ(longText->lookup(L"long", {}), L"long");
  EXPECT_EQ(longText->lookup(L"short", {}), L"y");
  EXPECT_NE(tessaband::test::LogCapture::since(mark).find(
                "wording lookup failed, key=long: the text is longer than 65536 characters"),
            std::string::npos);
}

// A language file, setting or replace map nested past the parser's bound (here 100,000 levels) is
// refused at once with a line saying so and a line naming the file; a downloaded overlay so nested
// changes none of the texts shown.
TEST_F(LangDBTest, DeeplyNestedFilesAreRefusedWithALine) {
  env.setLanguage("C");
  // The brackets balance, so the value is well-formed JSON and its depth is the only ground for
  // refusing it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string tooDeep = "wording file refused: nested deeper than 256 levels";
  {
    const std::size_t mark = tessaband::test::LogCapture::mark();
    const std::wstring dir =
        folder("deep", {{"wording.json", kDefaultEnglish},
                        {"english.json", R"({"deep": )" + deep + R"(, "hello": "Hello"})"}});
    auto manager = LangDBManager::createLangDBManager(nullptr, dir);
    ASSERT_TRUE(manager && manager->getLangDB());
    // "hello" is an ordinary member beside the deep one, yet it is lost too: a file is taken as a
    // whole or not at all.
    EXPECT_EQ(manager->getLangDB()->lookup(L"hello", {}), L"hello");
    const std::string log = tessaband::test::LogCapture::since(mark);
    EXPECT_NE(log.find(tooDeep), std::string::npos) << log;
    EXPECT_NE(
        log.find("language file refused (not a JSON object: truncated, empty or of another type), path=" +
                 (fs::path(dir) / "english.json").string()),
        std::string::npos)
        << log;
  }
  auto manager = LangDBManager::createLangDBManager(
      nullptr, folder("installed", {{"wording.json", kDefaultEnglish},
                                    {"english.json", R"({"hello": "Hello $w"})"},
                                    {"wording_replace_map.json", R"({"exp": {"$w": "World"}})"}}));
  ASSERT_TRUE(manager && manager->getLangDB());
  // Taken again after the installed wording has loaded, so the lines checked below can only come
  // from the overlay and not from the first half of the test.
  const std::size_t mark = tessaband::test::LogCapture::mark();
  // The return value is left unchecked; the test holds the overlay to the text shown and to the
  // log lines only.
  manager->overlayWording(
      folder("overlay", {{"english.json", R"({"hello": )" + deep + "}"},
                         {"wording_replace_map.json", R"({"exp": {"$w": )" + deep + "}}"}}));
  // One text proves two things: "Hello" that the overlay's language file added nothing, and
  // "World" that its replace map left "$w" alone.
  EXPECT_EQ(manager->getLangDB()->lookup(L"hello", {}), L"Hello World");
  const std::string log = tessaband::test::LogCapture::since(mark);
  EXPECT_NE(log.find(tooDeep), std::string::npos) << log;
  EXPECT_NE(log.find("replace map malformed"), std::string::npos) << log;
}

// A language file that is truncated, empty or of another JSON type is refused with a line that
// names it; the texts are their ids then.
// Each refused language file is named in the log; the default language's file stands in for a
// refused one of the user's language, and without a file that gives texts every text is its id.
TEST_F(LangDBTest, ABadLanguageFileIsRefusedWithALineNamingIt) {
  env.setLanguage("ja_JP.UTF-8");
  constexpr char kSetting[] =
      R"({"default": "english", "locales": [{"language": "japanese", "locale_id": [1041]}]})";
  const std::string notObject =
      "language file refused (not a JSON object: truncated, empty or of another type)";
  // The second kind of refusal: the file parses as an object but has no string member, as with {}
  // or a number for "hello".
  const std::string noTexts = "language file refused (no texts in it)";
  // One pair of language files with the log lines they must cause. A null file pointer and an
  // empty string differ: the first leaves the file out, the second creates an empty file, which is
  // refused with a line.
  struct Case {
    const char* name;
    const char* japanese;  // null: no file
    const char* english;
    std::vector<std::pair<std::string, std::string>> lines;  // the text and the file it names
    const wchar_t* hello;                                    // the text found for "hello"
  };
  const Case cases[] = {
      {"truncated", R"({"hello": )", nullptr, {{notObject, "japanese.json"}}, L"hello"},
      {"empty", "", nullptr, {{notObject, "japanese.json"}}, L"hello"},
      {"of another type", R"(["hello"])", nullptr, {{notObject, "japanese.json"}}, L"hello"},
      {"an object without texts", "{}", nullptr, {{noTexts, "japanese.json"}}, L"hello"},
      {"texts of another type", R"({"hello": 1})", nullptr, {{noTexts, "japanese.json"}}, L"hello"},
      {"both refused", "", "{}", {{notObject, "japanese.json"}, {noTexts, "english.json"}}, L"hello"},
      {"the default stands in",
       R"({"hello": )",
       R"({"hello": "Hello"})",
       {{notObject, "japanese.json"}},
       L"Hello"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files{{"wording.json", kSetting}};
    if (c.japanese) files.emplace_back("japanese.json", c.japanese);
    if (c.english) files.emplace_back("english.json", c.english);
    const fs::path dir = folder("refused" + std::to_string(n++), files);
    const std::size_t mark = tessaband::test::LogCapture::mark();
    auto manager = LangDBManager::createLangDBManager(nullptr, dir.wstring());
    ASSERT_TRUE(manager && manager->getLangDB());
    EXPECT_EQ(manager->getLangDB()->lookup(L"hello", {}), c.hello);
    // Derived from the expected text: a row with texts expects "Hello", and one without expects
    // the id "hello". A new row whose text equals its id would break this check.
    EXPECT_EQ(manager->hasTexts(), std::wstring(c.hello) != L"hello");
    const std::string log = tessaband::test::LogCapture::since(mark);
    // Text and path are searched for as one string, so a refusal that names the wrong file fails.
    // In the row where both files are refused, each must have its own line.
    for (const auto& [text, file] : c.lines)
      EXPECT_NE(log.find(text + ", path=" + (dir / file).string()), std::string::npos) << text << "\n" << log;
    // When neither the chosen nor the default language gives texts, one more line names the
    // folder, in addition to the lines about single files.
    if (!manager->hasTexts()) {
      EXPECT_NE(log.find("no usable language file in " + dir.string()), std::string::npos) << log;
    }
  }
}

}  // namespace
