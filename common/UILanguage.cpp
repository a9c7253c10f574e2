/*
 * Works out a Windows language id from the locale environment variables and turns ids back into
 * ISO names. Locale names are tried in order against kLanguages until one yields an id, and the
 * ISO language and country are then read from the row of that id. The layout functions build on
 * the ISO language name. Nothing is cached here: each query for the interface language reads the
 * environment again.
 */
#include "common/UILanguage.h"

#include <cstdlib>
#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"

namespace UILanguage {

namespace {

struct LanguageRow {
  const char* language;  // ISO 639
  const char* country;   // ISO 3166
  std::uint16_t id;      // Windows language id
};

// The first row of a language is its default when the locale names no (known) country.
constexpr LanguageRow kLanguages[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", "IN", 0x4009}, {"en", "SG", 0x4809},
    {"ja", "JP", 0x0411}, {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04},
    {"zh", "SG", 0x1004}, {"ko", "KR", 0x0412}, {"de", "DE", 0x0407}, {"de", "AT", 0x0C07},
    {"de", "CH", 0x0807}, {"fr", "FR", 0x040C}, {"fr", "CA", 0x0C0C}, {"fr", "BE", 0x080C},
    {"fr", "CH", 0x100C}, {"it", "IT", 0x0410}, {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A},
    {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816}, {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813},
    {"ru", "RU", 0x0419}, {"pl", "PL", 0x0415}, {"cs", "CZ", 0x0405}, {"sk", "SK", 0x041B},
    {"hu", "HU", 0x040E}, {"ro", "RO", 0x0418}, {"bg", "BG", 0x0402}, {"hr", "HR", 0x041A},
    {"sl", "SI", 0x0424}, {"sr", "RS", 0x241A}, {"uk", "UA", 0x0422}, {"el", "GR", 0x0408},
    {"tr", "TR", 0x041F}, {"sv", "SE", 0x041D}, {"da", "DK", 0x0406}, {"fi", "FI", 0x040B},
    {"nb", "NO", 0x0414}, {"no", "NO", 0x0414}, {"et", "EE", 0x0425}, {"lv", "LV", 0x0426},
    {"lt", "LT", 0x0427}, {"ar", "SA", 0x0401}, {"ar", "EG", 0x0C01}, {"ar", "AE", 0x3801},
    {"he", "IL", 0x040D}, {"th", "TH", 0x041E}, {"vi", "VN", 0x042A}, {"id", "ID", 0x0421},
    {"ms", "MY", 0x043E}, {"hi", "IN", 0x0439}, {"ca", "ES", 0x0403}, {"eu", "ES", 0x042D},
    {"fa", "IR", 0x0429}, {"is", "IS", 0x040F},
};

constexpr std::uint16_t kDefaultLanguageId = 0x0409;

// Ids may repeat in the table and the first row wins: "nb" and "no" share 0x0414, so a locale of
// "no_NO" reads back as "nb".
const LanguageRow* rowOf(std::uint16_t id) {
  for (const auto& row : kLanguages) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Changes ASCII letters only, so the result does not depend on the C locale as std::tolower would.
// The table's language codes are lower case and must stay so to match.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The "C." prefix covers names with a codeset, such as "C.UTF-8", without catching others that
// merely begin with C.
bool isPlainLocale(const std::string& name) {
  return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

}  // namespace

std::uint16_t languageIdFromLocaleName(const std::string& localeName) {
  // language[_COUNTRY][.codeset][@modifier]; "-" accepted in place of "_".
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
  if (name.empty() || isPlainLocale(localeName)) return 0;
  std::size_t separator = name.find_first_of("_-");
  std::string language = lower(name.substr(0, separator));
  std::string country = separator == std::string::npos ? std::string() : upper(name.substr(separator + 1));
  const LanguageRow* fallback = nullptr;
  for (const auto& row : kLanguages) {
    if (language != row.language) continue;
    if (country == row.country) return row.id;
    // Keeps only the first row of the language while the loop goes on looking for the country.
    // "fr_ca.UTF-8" becomes "fr" and "CA" and returns 0x0C0C; "fr_LU" matches no country and ends
    // with the FR row, 0x040C.
    if (fallback == nullptr) fallback = &row;
  }
  return fallback != nullptr ? fallback->id : 0;
}

std::uint16_t getUserDefaultUILanguage() {
  try {
    std::vector<std::string> candidates;
    if (const char* list = std::getenv("LANGUAGE")) {
      std::string text = list;
      std::size_t pos = 0;
      // Empty entries are skipped. "de::fr" gives "de" (0 to 2), nothing at 3, and "fr" (4 to 6);
      // then pos is 7, past the size of 6, and the loop ends.
      while (pos <= text.size()) {
        std::size_t end = text.find(':', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) candidates.push_back(text.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const char* value = std::getenv(variable)) {
        if (*value != '\0') candidates.emplace_back(value);
      }
    }
    for (const auto& candidate : candidates) {
      // Tested before the table lookup, which gives 0 for a plain locale: "C" must end the search
      // with English instead of letting a later variable decide.
      if (isPlainLocale(candidate)) return kDefaultLanguageId;
      if (std::uint16_t id = languageIdFromLocaleName(candidate)) return id;
    }
    return kDefaultLanguageId;
  } catch (...) {
    return 0;
  }
}

std::wstring getLocaleInfo(std::uint32_t item, std::uint16_t languageId) {
  // An id without a row, 0 included, gives empty text for every item.
  const LanguageRow* row = rowOf(languageId);
  if (row == nullptr) return std::wstring();
  if (item == LOCALE_SISO639LANGNAME) return StringUtl::fromUtf8(row->language);
  if (item == LOCALE_SISO3166CTRYNAME) return StringUtl::fromUtf8(row->country);
  return std::wstring();
}

std::wstring getUILanguageLocaleInfo(std::uint32_t item) {
  return getLocaleInfo(item, getUserDefaultUILanguage());
}
std::wstring getUILanguageIsoName() { return getUILanguageLocaleInfo(LOCALE_SISO639LANGNAME); }
std::wstring getUILanguageIsoCountry() { return getUILanguageLocaleInfo(LOCALE_SISO3166CTRYNAME); }

bool isRTLLayoutLang() {
  TB_TRACE_IN();
  std::wstring name = getUILanguageIsoName();
  // The country plays no part, so the SA, EG and AE rows of "ar" all give true.
  const bool rtl = name == L"ar" || name == L"he";
  TB_TRACE_OUT();
  return rtl;
}

std::uint32_t messageBoxLayoutStyle() { return isRTLLayoutLang() ? 0x00180000u : 0u; }

}  // namespace UILanguage
