#pragma once
// The texts of another program's window as its toolkit's accessibility interface shows them to a
// screen reader: each shown label's text and place on the screen, read over the accessibility bus
// (AT_SPI_BUS_ADDRESS, else the one the session bus DBUS_SESSION_BUS_ADDRESS names;
// testsupport/gui/accessibility_bus.h starts them).
#include <string>
#include <vector>

#include "testsupport/gui/layout_check.h"

namespace tessaband::test::gui {

// The shown labels with a text of the shown window whose name is `title` (the one whose place is
// nearest `place`, on the screen, when several have that name). False with the reason when the
// interface cannot be reached or shows no such window.
bool accessibleTexts(const std::string& title, const wxRect& place, std::vector<TextPlace>& texts,
                     std::string& why);

}  // namespace tessaband::test::gui
