#pragma once
// The wording files, the language choice and the tables behind LangDB.
//
// The folder "wording" beside the running program holds:
//   wording.json                {"default": language, "locales": [{"language": name,
//                                "locale_id": [Windows language ids]}, ...]}
//   <language>.json             {"id": text, "id1|id2": text, ...}
//   wording_replace_map.json    {"dom": {word: replacement, ...}, "exp": {...}}
// Language names are used in lower case. Not locked: created before the program's other threads
// start; overlay and restore run on the GUI thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "programhelpers/Destination.h"
#include "wording/LangDB.h"

class LangDBManager {
 public:
  using LocaleMap = std::map<std::uint16_t, std::wstring>;

  // Loads the wording of the folder "wording" beside the running program for the user's interface
  // language; the destination picks the replace words (none: export). Empty on failure.
  static std::shared_ptr<LangDBManager> createLangDBManager(
      const std::shared_ptr<DESTINATION::Destination>& destination);
  // The same over a given wording folder (the public form passes the executable's).
  static std::shared_ptr<LangDBManager> createLangDBManager(
      const std::shared_ptr<DESTINATION::Destination>& destination, const std::wstring& wordingDirectory);

  explicit LangDBManager(std::uint32_t destinationFlag);
  virtual ~LangDBManager() = default;

  // The database built at load time; overlay and restore change its tables in place.
  std::shared_ptr<LangDB> getLangDB() const { return m_database; }
  // The chosen language (lower case).
  std::wstring getLanguage() const { return m_language; }
  // Whether a language file gave texts at load time; without one every text is its id.
  bool hasTexts() const { return m_hasTexts; }

  // Merges the chosen language's file and the replace map of `directory` (a downloaded package's
  // wording folder) into the wording in force. False, changing nothing, when the folder does not
  // exist or anything fails.
  bool overlayWording(const std::wstring& directory);
  // Back to the wording loaded at start. The overlaid entries stay with the manager, so a later
  // overlay adds to the earlier one.
  bool restoreDefaultWording();

  // Locale map from the "locales" array: every "locale_id" element (number or string) read with
  // C strtol rules, base 0, low 16 bits kept; a later entry for an id wins. An element that holds
  // no number or one out of range leaves the map empty.
  static LocaleMap parseLocales(const nlohmann::json& locales);
  // Adds every string member of the parsed object to `table`: the name split at "|", each
  // non-empty piece an id (members in ascending byte order, so the last name wins). `parsed` is
  // null (discarded) when the file did not parse; nothing is added then.
  static void parseWordingTable(const nlohmann::json& parsed, LangDB::Table& table);
  // The section "dom" (flag 0) or "exp" (any other flag) of the folder's replace map; empty when
  // the file, its parse or the section fails.
  static LangDB::OrderedMap readReplaceMap(const std::wstring& directory, std::uint32_t destinationFlag);

 private:
  void setWordingDirectory(const std::wstring& directory);
  void readWordingSetting();
  void chooseLanguage();
  bool loadWording();

  std::uint32_t m_destinationFlag;  // 0 domestic, otherwise export
  std::wstring m_wordingDirectory;
  std::wstring m_language;
  std::wstring m_defaultLanguage;
  LocaleMap m_localeMap;
  LangDB::Table m_currentTable;
  LangDB::Table m_defaultTable;
  LangDB::OrderedMap m_currentReplaceMap;
  LangDB::OrderedMap m_defaultReplaceMap;
  std::shared_ptr<LangDB> m_database;
  bool m_hasTexts = false;
};
