#include "wording/LangDB.h"

#include <memory>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

// Wildcard ids are matched by PCRE2's DFA matcher over 32-bit code units (a wchar_t each).
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include "common/Logging.h"
#include "programhelpers/MainStringUtl.h"
#include "wording/text_replace.h"

namespace {

// Every "*" of a wildcard id as ".*", in one pass.
std::wstring starsAsRunsOfAnything(const std::wstring& id) {
  std::wstring pattern;
  pattern.reserve(id.size());
  for (wchar_t c : id) {
    if (c == L'*') pattern += L'.';
    pattern += c;
  }
  return pattern;
}

// Bounds of a wildcard id's pattern: nesting of groups, length and the matcher's work space.
constexpr std::uint32_t kMaxPatternNesting = 32;
constexpr std::size_t kMaxPatternLength = 4096;
constexpr std::size_t kDfaWorkspace = 4096;

std::u32string codeUnits(const std::wstring& text) { return std::u32string(text.begin(), text.end()); }

std::string pcreMessage(int code) {
  PCRE2_UCHAR buffer[160];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer / sizeof buffer[0]);
  std::string text;
  for (int i = 0; i < n; ++i) text += buffer[i] < 0x80 ? static_cast<char>(buffer[i]) : '?';
  return text;
}

}  // namespace

// A wildcard id's pattern, compiled once when the tables are assigned; `code` is null for a pattern
// that is refused (too long, too deeply nested, not valid), which fails every lookup that reaches it.
struct LangDB::CompiledWildcard {
  std::shared_ptr<pcre2_code> code;
};

namespace {

std::shared_ptr<pcre2_code> compileWildcard(const std::wstring& pattern) {
  if (pattern.size() > kMaxPatternLength) {
    TB_LOG_ERROR(L"wildcard id refused: longer than " << kMaxPatternLength << L" characters");
    return nullptr;
  }
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  pcre2_set_parens_nest_limit(context.get(), kMaxPatternNesting);
  pcre2_set_compile_extra_options(context.get(), PCRE2_EXTRA_ALT_BSUX);
  const std::u32string units = codeUnits(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(units.data()), units.size(),
                    PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY, &error,
                    &offset, context.get()),
      &pcre2_code_free);
  if (!code) {
    TB_LOG_ERROR(L"wildcard id refused at " << offset << L": "
                                            << tessaband::logging::widen(pcreMessage(error)));
    return nullptr;
  }
  return std::shared_ptr<pcre2_code>(code.release(), &pcre2_code_free);
}

// Whether the compiled pattern matches the whole `key`. The DFA matcher reads the key once and never
// backtracks, so no id makes a lookup take time beyond key length times pattern length. Throws
// std::regex_error (as an invalid pattern) when the pattern was refused or cannot be matched.
bool matchesWhole(const pcre2_code* code, const std::u32string& subject, pcre2_match_data* match,
                  std::vector<int>& workspace) {
  if (!code) throw std::regex_error(std::regex_constants::error_badrepeat);
  const int rc =
      pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                      PCRE2_ANCHORED | PCRE2_ENDANCHORED, match, nullptr, workspace.data(), workspace.size());
  if (rc >= 0) {
    // The longest match comes first: the key matches whole when it ends at the key's end.
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(match);
    return span[0] == 0 && span[1] == subject.size();
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  TB_LOG_ERROR(L"wildcard id cannot be matched: " << tessaband::logging::widen(pcreMessage(rc)));
  throw std::regex_error(std::regex_constants::error_complexity);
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
      newWildcards[starsAsRunsOfAnything(id)] = text;
    }
    std::vector<CompiledWildcard> newCompiled;
    newCompiled.reserve(newWildcards.size());
    for (const auto& entry : newWildcards)
      newCompiled.push_back(CompiledWildcard{compileWildcard(entry.first)});
    auto newReplaceWords = std::make_shared<const TextReplace::Words>(newReplaceMap);
    m_table.swap(newTable);
    m_replaceMap.swap(newReplaceMap);
    m_replaceWords = std::move(newReplaceWords);
    m_wildcardTable.swap(newWildcards);
    m_compiledWildcards = std::make_shared<const std::vector<CompiledWildcard>>(std::move(newCompiled));
    ++m_generation;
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
  if (m_wildcardTable.empty() || !m_compiledWildcards) return false;
  // The patterns were compiled when the tables were assigned, in the table's order.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  if (!match) throw std::bad_alloc();
  std::vector<int> workspace(kDfaWorkspace);
  const std::u32string subject = codeUnits(key);
  auto compiled = m_compiledWildcards->begin();
  for (const auto& entry : m_wildcardTable) {
    if (matchesWhole(compiled->code.get(), subject, match.get(), workspace)) {
      text = entry.second;
      return true;
    }
    ++compiled;
  }
  return false;
}

std::wstring LangDB::postProcess(std::wstring text, const OrderedMap& placeholders) const {
  if (text.find(L'\\') != std::wstring::npos) text = StringUtl::unescape(text);
  TextReplace::replaceEach(text, placeholders);
  if (m_replaceWords) TextReplace::replaceEach(text, *m_replaceWords);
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
