#pragma once
// The texts of another program's window as its toolkit's accessibility interface shows them to a
// screen reader: each shown label's text and place on the screen, read over the accessibility bus
// (AT_SPI_BUS_ADDRESS, else the one the session bus DBUS_SESSION_BUS_ADDRESS names;
// testsupport/gui/accessibility_bus.h starts them).
#include <string>
#include <vector>

#include "testsupport/gui/layout_check.h"

namespace tessaband::test::gui {

enum class TextKind {
  labels,  // each shown label with a text, its place
  fields,  // each shown text field (a password's too), the place inside its frame, named by its role
};

// The texts of the kind of the shown window whose name is `title` (the one whose place is nearest
// `place`, on the screen, when several have that name). False with the reason when the interface
// cannot be reached or shows no such window.
bool accessibleTexts(const std::string& title, const wxRect& place, std::vector<TextPlace>& texts,
                     std::string& why, TextKind kind = TextKind::labels);

}  // namespace tessaband::test::gui
