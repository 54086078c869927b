// What WebKitGTK itself costs: one window, one in-memory page from a custom scheme that sends one
// message to a handler with reply and gets one reply. Prints "first invoke answered" to stderr
// when it replies, as virelo-desktop does under VIRELO_BENCH_STARTUP=1.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/startup_marks.h"

namespace {

// Opens one GTK window with a web view and carries a single ping and its answer between the page's
// script and native code. main connects serve to the floor scheme and on_message to the bench
// handler before it loads the page; once the main loop runs, serve delivers the page, and its
// script posts the message that on_message answers. Startup marks are set at each stage on the
// way. Closing the window ends the loop and the process.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head><body><div id=root></div>"
    "<script>window.webkit.messageHandlers.bench.postMessage({cmd:'ping'}).then(function(r){"
    "document.getElementById('root').textContent=JSON.stringify(r);});</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  shell::startup_mark(std::string("served ") + webkit_uri_scheme_request_get_path(request));
  // The stream reads kPage in place; the null destroy function means that nothing is freed, which
  // suits a string literal.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  // The request holds its own reference to the stream, so this gives up only the one from its
  // creation.
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  shell::startup_mark("called");
  // The answer has to be made in the JavaScript context of the message. That context is borrowed
  // from value and is not released here.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  shell::startup_mark("answered");
  std::fprintf(stderr, "first invoke answered\n");
  std::fflush(stderr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  shell::startup_mark("main");
  gtk_init(&argc, &argv);
  shell::startup_mark("gtk");
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The detail after the colons must match the name registered next and the one the page's script
  // uses. Connecting first leaves no moment in which a message finds no listener.
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  shell::startup_mark("web context");
  // Both properties can be set only at construction, hence g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // This only starts the load; serve is called once gtk_main runs the loop.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  shell::startup_mark("window");
  gtk_widget_show_all(window);
  shell::startup_mark("loop");
  gtk_main();
  return 0;
}
