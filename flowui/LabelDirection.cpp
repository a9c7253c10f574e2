/*
 * Copies a button's text direction to the label inside it, once at the call and afterwards from a
 * handler on the button's direction-changed signal.
 */
#include "flowui/LabelDirection.h"

#include <gtk/gtk.h>
#include <wx/window.h>

namespace tessaband::flowui {

namespace {

const char* const kFollowing = "tessaband-label-follows-button";

GtkWidget* innerLabel(GtkWidget* button) {
  if (!GTK_IS_BIN(button)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  return child && GTK_IS_LABEL(child) ? child : nullptr;
}

void follow(GtkWidget* button, GtkTextDirection /*previous*/, gpointer /*unused*/) {
  if (GtkWidget* label = innerLabel(button))
    gtk_widget_set_direction(label, gtk_widget_get_direction(button));
}

}  // namespace

void keepLabelInButtonDirection(wxWindow* button) {
  if (!button) return;
  GtkWidget* widget = button->GetHandle();
  if (!widget || !innerLabel(widget)) return;
  follow(widget, GTK_TEXT_DIR_NONE, nullptr);
  if (g_object_get_data(G_OBJECT(widget), kFollowing)) return;
  // The mark lives on the widget itself, so a repeated call for the same button copies the
  // direction again but never connects a second handler.
  g_object_set_data(G_OBJECT(widget), kFollowing, GINT_TO_POINTER(1));
  g_signal_connect(widget, "direction-changed", G_CALLBACK(follow), nullptr);
}

void startWithLeftToRightDefault() { gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR); }

}  // namespace tessaband::flowui
