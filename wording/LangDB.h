#pragma once
// The wording lookup shared by every component, screen and icon: texts by wording id, wildcard ids,
// placeholders and the market's replace words. A key without text comes back unchanged.
//
// Not locked: lookups and table assignments run on one thread (the GUI thread, and the main thread
// before the GUI starts).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wording/text_replace.h"

class LangDB {
 public:
  // Wording id -> text.
  using Table = std::unordered_map<std::wstring, std::wstring>;
  // Ordered maps: placeholder -> value, replace word -> replacement, wildcard pattern -> text.
  using OrderedMap = std::map<std::wstring, std::wstring>;

  // The database over copies of both tables; empty when they cannot be assigned.
  static std::shared_ptr<LangDB> create(const Table& table, const OrderedMap& replaceMap);

  virtual ~LangDB() = default;

  // Copies both (a copy of the object's own member is skipped) and rebuilds the wildcard table.
  // False when anything fails; the database then keeps the tables it had.
  bool assignTables(const Table& table, const OrderedMap& replaceMap);

  // The text of `key`: the exact entry, else the replacement of `key` as a replace word, else the
  // text of the first wildcard id (in ascending pattern order) that matches the whole key; then
  // escapes, placeholders (ascending) and replace words (ascending) applied in that order. Not
  // found, or a wildcard id that is no valid regular expression (or nests groups deeper than 32,
  // or is longer than 4096 characters), a text longer than 65,536 characters, or replacements that
  // would make it longer or rewrite it more than 64 times its greatest length in all: `key` itself,
  // unprocessed, and an error logged. The replace words are prepared when the tables are assigned;
  // a lookup's replacements then take time linear in the text, the places where words stand and
  // the number of words (not their length). Wildcard
  // ids are compiled once when the tables are assigned and matched without backtracking, in time bounded by
  // the key's and the id's lengths.
  std::wstring lookup(const std::wstring& key, const OrderedMap& placeholders) const;
  // Per-item wording: `context` + "_" + `key` first, then `key`; the text found is post-processed
  // once, as by lookup. Neither found: `key`.
  std::wstring lookupWithContext(const std::wstring& context, const std::wstring& key,
                                 const OrderedMap& placeholders) const;
  // Counts the tables assigned: a text looked up again may differ only when it has changed.
  std::uint64_t generation() const { return m_generation; }

 protected:
  LangDB() = default;

 private:
  // The unprocessed text of `key` (steps: exact, replace word, wildcard); false when none. Throws
  // std::regex_error for an invalid wildcard pattern.
  bool findText(const std::wstring& key, std::wstring& text) const;
  std::wstring postProcess(std::wstring text, const OrderedMap& placeholders) const;

  struct CompiledWildcard;

  Table m_table;
  OrderedMap m_wildcardTable;  // rebuilt from m_table by assignTables, written nowhere else
  // The patterns of m_wildcardTable compiled, in its order; replaced with it.
  std::shared_ptr<const std::vector<CompiledWildcard>> m_compiledWildcards;
  OrderedMap m_replaceMap;
  // m_replaceMap prepared for the replacements; replaced with it.
  std::shared_ptr<const TextReplace::Words> m_replaceWords;
  std::uint64_t m_generation = 0;
};
