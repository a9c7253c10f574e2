#include "platform/fonts/font_faces.h"

#include <fontconfig/fontconfig.h>

#include "platform/internal.h"

namespace tessaband::platform::fonts {

namespace {

// Whether an installed font bears the family name `face`.
bool installed(FcConfig* config, const std::string& face) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  bool found = false;
  if (pattern != nullptr && objects != nullptr &&
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str())) == FcTrue) {
    if (FcFontSet* fonts = FcFontList(config, pattern, objects)) {
      found = fonts->nfont > 0;
      FcFontSetDestroy(fonts);
    }
  }
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  return found;
}

}  // namespace

std::string bindFamily(const std::string& family, const std::string& face) {
  if (family.empty() || face.empty()) return "a font family binding needs both names";
  // A strong binding puts `face` right after `family` among the names asked for, above the
  // language of the text; a weak one (fontconfig's own aliases) would rank below it.
  const std::string rules =
      "<?xml version=\"1.0\"?>\n"
      "<fontconfig>\n"
      "  <alias binding=\"strong\">\n"
      "    <family>" +
      internal::xmlText(family) +
      "</family>\n"
      "    <accept><family>" +
      internal::xmlText(face) +
      "</family></accept>\n"
      "  </alias>\n"
      "</fontconfig>\n";
  // The configuration the toolkit's text layout uses: the current one, made now when it is not yet.
  FcConfig* config = FcConfigGetCurrent();
  if (config == nullptr) return "the font configuration cannot be loaded";
  if (!installed(config, face)) return "no installed font has the family \"" + face + "\"";
  if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcFalse) !=
      FcTrue)
    return "the font configuration does not take the binding of \"" + family + "\" to \"" + face + "\"";
  return std::string();
}

}  // namespace tessaband::platform::fonts
