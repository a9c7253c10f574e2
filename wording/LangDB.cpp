#include "wording/LangDB.h"

#include <regex>
#include <utility>

#include "common/Logging.h"
#include "installer/helmswardn/MainStringUtl.h"

namespace {

// Every occurrence of `from` replaced by `to`, left to right; what was inserted is not scanned again.
void replaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::wstring::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::shared_ptr<LangDB> LangDB::create(const Table& table, const OrderedMap& replaceMap) {
  try {
    std::shared_ptr<LangDB> database(new LangDB());
    if (!database->assignTables(table, replaceMap)) return nullptr;
    return database;
  } catch (...) {
    return nullptr;
  }
}

bool LangDB::assignTables(const Table& table, const OrderedMap& replaceMap) {
  try {
    // Built aside and swapped in, so that a failure leaves the tables in force untouched.
    Table newTable = &table == &m_table ? m_table : table;
    OrderedMap newReplaceMap = &replaceMap == &m_replaceMap ? m_replaceMap : replaceMap;
    OrderedMap newWildcards;
    for (const auto& [id, text] : newTable) {
      if (id.find(L'*') == std::wstring::npos) continue;
      std::wstring pattern = id;
      replaceAll(pattern, L"*", L".*");
      newWildcards[pattern] = text;
    }
    m_table.swap(newTable);
    m_replaceMap.swap(newReplaceMap);
    m_wildcardTable.swap(newWildcards);
    return true;
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"the wording tables cannot be assigned: " << tessaband::logging::widen(e.what()));
    return false;
  } catch (...) {
    TB_LOG_ERROR(L"the wording tables cannot be assigned: unknown exception");
    return false;
  }
}

bool LangDB::findText(const std::wstring& key, std::wstring& text) const {
  if (auto it = m_table.find(key); it != m_table.end()) {
    text = it->second;
    return true;
  }
  if (auto it = m_replaceMap.find(key); it != m_replaceMap.end()) {
    text = it->second;
    return true;
  }
  // Compiled here, at each lookup that gets this far: only keys that miss both maps pay for it.
  for (const auto& [pattern, wildcardText] : m_wildcardTable) {
    if (std::regex_match(key, std::wregex(pattern, std::regex_constants::ECMAScript))) {
      text = wildcardText;
      return true;
    }
  }
  return false;
}

std::wstring LangDB::postProcess(std::wstring text, const OrderedMap& placeholders) const {
  if (text.find(L'\\') != std::wstring::npos) text = StringUtl::unescape(text);
  for (const auto& [placeholder, value] : placeholders) replaceAll(text, placeholder, value);
  for (const auto& [word, replacement] : m_replaceMap) replaceAll(text, word, replacement);
  return text;
}

std::wstring LangDB::lookup(const std::wstring& key, const OrderedMap& placeholders) const {
  try {
    std::wstring text;
    if (!findText(key, text)) return key;
    return postProcess(std::move(text), placeholders);
  } catch (const std::exception& e) {
    TB_LOG_ERROR(L"wording lookup failed, key=" << key << L": " << tessaband::logging::widen(e.what()));
    return key;
  } catch (...) {
    return key;
  }
}

std::wstring LangDB::lookupWithContext(const std::wstring& context, const std::wstring& key,
                                       const OrderedMap& placeholders) const {
  try {
    for (const std::wstring& candidate : {context + L"_" + key, key}) {
      std::wstring text;
      try {
        if (!findText(candidate, text)) continue;
      } catch (const std::exception& e) {
        // This candidate counts as not found, as in lookup().
        TB_LOG_ERROR(L"wording lookup failed, key=" << candidate << L": "
                                                    << tessaband::logging::widen(e.what()));
        continue;
      }
      // Processed once, like any found text: a second pass would resolve the escapes again and
      // turn a path such as C:\temp\new, written C:\\temp\\new, into a tab and a line break.
      return postProcess(std::move(text), placeholders);
    }
    return key;
  } catch (...) {
    return key;
  }
}
