/*
 * Switches off GTK's overlay scrolling for a window whose native widget is a scrolled window;
 * other windows stay untouched.
 */
#include "flowui/ScrollBars.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace tessaband::flowui {

void keepScrollBarsShown(wxWindow* window) {
  if (!window) return;
  GtkWidget* widget = window->GetHandle();
  if (!widget || !GTK_IS_SCROLLED_WINDOW(widget)) return;
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
}

}  // namespace tessaband::flowui
