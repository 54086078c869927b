/* Saves what the display shows, as a PNG: the whole screen, or the rectangle given. The web
 * view's own snapshot waits for a new frame, which an unchanged page may never send.
 * Usage: virelo-e2e-screenshot OUT.png [X Y WIDTH HEIGHT] */
#include <gtk/gtk.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 6) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  int x = 0, y = 0;
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  if (argc == 6) {
    x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
  if (!shot) return 1;
  GError* error = NULL;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, NULL)) {
    g_printerr("%s\n", error->message);
    return 1;
  }
  return 0;
}
