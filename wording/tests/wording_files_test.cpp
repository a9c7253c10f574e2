// Checks of the wording files as they are shipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "testsupport/machine_root.h"
#include "wording/LangDBManager.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// TB_SOURCE_DIR comes from the build, so the checks read the files in the source tree and need no
// installed copy.
const fs::path kFiles = fs::path(TB_SOURCE_DIR) / "wording" / "files";

// Binary mode keeps the bytes as they stand on disk, including a byte-order mark. A file that
// cannot be opened gives an empty string, which then fails to parse as JSON.
std::string readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Member names that stand twice in one object (the DOM parser silently keeps one of them).
class DuplicateFinder : public nlohmann::json_sax<json> {
 public:
  // One entry for each repeat after the first, so a name that stands three times in one object is
  // listed twice.
  std::vector<std::string> duplicates;

  // The value callbacks only return true, which lets the parse go on; the finder looks at names,
  // not values.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object gets its own set, so a name may recur in a nested or sibling object:
    // {"a":{"a":1}} gives no duplicate, {"a":1,"a":2} gives one.
    m_objects.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // The parser reports a key only inside an open object, so back() has a set to work on.
    // insert() gives false in second when the name is already there.
    if (!m_objects.back().insert(name).second) duplicates.push_back(name);
    return true;
  }
  bool end_object() override {
    m_objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Stopping here makes sax_parse return false, which the test reports as a file that does not
    // parse.
    return false;
  }

 private:
  // The names seen so far in each object still open, innermost last.
  std::vector<std::set<std::string>> m_objects;
};

// With exceptions off, broken JSON gives a discarded value instead of a throw; is_object() is
// false for it, and at() throws.
json parseFile(const std::string& name) { return json::parse(readBytes(kFiles / name), nullptr, false); }

// The languages of wording.json, in its order.
std::vector<std::string> languages() {
  std::vector<std::string> names;
  const json setting = parseFile("wording.json");
  for (const auto& entry : setting.at("locales")) names.push_back(entry.at("language").get<std::string>());
  // The other tests loop over this list, and an empty one would let those loops pass with nothing
  // checked. ADD_FAILURE records the failure and still lets the function return its value, which a
  // fatal assertion would not.
  if (names.size() != 3) ADD_FAILURE() << "wording.json names " << names.size() << " languages";
  return names;
}

LangDB::Table table(const std::string& language) {
  LangDB::Table t;
  // Going through the manager's own parser lets the checks see the ids and texts as it makes them.
  LangDBManager::parseWordingTable(parseFile(language + ".json"), t);
  return t;
}

// Both ends of a range belong to it, and one character in one range is enough. An empty text gives
// false.
bool hasCharIn(const std::wstring& text, const std::vector<std::pair<wchar_t, wchar_t>>& ranges) {
  for (wchar_t c : text)
    for (const auto& [low, high] : ranges)
      if (c >= low && c <= high) return true;
  return false;
}

class WordingFilesTest : public ::testing::Test {
 protected:
  tessaband::test::MachineRoot machine;  // keeps any log set-up inside a machine of the test's own
};

TEST_F(WordingFilesTest, EveryFileParsesWithoutByteOrderMarkOrDuplicateNames) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kFiles)) {
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    EXPECT_EQ(entry.path().extension(), ".json");
    const std::string bytes = readBytes(entry.path());
    // rfind from position 0 can match only at the very start, so it gives 0 for a file with the
    // mark and npos for others. The check stands apart because the JSON parser skips such a mark
    // without an error.
    EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "byte-order mark";
    DuplicateFinder finder;
    EXPECT_TRUE(json::sax_parse(bytes, &finder)) << "does not parse";
    EXPECT_TRUE(finder.duplicates.empty())
        << "twice: " << (finder.duplicates.empty() ? "" : finder.duplicates[0]);
  }
  // The three language files, wording.json and wording_replace_map.json. A file added to the
  // folder must be counted here.
  EXPECT_EQ(files, 5);
}

TEST_F(WordingFilesTest, LocalesCoverTheLanguageTable) {
  const json setting = parseFile("wording.json");
  ASSERT_TRUE(setting.is_object());
  ASSERT_TRUE(setting["default"].is_string());
  EXPECT_EQ(setting["default"], "english");
  EXPECT_EQ(languages(), (std::vector<std::string>{"english", "japanese", "arabic"}));
  // Every id of the interface-language table for these languages, and no other.
  const std::map<std::wstring, std::wstring> byIso = {
      {L"en", L"english"}, {L"ja", L"japanese"}, {L"ar", L"arabic"}};
  LangDBManager::LocaleMap expected;
  // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (unsigned id = 1; id <= 0xFFFF; ++id) {
    auto it = byIso.find(
        UILanguage::getLocaleInfo(UILanguage::LOCALE_SISO639LANGNAME, static_cast<std::uint16_t>(id)));
    if (it != byIso.end()) expected[static_cast<std::uint16_t>(id)] = it->second;
  }
  // Pins the size of the table, so that an empty expected map cannot agree with an equally empty
  // parse.
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(LangDBManager::parseLocales(setting["locales"]), expected);
  for (const auto& language : languages())
    EXPECT_TRUE(fs::is_regular_file(kFiles / (language + ".json"))) << language;
}

TEST_F(WordingFilesTest, LanguageFilesHoldStringsAndValidWildcards) {
  for (const auto& language : languages()) {
    SCOPED_TRACE(language);
    const json file = parseFile(language + ".json");
    ASSERT_TRUE(file.is_object());
    for (auto it = file.begin(); it != file.end(); ++it) {
      EXPECT_TRUE(it.value().is_string()) << it.key();
      EXPECT_FALSE(StringUtl::fromUtf8(it.key()).empty()) << "a name that is empty or not UTF-8";
    }
    for (const auto& [id, text] : table(language)) {
      if (id.find(L'*') == std::wstring::npos) continue;
      // Only the star is rewritten, so "a_*_b" becomes "a_.*_b". Other characters of the id keep
      // their regex meaning, and an unclosed bracket, for example, makes the constructor throw.
      const std::wstring pattern = std::regex_replace(id, std::wregex(LR"(\*)"), L".*");
      EXPECT_NO_THROW(std::wregex(pattern, std::regex_constants::ECMAScript)) << StringUtl::toUtf8(id);
    }
  }
}

TEST_F(WordingFilesTest, EveryRequiredIdHasTextInEveryLanguage) {
  std::ifstream list(fs::path(TB_SOURCE_DIR) / "wording" / "tests" / "required_ids.txt");
  std::vector<std::wstring> required;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) required.push_back(StringUtl::fromUtf8(line));
  // A list that is missing or cut short would otherwise leave the loops below with little or
  // nothing to check.
  ASSERT_GE(required.size(), 25u);
  for (const auto& language : languages()) {
    const LangDB::Table t = table(language);
    for (const auto& id : required) {
      auto it = t.find(id);
      EXPECT_TRUE(it != t.end() && !it->second.empty()) << language << ": " << StringUtl::toUtf8(id);
    }
  }
}

// The main dialog's list book finds the page of a clicked title by its text, so two pages with one
// title would show the wrong page.
TEST_F(WordingFilesTest, PageTitlesOfTheMainDialogDifferInEveryLanguage) {
  const std::vector<std::wstring> pages = {L"available_program", L"update_settings",
                                           L"updatable_drivers_notification", L"log_transmission", L"about"};
  for (const auto& language : languages()) {
    const LangDB::Table t = table(language);
    std::map<std::wstring, std::wstring> pageOfTitle;
    for (const auto& page : pages) {
      auto it = t.find(page);
      ASSERT_TRUE(it != t.end()) << language << ": " << StringUtl::toUtf8(page);
      // The map is keyed by title, so a second page with the same title is not inserted: fresh is
      // false and other points to the earlier page, which the message names.
      const auto [other, fresh] = pageOfTitle.emplace(it->second, page);
      EXPECT_TRUE(fresh) << language << ": " << StringUtl::toUtf8(page) << " has the title of "
                         << StringUtl::toUtf8(other->second);
    }
  }
}

TEST_F(WordingFilesTest, PlaceholderWordsOfEnglishStandInEveryLanguage) {
  const LangDB::Table english = table("english");
  // A dollar sign and the letters or underscores after it; a digit or a space ends the word.
  const std::wregex word(LR"(\$[A-Za-z_]+)");
  for (const auto& language : languages()) {
    const LangDB::Table other = table(language);
    for (const auto& [id, text] : english) {
      for (std::wsregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
        auto found = other.find(id);
        // The word may stand anywhere in the translated text, since word order differs between
        // languages. An id that the language lacks fails as well.
        EXPECT_TRUE(found != other.end() && found->second.find(it->str()) != std::wstring::npos)
            << language << ": " << StringUtl::toUtf8(id) << " lacks " << StringUtl::toUtf8(it->str());
      }
    }
  }
}

TEST_F(WordingFilesTest, ProductNameStandsInBothMarkets) {
  const json map = parseFile("wording_replace_map.json");
  ASSERT_TRUE(map.is_object());
  for (const char* section : {"dom", "exp"}) {
    // Must come before the loop: map is const, and operator[] on a const object needs a name that
    // exists.
    ASSERT_TRUE(map.contains(section) && map[section].is_object()) << section;
    for (auto it = map[section].begin(); it != map[section].end(); ++it)
      EXPECT_TRUE(it.value().is_string()) << it.key();
  }
  // The last argument picks the market, 0 for the domestic map and 1 for the exported one.
  const LangDB::OrderedMap domestic = LangDBManager::readReplaceMap(kFiles.wstring(), 0);
  const LangDB::OrderedMap exported = LangDBManager::readReplaceMap(kFiles.wstring(), 1);
  ASSERT_TRUE(domestic.count(L"$manager") && exported.count(L"$manager"));
  EXPECT_NE(domestic.at(L"$manager"), exported.at(L"$manager"));
  EXPECT_NE(domestic.at(L"$manager").find(L"MARVU"), std::wstring::npos);
  EXPECT_EQ(exported.at(L"$manager").find(L"MARVU"), std::wstring::npos);
}

TEST_F(WordingFilesTest, JapaneseAndArabicAreWrittenInTheirScripts) {
  const std::map<std::string, std::vector<std::pair<wchar_t, wchar_t>>> scripts = {
      {"japanese", {{0x3040, 0x30FF}, {0x4E00, 0x9FFF}}},  // kana, CJK ideographs
      {"arabic", {{0x0600, 0x06FF}}},
  };
  for (const auto& [language, ranges] : scripts) {
    // One character of the script is enough, so Latin words may stand within a text, but a text of
    // Latin letters alone, such as "OK", fails.
    for (const auto& [id, text] : table(language))
      EXPECT_TRUE(hasCharIn(text, ranges)) << language << ": " << StringUtl::toUtf8(id);
  }
}

}  // namespace
