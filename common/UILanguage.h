#pragma once
// The user's interface language. On this platform it comes from the first of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG that names a language (LANGUAGE may list several, separated by ":"), mapped
// to a Windows language id by a table; C, POSIX or nothing set mean English (United States).
#include <cstdint>
#include <string>

namespace UILanguage {

// Locale items the programs ask for.
inline constexpr std::uint32_t LOCALE_SISO639LANGNAME = 0x59;
inline constexpr std::uint32_t LOCALE_SISO3166CTRYNAME = 0x5A;

// The language id of the interface language (0 never; unknown languages give 0x0409).
std::uint16_t getUserDefaultUILanguage();
// The language id of a POSIX locale name ("ja_JP.UTF-8", "pt_BR", "he", "C"); 0 when the table
// has no such language.
std::uint16_t languageIdFromLocaleName(const std::string& localeName);
// The locale text of an item for a language id; empty for an unknown item or language id.
std::wstring getLocaleInfo(std::uint32_t item, std::uint16_t languageId);
std::wstring getUILanguageLocaleInfo(std::uint32_t item);
// ISO 639 language name ("ja") and ISO 3166 country name ("JP") of the interface language.
std::wstring getUILanguageIsoName();
std::wstring getUILanguageIsoCountry();
// True when the interface language is exactly "ar" or "he".
bool isRTLLayoutLang();
// The message-box styles of the interface language: right-aligned and right-to-left reading
// (0x180000) for a right-to-left language, none otherwise.
std::uint32_t messageBoxLayoutStyle();

}  // namespace UILanguage
