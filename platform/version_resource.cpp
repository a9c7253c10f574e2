/*
 * Keeps a process-wide table of embedded resources and reads version data from one of them.
 * registerEmbeddedResources fills the table and findEmbeddedResource copies an entry out, both
 * under the registry's mutex; versionInfo fetches the version block that way, so registration has
 * to come first. The block is plain text with one key=value line per entry: buildVersionBlock
 * writes this form and queryVersionValue searches it.
 */
#include "platform/version_resource.h"
#include "platform/thread_annotations.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace tessaband::platform {

namespace {

// Resource names compare without ASCII case, as Windows resource names do; types compare exactly.
struct NameLess {
  static unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
  }
  // Insertion and lookup share this order, so "Icon" and "ICON" are one key under the same type.
  // Only A to Z are folded, which keeps the order independent of the locale.
  bool operator()(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::lexicographical_compare(
        a.second.begin(), a.second.end(), b.second.begin(), b.second.end(), [](char x, char y) {
          return fold(static_cast<unsigned char>(x)) < fold(static_cast<unsigned char>(y));
        });
  }
};

// entries holds pointers and sizes, not copies, so registered data must stay alive for as long as
// lookups can happen.
struct Registry {
  Mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<const unsigned char*, std::size_t>, NameLess>
      entries GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry instance;  // made on first use, also during static initialisation
  return instance;
}

constexpr const char* kTranslationPath = "\\VarFileInfo\\Translation";

// Reads exactly four hex digits of either case: "04b0" runs through 0, 4, 0x4b and 0x4b0. out is
// untouched on failure.
bool parseHex16(const std::string& text, std::size_t pos, std::uint16_t& out) {
  if (pos + 4 > text.size()) return false;
  std::uint16_t value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  out = value;
  return true;
}

}  // namespace

void registerEmbeddedResources(const EmbeddedResource* resources, std::size_t count) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  for (std::size_t i = 0; i < count; ++i) {
    if (resources[i].type == nullptr || resources[i].name == nullptr) continue;
    // A repeated key replaces the earlier data and size, so the last registration wins.
    r.entries[{resources[i].type, resources[i].name}] = {resources[i].data, resources[i].size};
  }
}

bool findEmbeddedResource(const std::string& type, const std::string& name, std::vector<std::uint8_t>& out) {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  auto it = r.entries.find({type, name});
  if (it == r.entries.end()) return false;
  out.assign(it->second.first, it->second.first + it->second.second);
  return true;
}

std::size_t versionInfoSize() {
  std::vector<std::uint8_t> block;
  return versionInfo(block) ? block.size() : 0;
}

bool versionInfo(std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> block;
  // An empty block counts as missing, so versionInfoSize can use 0 for "none".
  if (!findEmbeddedResource(version_resource_type, version_resource_name, block) || block.empty())
    return false;
  out = std::move(block);
  return true;
}

// The first line with a matching key decides. value changes only on success, and a string value
// comes back as its bare bytes, with no terminating zero.
bool queryVersionValue(const std::vector<std::uint8_t>& block, const std::string& subBlock,
                       std::vector<std::uint8_t>& value) {
  std::string text(block.begin(), block.end());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The split is at the first "=", so a value may contain one but a key may not. The key must
    // match exactly, case included.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, subBlock) != 0 || eq != subBlock.size()) continue;
    std::string rest = line.substr(eq + 1);
    if (subBlock != kTranslationPath) {
      value.assign(rest.begin(), rest.end());
      return true;
    }
    // "llllcccc llllcccc ..." -> 4 bytes per pair, little-endian.
    std::vector<std::uint8_t> bytes;
    std::size_t p = 0;
    while (p < rest.size()) {
      if (rest[p] == ' ') {
        ++p;
        continue;
      }
      std::uint16_t language = 0, codePage = 0;
      // Example: "040904b0" gives language 0x0409 and code page 0x04b0, stored as 09 04 b0 04.
      if (!parseHex16(rest, p, language) || !parseHex16(rest, p + 4, codePage)) return false;
      p += 8;
      // Eight digits must be followed by a space or the end, so a longer run of digits fails and
      // is not read as two pairs.
      if (p < rest.size() && rest[p] != ' ') return false;
      bytes.push_back(static_cast<std::uint8_t>(language & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(language >> 8));
      bytes.push_back(static_cast<std::uint8_t>(codePage & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(codePage >> 8));
    }
    value = std::move(bytes);
    return true;
  }
  return false;
}

// Repeats each string under every translation; with no translations, no string is written. Nothing
// is escaped, so a newline in a name or value, or "=" in a name, would change how
// queryVersionValue splits the line. The hex digits are lower case, and a subBlock has to spell
// them the same way.
std::vector<std::uint8_t> buildVersionBlock(const std::vector<VersionTranslation>& translations,
                                            const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string text = kTranslationPath;
  text += '=';
  for (std::size_t i = 0; i < translations.size(); ++i) {
    char pair[16];
    std::snprintf(pair, sizeof pair, "%04x%04x", translations[i].language, translations[i].codePage);
    if (i > 0) text += ' ';
    text += pair;
  }
  text += '\n';
  for (const auto& entry : strings) {
    for (const auto& t : translations) {
      char prefix[40];
      std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", t.language, t.codePage);
      text += prefix;
      text += entry.first;
      text += '=';
      text += entry.second;
      text += '\n';
    }
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tessaband::platform
