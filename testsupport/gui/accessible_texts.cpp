/*
 * Reads the places of texts in another program's window over AT-SPI. accessibleTexts goes from the
 * desktop through its applications to their windows, picks one by title and distance, and hands it
 * to collectTexts, which descends through the controls that are showing. Objects from the library
 * are held in unique_ptr with Unref and strings pass through taken(), so early returns and skipped
 * children release what they hold.
 */
#include "testsupport/gui/accessible_texts.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace tessaband::test::gui {

namespace {

struct Unref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// Takes over the string and frees it; null becomes an empty text.
std::string taken(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool showing(AtspiAccessible* accessible) {
  std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(accessible));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
}

bool placeOf(AtspiAccessible* accessible, wxRect& place) {
  std::unique_ptr<AtspiComponent, Unref> component(atspi_accessible_get_component_iface(accessible));
  if (!component) return false;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (!rect) return false;
  place = wxRect(rect->x, rect->y, rect->width, rect->height);
  g_free(rect);
  return place.width > 0 && place.height > 0;
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The frame of a text field, left out of its place: only its letters are read there.
constexpr int kFieldFrame = 6;

// Adds texts in tree order, a parent before its children. A control that is not showing is skipped
// with everything below it, and the depth limit ends the descent in a tree that loops back on
// itself. A failed child count is -1, so the loop does not run.
void collectTexts(AtspiAccessible* parent, TextKind kind, std::vector<TextPlace>& texts, int depth) {
  if (depth > 64) return;
  const int count = atspi_accessible_get_child_count(parent, nullptr);
  for (int i = 0; i < count; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(parent, i, nullptr));
    if (!child || !showing(child.get())) continue;
    const AtspiRole role = atspi_accessible_get_role(child.get(), nullptr);
    wxRect place;
    if (kind == TextKind::labels && role == ATSPI_ROLE_LABEL) {
      const std::string text = taken(atspi_accessible_get_name(child.get(), nullptr));
      if (!blank(text) && placeOf(child.get(), place)) texts.push_back({text, place});
    } else if (kind == TextKind::fields &&
               (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PASSWORD_TEXT || role == ATSPI_ROLE_ENTRY) &&
               placeOf(child.get(), place) && place.width > 2 * kFieldFrame &&
               place.height > 2 * kFieldFrame) {
      // Deflate takes 6 from each edge: a 100x30 field at (10,20) becomes 88x18 at (16,26). The
      // test above for more than 12 each way keeps the rest from being empty.
      place.Deflate(kFieldFrame);
      texts.push_back({(role == ATSPI_ROLE_PASSWORD_TEXT ? "password field " : "text field ") +
                           std::to_string(texts.size() + 1),
                       place});
    }
    collectTexts(child.get(), kind, texts, depth + 1);
  }
}

}  // namespace

bool accessibleTexts(const std::string& title, const wxRect& place, std::vector<TextPlace>& texts,
                     std::string& why, TextKind kind) {
  texts.clear();
  // Without a bus to reach it the interface's start would end this program.
  if (!std::getenv("AT_SPI_BUS_ADDRESS") && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    why = "no accessibility bus (AT_SPI_BUS_ADDRESS) and no session bus (DBUS_SESSION_BUS_ADDRESS)";
    return false;
  }
  // Tried once per process, so a failed start is also the result for later calls that get here.
  // atspi_init gives 1 when already started, hence >= 0.
  static const bool started = atspi_init() >= 0;
  if (!started) {
    why = "the accessibility interface did not start";
    return false;
  }
  Accessible desktop(atspi_get_desktop(0));
  if (!desktop) {
    why = "the accessibility interface has no desktop";
    return false;
  }
  Accessible best;
  std::string seen;
  long bestDistance = std::numeric_limits<long>::max();
  const int applications = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int a = 0; a < applications; ++a) {
    Accessible application(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
    if (!application) continue;
    const int windows = atspi_accessible_get_child_count(application.get(), nullptr);
    for (int w = 0; w < windows; ++w) {
      Accessible window(atspi_accessible_get_child_at_index(application.get(), w, nullptr));
      if (!window) continue;
      const std::string name = taken(atspi_accessible_get_name(window.get(), nullptr));
      seen += " \"" + name + "\"";
      if (name != title || !showing(window.get())) continue;
      wxRect at;
      // The result is not needed: a window without extents is measured as if at (0,0) and can
      // still be chosen.
      placeOf(window.get(), at);
      // With `place` at (100,100), a window at (110,105) is 15 away and one at (400,100) is 300,
      // so the first wins. On a tie the window met first stays.
      const long distance = std::labs(at.x - place.x) + std::labs(at.y - place.y);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = std::move(window);
      }
    }
  }
  if (!best) {
    why = "the accessibility interface shows no window \"" + title + "\" (" + std::to_string(applications) +
          " programs, windows:" + seen + ")";
    return false;
  }
  // A window without matching texts still counts as success, with `texts` empty.
  collectTexts(best.get(), kind, texts, 0);
  return true;
}

}  // namespace tessaband::test::gui
