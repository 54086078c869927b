// File drops from outside the page: the web view's drag signals become drag:// events with the
// dropped paths.
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk_display.h"

namespace shell::gtk {

void GtkDisplay::emit_drag(GtkWin* w, const char* name, bool with_paths) {
  kit::Json payload = nullptr;
  if (with_paths) payload = {{"paths", w->drag_paths}, {"position", {{"x", w->drag_x}, {"y", w->drag_y}}}};
  (void)shell_.emit_to(w->label, name, std::move(payload));
}

namespace {

void reset_drag(GtkWin* w) {
  w->drag_external = w->drag_requested = w->drag_have_paths = w->drag_entered = false;
  w->drop_wanted = w->leave_pending = false;
  w->drag_paths.clear();
}

bool offers_uri_list(GdkDragContext* ctx) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, GtkWin* w) {
  // Drags that start in the page, and drags without files, stay the page's own.
  if (!w->drag_drop || gtk_drag_get_source_widget(ctx) || !offers_uri_list(ctx)) return FALSE;
  w->drag_external = true;
  w->leave_pending = false;
  w->drag_x = x;
  w->drag_y = y;
  if (!w->drag_requested) {
    w->drag_requested = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->drag_entered) {
    w->display->emit_drag(w, "drag://over", true);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void finish_drop(GtkWin* w, GdkDragContext* ctx, guint time) {
  w->display->emit_drag(w, "drag://drop", true);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  reset_drag(w);
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                           guint time, GtkWin* w) {
  if (!w->drag_external) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  w->drag_paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        w->drag_paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  w->drag_have_paths = true;
  if (!w->drag_entered) {
    w->drag_entered = true;
    w->display->emit_drag(w, "drag://enter", true);
  }
  if (w->drop_wanted) finish_drop(w, ctx, time);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, GtkWin* w) {
  if (!w->drag_external) return FALSE;
  w->drop_wanted = true;
  w->leave_pending = false;
  w->drag_x = x;
  w->drag_y = y;
  if (w->drag_have_paths) {
    finish_drop(w, ctx, time);
  } else if (!w->drag_requested) {
    w->drag_requested = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, GtkWin* w) {
  if (!w->drag_external) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before every drop, so a leave counts only when no drop follows.
  w->leave_pending = true;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* w = static_cast<GtkWin*>(p);
        if (w->leave_pending && !w->drop_wanted) {
          w->display->emit_drag(w, "drag://leave", false);
          reset_drag(w);
        }
        return G_SOURCE_REMOVE;
      },
      w);
}

}  // namespace

void connect_drop_signals(GtkWin* w) {
  GObject* view = G_OBJECT(w->view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w);
}

}  // namespace shell::gtk
