/*
 * Picks the user's wording language, fills a LangDB with its texts and the market's replace words,
 * and can later lay another folder's files over them. Creation runs in a fixed order: the folder
 * is set, the setting file maps the system's language id to a language name, then the language
 * file and the replace map are loaded. The manager keeps copies of the tables in force and of
 * those first loaded; an overlay is merged onto the former, a restore assigns the latter. Both go
 * into the same LangDB object, so its holders see the new texts without fetching another.
 */
#include "wording/LangDBManager.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/BoundedJson.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "platform/files.h"
#include "programhelpers/JsonUtl.h"
#include "programhelpers/ModuleUtl.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kSettingFile[] = L"wording.json";
constexpr wchar_t kReplaceMapFile[] = L"wording_replace_map.json";
// Wording files are small; anything larger is not one of ours.
constexpr std::uintmax_t kMaxFileSize = 16u * 1024u * 1024u;

// The whole file; false when it cannot be opened or read, or is larger than kMaxFileSize. It is
// opened without following a link in its place and without blocking (a FIFO swapped in would hold
// the reader), and read only when the opened file is a regular file.
bool readWholeFile(const fs::path& path, std::string& out) {
  try {
    std::error_code ec;
    const tessaband::platform::files::Descriptor fd =
        tessaband::platform::files::openRegularForReading(path, ec);
    if (!fd.valid()) {
      // A missing file is passed over silently here because its meaning depends on the caller: the
      // setting and language readers log an error, while an absent replace map is only an
      // information line.
      if (ec != std::errc::no_such_file_or_directory)
        TB_LOG_ERROR(L"wording file refused (" << tessaband::logging::widen(ec.message())
                                               << L": a link or not a regular file), path="
                                               << path.wstring());
      return false;
    }
    std::vector<char> bytes;
    if (!tessaband::platform::files::readOpenRegularFile(fd, kMaxFileSize, bytes)) {
      TB_LOG_ERROR(L"wording file refused (too large or unreadable), path=" << path.wstring());
      return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
  } catch (...) {
    // Any exception, a failed allocation included, becomes an unreadable file, so callers have one
    // failure path to handle.
    return false;
  }
}

// The parsed file: a discarded value when it does not parse (invalid UTF-8 included) or is nested
// deeper than the bounded parser allows (a downloaded overlay is read here too); the caller's line
// names the file.
nlohmann::json parseJson(const std::string& text) {
  std::string why;
  // On failure the returned value is discarded, and is_object() is false for it; callers therefore
  // test the type instead of catching a parse error.
  nlohmann::json parsed = BoundedJson::parse(text, &why);
  if (!why.empty()) TB_LOG_ERROR(L"wording file refused: " << tessaband::logging::widen(why));
  return parsed;
}

// The language file "<language>.json" of the folder. A name that would leave the folder is never
// opened.
bool readLanguageFile(const std::wstring& directory, const std::wstring& language, std::string& out) {
  // The explicit length 2 puts the null character into the search set; without it the literal
  // would end at the slash. A slash could lead out of the folder, or replace it altogether with an
  // absolute path, and a null would cut the name short when the file is opened. A bare ".." is
  // harmless: it becomes the file name "...json".
  if (language.find_first_of(std::wstring(L"/\0", 2)) != std::wstring::npos) {
    TB_LOG_ERROR(L"language name refused: " << language);
    return false;
  }
  const fs::path path = fs::path(directory) / (language + L".json");
  if (readWholeFile(path, out)) return true;
  TB_LOG_ERROR(L"language file cannot be read, path=" << path.wstring());
  return false;
}

// The language file of the folder, read and parsed; false, with a line naming the file, when it
// cannot be read or is no JSON object.
bool readLanguageObject(const std::wstring& directory, const std::wstring& language, nlohmann::json& out) {
  std::string content;
  if (!readLanguageFile(directory, language, content)) return false;
  nlohmann::json parsed = parseJson(content);
  if (!parsed.is_object()) {
    TB_LOG_ERROR(L"language file refused (not a JSON object: truncated, empty or of another type), path="
                 << (fs::path(directory) / (language + L".json")).wstring());
    return false;
  }
  // The output is assigned only after the type check, so a failed read leaves the caller's value
  // as it was.
  out = std::move(parsed);
  return true;
}

// The text of a "locale_id" element: a string as it stands, a number as JSON writes it.
std::string localeIdText(const nlohmann::json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_number()) return element.dump();
  // Other types give an empty text, which parseLocales then rejects as malformed.
  return std::string();
}

}  // namespace

LangDBManager::LangDBManager(std::uint32_t destinationFlag) : m_destinationFlag(destinationFlag) {}

std::shared_ptr<LangDBManager> LangDBManager::createLangDBManager(
    const std::shared_ptr<DESTINATION::Destination>& destination) {
  try {
    const std::wstring executableDirectory = ModuleUtl::getExecutableDirectory();
    if (executableDirectory.empty()) {
      // Never a relative folder that would resolve in the current directory.
      TB_LOG_ERROR(L"the executable's folder cannot be read");
      return nullptr;
    }
    return createLangDBManager(destination, (fs::path(executableDirectory) / L"wording").wstring());
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<LangDBManager> LangDBManager::createLangDBManager(
    const std::shared_ptr<DESTINATION::Destination>& destination, const std::wstring& wordingDirectory) {
  TB_TRACE_IN();
  try {
    // Without a destination the export wording applies: flag 1 selects the "exp" section of the
    // replace map, flag 0 the "dom" section.
    const std::uint32_t flag = destination == nullptr || destination->isExport() ? 1u : 0u;
    auto manager = std::make_shared<LangDBManager>(flag);
    // The order matters: the setting is looked for in this folder, and loadWording needs the
    // language chosen from it.
    manager->setWordingDirectory(wordingDirectory);
    manager->readWordingSetting();
    if (!manager->loadWording()) {
      TB_LOG_ERROR(L"the wording database cannot be made");
      TB_TRACE_OUT();
      return nullptr;
    }
    TB_LOG_INFO(L"language=" << manager->m_language << L" ids=" << manager->m_currentTable.size());
    TB_TRACE_OUT();
    return manager;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << tessaband::logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
  }
  TB_TRACE_OUT();
  return nullptr;
}

void LangDBManager::setWordingDirectory(const std::wstring& directory) { m_wordingDirectory = directory; }

void LangDBManager::readWordingSetting() {
  const fs::path path = fs::path(m_wordingDirectory) / kSettingFile;
  std::string content;
  if (!readWholeFile(path, content)) {
    TB_LOG_ERROR(L"wording setting cannot be read, path=" << path.wstring());
  } else {
    const nlohmann::json setting = parseJson(content);
    if (setting.is_object() && setting.contains("locales") && setting.contains("default")) {
      // Language names are lowercased here and in parseLocales because they become file names:
      // "EN-US" opens "en-us.json", which matters on a case-sensitive file system.
      m_defaultLanguage = StringUtl::toLower(JsonUtl::getWString(setting["default"]));
      m_localeMap = parseLocales(setting["locales"]);
    } else {
      TB_LOG_ERROR(L"wording setting malformed or without \"default\" and \"locales\", path="
                   << path.wstring());
    }
  }
  // Runs even when the setting could not be used, so that the default language still gets its
  // chance.
  chooseLanguage();
}

// Maps each 16-bit language id to its language name. Entries of the wrong shape are skipped one by
// one, but a single malformed id discards the whole map, which leaves the choice to the default
// language. An id listed twice goes to the later entry.
LangDBManager::LocaleMap LangDBManager::parseLocales(const nlohmann::json& locales) {
  LocaleMap map;
  if (!locales.is_array()) return map;
  for (const auto& entry : locales) {
    const std::wstring language = StringUtl::toLower(JsonUtl::getWStringMember(entry, "language"));
    if (!entry.is_object()) continue;
    auto ids = entry.find("locale_id");
    if (ids == entry.end() || !ids->is_array()) continue;
    for (const auto& element : *ids) {
      const std::string text = localeIdText(element);
      const char* begin = text.c_str();
      char* end = nullptr;
      // strtol reports overflow only through errno and never clears it, so an older ERANGE would
      // otherwise reject a good id.
      errno = 0;
      // Base 0 takes the notation from the prefix: "0x0409" and "1033" both give 1033, whereas a
      // leading zero means octal, so "010" gives 8.
      const long value = std::strtol(begin, &end, 0);
      if (end == begin || errno == ERANGE) {
        TB_LOG_ERROR(L"malformed locale_id " << tessaband::logging::widen(element.dump())
                                             << L": no language is taken from \"locales\"");
        return LocaleMap();
      }
      // Only the low 16 bits count, the width of the id it is compared with: 0x10409 is stored as
      // 0x0409.
      map[static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu)] = language;
    }
  }
  return map;
}

void LangDBManager::chooseLanguage() {
  const std::uint16_t id = UILanguage::getUserDefaultUILanguage();
  if (auto it = m_localeMap.find(id); it != m_localeMap.end()) m_language = it->second;
  // Covers both an id absent from the map and an entry whose language name is empty.
  if (m_language.empty()) m_language = m_defaultLanguage;
}

// Adds to the table without clearing it, replacing texts of ids already there. This is what lets
// overlayWording pass a full table and change only the ids its file names.
void LangDBManager::parseWordingTable(const nlohmann::json& parsed, LangDB::Table& table) {
  if (!parsed.is_object()) {
    TB_LOG_ERROR(L"language file does not parse as an object: nothing added");
    return;
  }
  // nlohmann's object map keeps the members in ascending byte order of their UTF-8 names.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) {
      TB_LOG_ERROR(L"wording member skipped, its value is not a string: "
                   << tessaband::logging::widen(it.key()));
      continue;
    }
    const std::wstring text = StringUtl::fromUtf8(it.value().get<std::string>());
    const std::wstring name = StringUtl::fromUtf8(it.key());
    std::size_t start = 0;
    // One member can serve several ids separated by bars: "A|B" stores its text under "A" and
    // under "B". The loop also runs with start equal to the size, as after the bar of "A|"; that
    // empty piece, like the one in "A||B", is dropped by the test below.
    while (start <= name.size()) {
      std::size_t bar = name.find(L'|', start);
      if (bar == std::wstring::npos) bar = name.size();
      // A later member wins. With members "OK" and "OK|YES", "OK" sorts first, so the id OK ends
      // with the text of "OK|YES".
      if (bar > start) table[name.substr(start, bar - start)] = text;
      start = bar + 1;
    }
  }
}

// Every failure to read or parse gives an empty map, which callers treat as no replace words; it
// never stops the loading.
LangDB::OrderedMap LangDBManager::readReplaceMap(const std::wstring& directory,
                                                 std::uint32_t destinationFlag) {
  LangDB::OrderedMap map;
  const fs::path path = fs::path(directory) / kReplaceMapFile;
  std::string content;
  if (!readWholeFile(path, content)) {
    TB_LOG_INFO(L"no replace map, path=" << path.wstring());
    return map;
  }
  const nlohmann::json parsed = parseJson(content);
  const char* section = destinationFlag == 0 ? "dom" : "exp";
  if (!parsed.is_object() || !parsed.contains(section) || !parsed[section].is_object()) {
    TB_LOG_ERROR(L"replace map malformed or without section " << section << L", path=" << path.wstring());
    return map;
  }
  const nlohmann::json& words = parsed[section];
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (!it.value().is_string()) {
      TB_LOG_ERROR(L"replace word skipped, its value is not a string: "
                   << tessaband::logging::widen(it.key()));
      continue;
    }
    map[StringUtl::fromUtf8(it.key())] = StringUtl::fromUtf8(it.value().get<std::string>());
  }
  return map;
}

bool LangDBManager::loadWording() {
  // The chosen language's file, else the default language's: the first that gives texts.
  m_hasTexts = false;
  for (const std::wstring* language : {&m_language, &m_defaultLanguage}) {
    // With equal names a second round would only read the same file again and log the same
    // failure.
    if (language == &m_defaultLanguage && m_defaultLanguage == m_language) break;
    nlohmann::json parsed;
    if (!readLanguageObject(m_wordingDirectory, *language, parsed)) continue;
    LangDB::Table table;
    parseWordingTable(parsed, table);
    // An object whose members are all skipped, for example because none has a string value, counts
    // as unusable too, so the default language is tried.
    if (table.empty()) {
      TB_LOG_ERROR(L"language file refused (no texts in it), path="
                   << (fs::path(m_wordingDirectory) / (*language + L".json")).wstring());
      continue;
    }
    m_currentTable.swap(table);
    m_hasTexts = true;
    break;
  }
  if (!m_hasTexts)
    TB_LOG_ERROR(L"no usable language file in " << m_wordingDirectory << L": the texts are their ids");
  m_currentReplaceMap = readReplaceMap(m_wordingDirectory, m_destinationFlag);
  m_database = LangDB::create(m_currentTable, m_currentReplaceMap);
  // Taken before any overlay can change the current tables; restoreDefaultWording depends on these
  // copies.
  m_defaultTable = m_currentTable;
  m_defaultReplaceMap = m_currentReplaceMap;
  // Missing texts are no failure: the database is then made without them and lookups return the
  // ids. Only a database that could not be created gives false.
  return m_database != nullptr;
}

bool LangDBManager::overlayWording(const std::wstring& directory) {
  TB_TRACE_IN();
  bool ok = false;
  try {
    std::error_code ec;
    // The error_code form reports an inaccessible folder as false instead of throwing.
    if (!fs::is_directory(fs::path(directory), ec)) {
      TB_LOG_ERROR(L"overlay folder does not exist, path=" << directory);
    } else if (m_database != nullptr) {
      // Merged aside and kept only once the database took them.
      LangDB::Table table = m_currentTable;
      LangDB::OrderedMap replaceMap = m_currentReplaceMap;
      nlohmann::json parsed;
      // The overlay may lack a usable language file or replace map; whatever it has is merged, and
      // the call still succeeds if the database accepts the result.
      if (readLanguageObject(directory, m_language, parsed)) parseWordingTable(parsed, table);
      for (auto& [word, replacement] : readReplaceMap(directory, m_destinationFlag))
        replaceMap[word] = replacement;
      // The database copies both tables and keeps its old ones on failure. Swapping the manager's
      // tables only afterwards keeps the two in step, so the next overlay builds on what is really
      // in force.
      if (m_database->assignTables(table, replaceMap)) {
        m_currentTable.swap(table);
        m_currentReplaceMap.swap(replaceMap);
        ok = true;
      }
    }
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"exception: " << tessaband::logging::widen(e.what()));
  } catch (...) {
    TB_LOG_ERROR(L"unknown exception");
  }
  TB_TRACE_OUT();
  return ok;
}

bool LangDBManager::restoreDefaultWording() {
  TB_TRACE_IN();
  bool ok = false;
  try {
    // The saved tables are copied, not moved, so the wording can be restored any number of times.
    ok = m_database != nullptr && m_database->assignTables(m_defaultTable, m_defaultReplaceMap);
  } catch (...) {
    ok = false;
  }
  TB_TRACE_OUT();
  return ok;
}
