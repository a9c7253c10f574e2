#include "flowui/UIFonts.h"

#include <mutex>
#include <string>

#include "common/Logging.h"
#include "flowui/UIConstants.h"
#include "platform/fonts/font_faces.h"

namespace tessaband::flowui {

namespace {

// The face names per language; all hold "Tahoma".
const wchar_t* const kDefaultFaceNotJapanese = L"Tahoma";
const wchar_t* const kDefaultFaceJapanese = L"Tahoma";
const wchar_t* const kTitleFaceNotJapanese = L"Tahoma";
const wchar_t* const kTitleFaceJapanese = L"Tahoma";
const wchar_t* const kComponentFaceNotJapanese = L"Tahoma";
const wchar_t* const kComponentFaceJapanese = L"Tahoma";

// The installed face that stands for them: a humanist sans of Tahoma's kind with Latin, Greek,
// Cyrillic and Arabic, which the product's dependencies install.
const char* const kInstalledFace = "DejaVu Sans";
const char* const kScreenFace = "Tahoma";

// MulDiv(points, 96, 72): rounded to nearest.
int pointsToPixels(int points) { return (points * 96 + 36) / 72; }

// The heights are character heights (the em, without the line's leading) at 96 dots per inch. A
// pixel size on GTK would fit the whole line into them and give a font a quarter smaller; the
// same height as a point size is what the toolkit renders at that resolution.
double pixelsToPoints(int pixels) { return pixels * 72.0 / 96.0; }

wxFont makeFont(int points, wxFontWeight weight, const wchar_t* face) {
  return wxFont(wxFontInfo(pixelsToPoints(pointsToPixels(points)))
                    .Family(wxFONTFAMILY_DEFAULT)
                    .Style(wxFONTSTYLE_NORMAL)
                    .Weight(weight)
                    .FaceName(wxString(face)));
}

}  // namespace

wxFont createDefaultFont() {
  const bool notJapanese = g_isNotJapanese.load() != 0;
  return makeFont(8, wxFONTWEIGHT_NORMAL, notJapanese ? kDefaultFaceNotJapanese : kDefaultFaceJapanese);
}

wxFont createTitleFont() {
  if (g_isNotJapanese.load() != 0) return makeFont(14, wxFONTWEIGHT_NORMAL, kTitleFaceNotJapanese);
  return makeFont(12, wxFONTWEIGHT_BOLD, kTitleFaceJapanese);
}

wxFont createComponentFont() {
  const bool notJapanese = g_isNotJapanese.load() != 0;
  return makeFont(8, wxFONTWEIGHT_NORMAL, notJapanese ? kComponentFaceNotJapanese : kComponentFaceJapanese);
}

void bindScreenFace() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string problem = platform::fonts::bindFamily(kScreenFace, kInstalledFace);
    if (!problem.empty()) TB_LOG_ERROR(L"the screens' face is not bound: " << logging::widen(problem));
  });
}

}  // namespace tessaband::flowui
