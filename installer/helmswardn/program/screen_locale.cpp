/*
 * Keeps one toolkit locale for the process, made from the user's UI language on first use and held
 * until released.
 */
#include "installer/helmswardn/program/screen_locale.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <memory>
#include <string>

#include "common/UILanguage.h"

namespace tessaband::helmswardn {

namespace {
std::unique_ptr<wxLocale>& screenLocale() {
  static std::unique_ptr<wxLocale> locale;
  return locale;
}
}  // namespace

void useScreenLocale() {
  auto& locale = screenLocale();
  if (locale) return;
  locale = std::make_unique<wxLocale>();
  const std::wstring name = UILanguage::getUILanguageIsoName() + L"_" + UILanguage::getUILanguageIsoCountry();
  if (const wxLanguageInfo* info = wxLocale::FindLanguageInfo(wxString(name))) {
    // Init logs a message when the system lacks the locale; this mutes it until the block ends.
    wxLogNull quiet;
    locale->Init(info->Language);
  }
}

// Does nothing when no locale was set, as after a command run.
void releaseScreenLocale() { screenLocale().reset(); }

}  // namespace tessaband::helmswardn
