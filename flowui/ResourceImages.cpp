#include "flowui/ResourceImages.h"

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

wxImage loadImage(const char* type, const std::wstring& name) {
  std::string key;
  if (name.empty() || !StringUtl::tryToUtf8(name, key)) return wxImage();
  std::vector<std::uint8_t> bytes;
  if (!platform::findEmbeddedResource(type, key, bytes) || bytes.empty()) return wxImage();
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxLogNull quiet;  // a damaged picture gives an invalid image, not a message box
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

}  // namespace tessaband::flowui
