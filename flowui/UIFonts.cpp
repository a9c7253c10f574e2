#include "flowui/UIFonts.h"

#include "flowui/UIConstants.h"

namespace tessaband::flowui {

namespace {

// The face names per language; all hold "Tahoma".
const wchar_t* const kDefaultFaceNotJapanese = L"Tahoma";
const wchar_t* const kDefaultFaceJapanese = L"Tahoma";
const wchar_t* const kTitleFaceNotJapanese = L"Tahoma";
const wchar_t* const kTitleFaceJapanese = L"Tahoma";
const wchar_t* const kComponentFaceNotJapanese = L"Tahoma";
const wchar_t* const kComponentFaceJapanese = L"Tahoma";

// MulDiv(points, 96, 72): rounded to nearest.
int pointsToPixels(int points) { return (points * 96 + 36) / 72; }

wxFont makeFont(int points, wxFontWeight weight, const wchar_t* face) {
  return wxFont(wxSize(0, pointsToPixels(points)), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, weight, false,
                wxString(face));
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

}  // namespace tessaband::flowui
