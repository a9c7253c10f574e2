/*
 * Turns embedded resources into wx pictures and icons. The loaders fetch the bytes by name, make
 * sure the image handlers are registered and decode from memory. A failure at any step, exceptions
 * included, ends in an invalid or empty object, so callers test the result and need no error
 * handling.
 */
#include "flowui/ResourceImages.h"

#include <wx/imagbmp.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <cstdint>
#include <vector>

#include "common/StringUtl.h"
#include "platform/version_resource.h"

namespace tessaband::flowui {

namespace {

// An empty result stands for an empty name, one that cannot be converted to UTF-8, and a failed
// lookup.
std::vector<std::uint8_t> loadBytes(const char* type, const std::wstring& name) {
  std::string key;
  std::vector<std::uint8_t> bytes;
  if (name.empty() || !StringUtl::tryToUtf8(name, key)) return bytes;
  if (!platform::findEmbeddedResource(type, key, bytes)) bytes.clear();
  return bytes;
}

// Runs before each decoding; the lookup keeps a handler from being added twice. wxImage owns the
// handlers it is given.
void addHandlers() {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO)) wxImage::AddHandler(new wxICOHandler);
}

wxImage loadImage(const char* type, const std::wstring& name) {
  const std::vector<std::uint8_t> bytes = loadBytes(type, name);
  if (bytes.empty()) return wxImage();
  addHandlers();
  wxLogNull quiet;  // a damaged picture gives an invalid image, not a message box
  // The stream reads from the vector without copying it, so bytes has to live as long as the
  // stream.
  wxMemoryInputStream stream(bytes.data(), bytes.size());
  wxImage image;
  if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY)) return wxImage();
  return image;
}

}  // namespace

wxBitmap loadResourceBitmap(const std::wstring& name) {
  try {
    wxImage image = loadImage(platform::bitmap_resource_type, name);
    if (!image.IsOk()) return wxBitmap();
    image.SetMask(false);
    return wxBitmap(image);
  } catch (...) {
    return wxBitmap();
  }
}

wxIcon loadResourceIcon(const std::wstring& name) {
  try {
    wxImage image = loadImage(platform::icon_resource_type, name);
    if (!image.IsOk()) return wxIcon();
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
  } catch (...) {
    return wxIcon();
  }
}

wxBitmapBundle loadResourceIconBundle(const std::wstring& name) {
  try {
    const std::vector<std::uint8_t> bytes = loadBytes(platform::icon_resource_type, name);
    if (bytes.empty()) return wxBitmapBundle();
    addHandlers();
    wxLogNull quiet;
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    const int count = wxImage::GetImageCount(stream, wxBITMAP_TYPE_ANY);
    wxVector<wxBitmap> sizes;
    // A count of 3 tries indexes 0, 1 and 2. A count of 0 still gets one try at index 0, in case
    // the picture can be read although none was counted.
    for (int index = 0; index < count || (count == 0 && index == 0); ++index) {
      // Each size is decoded from a fresh stream, since reading moves the position; a size that
      // fails is left out and the others still count.
      wxMemoryInputStream from(bytes.data(), bytes.size());
      wxImage image;
      if (image.LoadFile(from, wxBITMAP_TYPE_ANY, index)) sizes.push_back(wxBitmap(image));
    }
    return sizes.empty() ? wxBitmapBundle() : wxBitmapBundle::FromBitmaps(sizes);
  } catch (...) {
    return wxBitmapBundle();
  }
}

}  // namespace tessaband::flowui
