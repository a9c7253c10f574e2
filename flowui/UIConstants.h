#pragma once
// Process-wide values of the UI framework: the value and state names that builders, components and
// declarations share, the components' colours, the message-dialog kinds, the common layout file,
// the language flag and the sign that the main dialog is shown.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/StringUtl.h"

namespace tessaband::flowui {

namespace names {
// Keys of the components' colour table.
inline constexpr const wchar_t* selected = L"selected";
inline constexpr const wchar_t* disabled = L"disabled";
// The two values of a check-box model.
inline constexpr const wchar_t* check = L"check";
inline constexpr const wchar_t* uncheck = L"uncheck";
// States of a progress bar.
inline constexpr const wchar_t* stop = L"stop";
inline constexpr const wchar_t* running = L"running";
inline constexpr const wchar_t* completed = L"completed";
// The two values of a dialog's closing model: whether the close button and Escape close it.
inline constexpr const wchar_t* closing_button_enabled = L"closing_button_enabled";
inline constexpr const wchar_t* closing_button_disabled = L"closing_button_disabled";
}  // namespace names

// A colour of a component: red, green, blue. Held by shared pointers.
class ComponentColor {
 public:
  ComponentColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
      : m_red(red), m_green(green), m_blue(blue) {}
  virtual ~ComponentColor() = default;

  std::uint8_t m_red;
  std::uint8_t m_green;
  std::uint8_t m_blue;
};

// Stands for the toolkit's own colour: it is never applied.
class DefaultComponentColor : public ComponentColor {
 public:
  DefaultComponentColor() : ComponentColor(0, 0, 0) {}
};

// True when the colour is to be applied: it exists and its dynamic type is exactly ComponentColor
// (a DefaultComponentColor or any other subclass leaves the toolkit's colour).
bool isAppliedColor(const std::shared_ptr<const ComponentColor>& color);

using ComponentColorTable = std::map<std::wstring, ComponentColor, StringUtl::Utf16Less>;
// The components' colours by state name: exactly "selected" (51, 153, 255) and "disabled"
// (192, 192, 192).
extern const ComponentColorTable g_componentColorTable;
// The mask colour given to static bitmaps that have none: (255, 0, 255).
extern const ComponentColor g_maskColor;

// Picture names of the message-dialog kinds: 1 "error", 2 "caution", 3 "information". A kind that
// is not here has the empty name.
extern const std::map<std::int32_t, std::wstring> g_messageDialogKindNames;

// The executable's folder followed by "/common.xrc"; empty when the folder cannot be read.
extern const std::wstring g_commonXrcPath;

// 1 unless the main program's start-up found the wording language to be Japanese.
extern std::atomic<int> g_isNotJapanese;

// The dialog-shown lock, held while the main program's dialog is up. Taken and released on the
// GUI thread only, through these two functions; taking it while held and releasing it while free
// do nothing.
void takeDialogShownLock();
void releaseDialogShownLock();
// Whether the lock is held; safe on any thread while the GUI thread changes it. A hint, not
// exclusion.
bool isDialogShownLockHeld();

}  // namespace tessaband::flowui
