/* Prints the text on the display's clipboard, as a paste into another program would get it.
 * Exits 1 when the clipboard holds no text. Usage: virelo-e2e-clipboard-text */
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return 1;
  fputs(text, stdout);
  g_free(text);
  return 0;
}
