#pragma once
// Pictures and icons embedded into the program (types "BITMAP" and "ICON", platform/version_resource.h),
// found by name without ASCII case. A name is only ever a key of the embedded table, never a path.
#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/icon.h>

#include <string>

namespace tessaband::flowui {

// The picture of that name, without a mask; an invalid bitmap when there is none or it cannot be read.
wxBitmap loadResourceBitmap(const std::wstring& name);
// The icon of that name; an invalid icon when there is none or it cannot be read.
wxIcon loadResourceIcon(const std::wstring& name);
// Every size of the icon of that name (an icon file holds several; a picture one), for the place
// that shows it to choose from; an empty bundle when there is none or it cannot be read.
wxBitmapBundle loadResourceIconBundle(const std::wstring& name);

}  // namespace tessaband::flowui
