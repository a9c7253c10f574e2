/*
 * Reads the sizes of an X display's active monitors through XRandR, with a connection opened and
 * closed within each call.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "plugins/logtransmission/probes/printer_sources.h"

namespace tessaband::lidra {

XrandrDisplaySource::XrandrDisplaySource(std::string displayName) : m_displayName(std::move(displayName)) {}

std::vector<MonitorSize> XrandrDisplaySource::activeMonitors() {
  std::vector<MonitorSize> sizes;
  Display* display = XOpenDisplay(m_displayName.empty() ? nullptr : m_displayName.c_str());
  // An unreachable display, like a missing extension below, gives an empty list and no error.
  if (display == nullptr) return sizes;
  int eventBase = 0;
  int errorBase = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase)) {
    int count = 0;
    // True limits the answer to active monitors; the array has to be released with
    // XRRFreeMonitors.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors != nullptr && i < count; ++i)
      sizes.push_back(MonitorSize{monitors[i].width, monitors[i].height});
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  XCloseDisplay(display);
  return sizes;
}

std::shared_ptr<DisplaySourceIF> createXrandrDisplaySource() {
  return std::make_shared<XrandrDisplaySource>();
}

}  // namespace tessaband::lidra
