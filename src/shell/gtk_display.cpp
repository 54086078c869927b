// The display side over GTK 3 and WebKitGTK 4.1: the asset scheme, windows with their web views
// and signals, navigation policy, event delivery and automation. The command bridge's message
// handler is in gtk_message_bridge.cpp, file drops in gtk_drops.cpp.
//
// Threads: everything here runs on the main thread, except post(), which any thread may call.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <utility>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "kit/fs.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/ui_thread.h"
#include "shell/display.h"
#include "shell/bridge.h"
#include "shell/gtk_display.h"
#include "shell/startup_marks.h"
#include "shell/webprocess/messages.h"

namespace shell::gtk {
namespace {

constexpr double kMemoryCheckSeconds = 120;

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// A window's pending events go to its page once they reach this size, without waiting for the
// page to finish the batch before.
constexpr std::size_t kEventScriptFlushBytes = 1 << 20;
// The shortest time between two event scripts to one page: a stream of a few hundred lines a
// second then costs the page one script a frame instead of one a line.
constexpr auto kEventScriptGap = std::chrono::milliseconds(16);

}  // namespace

gboolean GtkDisplay::run_posted(gpointer self_ptr) {
  auto* self = static_cast<GtkDisplay*>(self_ptr);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->post_mu_);
    batch.swap(self->posted_);
    self->post_scheduled_ = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

// ---- Signals -------------------------------------------------------------------------------------

void GtkDisplay::watch_signals() {
  sigterm_source_ = g_unix_signal_add(SIGTERM, &GtkDisplay::on_quit_signal, this);
  sigint_source_ = g_unix_signal_add(SIGINT, &GtkDisplay::on_quit_signal, this);
}

void GtkDisplay::stop_watching_signals() {
  if (sigterm_source_) g_source_remove(std::exchange(sigterm_source_, 0));
  if (sigint_source_) g_source_remove(std::exchange(sigint_source_, 0));
  // The exit steps run outside the loop, where a watched signal would wait unseen: the default
  // action ends the process on a second signal instead.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

gboolean GtkDisplay::on_quit_signal(gpointer self_ptr) {
  auto* self = static_cast<GtkDisplay*>(self_ptr);
  VLOG_INFO(kTarget, "signal received, quitting");
  // Once: a second signal, during the exit steps, takes the default action.
  self->stop_watching_signals();
  self->shell().exit(0);
  return G_SOURCE_REMOVE;
}

// ---- Assets -------------------------------------------------------------------------------------

void GtkDisplay::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "method not allowed");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  if (startup_marks_on()) startup_mark(fmt::format("served {}", webkit_uri_scheme_request_get_path(request)));
  std::optional<context::ServedAsset> asset;
  if (is_app_page(uri)) asset = context::serve_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  const std::string& csp = shell_.context().config.content_security_policy;
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- Navigation ---------------------------------------------------------------------------------

bool GtkDisplay::decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is saved to disk behind the user's back: what cannot be shown is dropped.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }
  auto* nav_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav_decision);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view uri = uri_c ? uri_c : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window) {
    if ((w->app_window && is_app_page(uri)) || uri == w->own_load || uri == "about:blank" || uri == "about:srcdoc" ||
        (w->app_window && uri.starts_with("blob:virelo-app://localhost/"))) {
      webkit_policy_decision_use(decision);
      return true;
    }
  }
  webkit_policy_decision_ignore(decision);
  bool link = new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (w->app_window && link && (uri.starts_with("https://") || uri.starts_with("http://"))) {
    if (auto opened = shell_.open_external(uri); !opened) VLOG_WARN(kTarget, "open {}: {}", uri, opened.error().chain());
  } else {
    VLOG_DEBUG(kTarget, "window {}: navigation to {} refused", w->label, uri);
  }
  return true;
}

// ---- Windows ------------------------------------------------------------------------------------

void GtkDisplay::center(GtkWin* w, int offset_x, int offset_y) {
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(w->window)) monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  gtk_window_move(GTK_WINDOW(w->window), area.x + (area.width - width) / 2 + offset_x,
                  area.y + (area.height - height) / 2 + offset_y);
}
std::optional<ScreenArea> GtkDisplay::primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A screen without a primary monitor named (a single one often has none): its first.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return ScreenArea{static_cast<double>(scale), area.x * scale, area.y * scale, area.width * scale,
                    area.height * scale};
}

namespace {


void set_min_size(GtkWin* w, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The toplevel's signals keep the window table current and turn closes into close requests.
void connect_window_signals(GtkWin* w) {
  g_signal_connect(w->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkWin* w) -> gboolean {
                     return w->display->close_requested(w) ? TRUE : FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, GtkWin* w) { w->display->destroyed(w); }), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkWin* w) -> gboolean {
                     w->display->shell().internal().update(w->label, [](WindowInfo& i) { i.focused = true; });
                     w->display->shell().internal().window_event(w->label, WindowEventKind::focused);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, GtkWin* w) -> gboolean {
                     w->display->shell().internal().update(w->label, [](WindowInfo& i) { i.focused = false; });
                     w->display->shell().internal().window_event(w->label, WindowEventKind::blurred);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, GtkWin* w) -> gboolean {
                     w->display->shell().internal().update(w->label, [e](WindowInfo& i) {
                       i.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       i.minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                     });
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, GtkWin* w) -> gboolean {
                     int width = 0;
                     int height = 0;
                     gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                     w->display->shell().internal().update(w->label, [&](WindowInfo& i) {
                       i.width = width;
                       i.height = height;
                     });
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "map", G_CALLBACK(+[](GtkWidget*, GtkWin* w) {
                     w->display->shell().internal().update(w->label, [](WindowInfo& i) { i.visible = true; });
                   }),
                   w);
  g_signal_connect(w->window, "unmap", G_CALLBACK(+[](GtkWidget*, GtkWin* w) {
                     w->display->shell().internal().update(w->label, [](WindowInfo& i) {
                       i.visible = false;
                       i.focused = false;
                     });
                   }),
                   w);
}

// The web view's: navigation policy, loads, crashes, presses for drag regions, permissions, drops.
void connect_view_signals(GtkWin* w) {
  GObject* view = G_OBJECT(w->view);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  GtkWin* w) -> gboolean { return w->display->decide_policy(w, d, t) ? TRUE : FALSE; }),
                   w);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, GtkWin*) -> GtkWidget* { return nullptr; }),
                   w);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, GtkWin* w) {
                     // The page (or automation) closing its web view is a close request too.
                     if (!w->display->close_requested(w)) gtk_widget_destroy(w->window);
                   }),
                   w);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, GtkWin* w) {
                     if (e == WEBKIT_LOAD_COMMITTED) {
                       w->listeners.clear();  // a new document listens anew
                       // Events meant for the document before are not this one's.
                       w->pending_events.clear();
                       w->events_in_flight = 0;
                       w->events_epoch += 1;
                       const char* uri = webkit_web_view_get_uri(w->view);
                       w->display->shell().internal().update(w->label, [uri](WindowInfo& i) { i.url = uri ? uri : ""; });
                     }
                   }),
                   w);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, GtkWin* w) {
                     VLOG_WARN(kTarget, "window {}: web process ended ({}), reloading", w->label,
                               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory");
                     w->listeners.clear();
                     webkit_web_view_reload(v);
                   }),
                   w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, GtkWin* w) -> gboolean {
                     w->press_button = e->button;
                     w->press_x = e->x_root;
                     w->press_y = e->y_root;
                     w->press_time = e->time;
                     return FALSE;
                   }),
                   w);
  g_signal_connect(view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, GtkWin* w) -> gboolean {
                     w->press_button = 0;
                     return FALSE;
                   }),
                   w);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, GtkWin* w) -> gboolean {
                     // The app's own pages may use the clipboard; nothing else is granted.
                     if (w->app_window && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   w);
  connect_drop_signals(w);
}

WebKitSettings* view_settings(bool devtools, bool console) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The pages are flat documents that change a few text runs a second; composited rendering
  // (software GL where there is no GPU) repaints far more than that and doubles the idle CPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (console) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

// Scripts run in the top frame only, before the page's own: frames inside a page get none.
void add_top_frame_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

}  // namespace

void GtkDisplay::create_window(const WindowOptions& o, std::function<void(kit::Status)> done) {
  if (find(o.label) || o.label.empty()) {
    if (done) done(kit::fail(fmt::format("a window labelled {} exists", o.label)));
    return;
  }
  auto owned = std::make_unique<GtkWin>();
  GtkWin* w = owned.get();
  w->display = this;
  w->label = o.label;
  w->own_load = page_url(o.page);
  w->app_window = is_app_page(w->own_load);
  w->drag_drop = o.drag_drop;

  w->ucm = webkit_user_content_manager_new();
  g_signal_connect(w->ucm, "script-message-with-reply-received::virelo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  GtkWin* w) -> gboolean {
                     w->display->on_message(w, value, reply);
                     return TRUE;
                   }),
                   w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, std::string(kMessageHandlerName).c_str(),
                                                                         nullptr);
  w->page_key = new_page_key();
  add_top_frame_script(w->ucm, plumbing_script(o.label, w->page_key));
  if (env_is("VIRELO_BENCH_STARTUP", "1") && w->app_window) {
    // The benchmark's stand-in for the front end's first call at boot.
    add_top_frame_script(
        w->ucm,
        "document.addEventListener('DOMContentLoaded', function () { window.__VIRELO_IPC__.invoke('plugin:app|version'); });");
  }
  if (!o.init_script.empty()) add_top_frame_script(w->ucm, o.init_script);

  WebKitSettings* settings = view_settings(o.devtools, automation_ || env_is("VIRELO_WEBVIEW_CONSOLE", "1"));
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  gtk_window_set_resizable(win, o.resizable);
  gtk_window_set_decorated(win, o.decorations);
  if (o.min_width > 0 || o.min_height > 0) set_min_size(w, o.min_width, o.min_height);
  const auto& icon = shell_.context().default_icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  connect_window_signals(w);
  connect_view_signals(w);

  WindowInfo info;
  info.label = o.label;
  info.title = o.title;
  info.url = w->own_load;
  info.width = o.width;
  info.height = o.height;
  info.min_width = o.min_width;
  info.min_height = o.min_height;
  info.resizable = o.resizable;
  info.position = o.position;
  shell_.internal().record(info);
  wins_.emplace(o.label, std::move(owned));

  webkit_web_view_load_uri(w->view, w->own_load.c_str());
  if (w->app_window) startup_mark("window");
  gtk_widget_show(GTK_WIDGET(w->view));
  if (o.position) {
    // The default gravity places the frame's corner there, so the window keeps its frame.
    gtk_window_move(win, o.position->first, o.position->second);
  } else if (o.centered) {
    gtk_widget_realize(w->window);
    center(w, o.offset_x, o.offset_y);
  }
  if (o.visible) {
    if (o.focused)
      gtk_window_present(win);
    else
      gtk_widget_show(w->window);
  }
  if (done) done({});
}

void GtkDisplay::destroyed(GtkWin* w) {
  auto it = wins_.find(w->label);
  if (it == wins_.end()) return;
  std::unique_ptr<GtkWin> owned = std::move(it->second);
  wins_.erase(it);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_object_unref(w->ucm);
  if (w->events_timer) g_source_remove(std::exchange(w->events_timer, 0));
  std::string label = w->label;
  shell_.internal().forget(label);
  // Freed later: GTK may still be inside one of this window's handlers.
  g_idle_add([](gpointer p) -> gboolean { delete static_cast<GtkWin*>(p); return G_SOURCE_REMOVE; }, owned.release());
  shell_.internal().window_event(label, WindowEventKind::destroyed);
}

void GtkDisplay::window_command(const std::string& label, const WindowCommand& c) {
  GtkWin* w = find(label);
  if (!w) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  using K = WindowCommand::Kind;
  auto& in = shell_.internal();
  switch (c.kind) {
    case K::show: gtk_widget_show(w->window); break;
    case K::hide: gtk_widget_hide(w->window); break;
    case K::unminimize: gtk_window_deiconify(win); break;
    case K::focus: gtk_window_present(win); break;
    case K::center: center(w, 0, 0); break;
    case K::set_title:
      gtk_window_set_title(win, c.text.c_str());
      in.update(label, [&](WindowInfo& i) { i.title = c.text; });
      break;
    case K::set_size: gtk_window_resize(win, c.a, c.b); break;
    case K::set_min_size:
      set_min_size(w, c.a, c.b);
      in.update(label, [&](WindowInfo& i) {
        i.min_width = c.a;
        i.min_height = c.b;
      });
      break;
    case K::set_resizable:
      gtk_window_set_resizable(win, c.flag);
      in.update(label, [&](WindowInfo& i) { i.resizable = c.flag; });
      break;
    case K::set_icon:
      if (GdkPixbuf* pixbuf = pixbuf_from_png(c.bytes)) {
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
      }
      break;
    case K::close:
      if (!close_requested(w)) gtk_widget_destroy(w->window);
      break;
    case K::destroy: gtk_widget_destroy(w->window); break;
    case K::toggle_maximize:
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      break;
    case K::request_attention: gtk_window_set_urgency_hint(win, c.flag); break;
    case K::start_dragging:
      if (w->press_button)
        gtk_window_begin_move_drag(win, static_cast<gint>(w->press_button), static_cast<gint>(w->press_x),
                                   static_cast<gint>(w->press_y), w->press_time);
      break;
    case K::collect_garbage:
      // No answer is asked for: the page goes on, and its engine collects when the message is in.
      webkit_web_view_send_message_to_page(
          w->view, webkit_user_message_new(kCollectGarbageMessage, g_variant_new_boolean(c.flag)), nullptr, nullptr,
          nullptr);
      break;
  }
}

void GtkDisplay::deliver(const Event& e) {
  shell_.internal().observe(e);
  std::string entry;
  for (auto& [label, w] : wins_) {
    if (!w->app_window || (e.target && *e.target != label) || !w->listeners.listens(e.name)) continue;
    if (entry.empty()) {
      // The payload goes in as the JSON text it was emitted as, never parsed and written again.
      entry = json_text(kit::Json(e.name)).text + "," + std::to_string(e.id) + "," + e.payload;
    }
    // Events reach a page in batches, one script call for what gathered while the page was busy
    // with the one before: each call costs the web process a round of its own, which a burst of
    // agent lines (thousands a second) multiplied. A batch that grows large goes at once, so one
    // call never carries megabytes of small events.
    if (!w->pending_events.empty()) w->pending_events += ',';
    w->pending_events += entry;
    if (w->pending_events.size() >= kEventScriptFlushBytes) flush_window_events(*w, true);
  }
}

void GtkDisplay::flush_events() {
  for (auto& [label, w] : wins_) flush_window_events(*w);
}

// What an event script's end or a timer needs to find its window again: the window may be gone.
struct EventsToken {
  GtkDisplay* display;
  std::string label;
  std::uint64_t epoch;
};

void GtkDisplay::flush_window_events(GtkWin& w, bool now) {
  if (w.pending_events.empty()) return;
  if (!now) {
    if (w.events_in_flight > 0 || w.events_timer) return;
    auto wait = w.events_sent_at + kEventScriptGap - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      w.events_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &GtkDisplay::on_events_timer,
                                          new EventsToken{this, w.label, w.events_epoch},
                                          [](gpointer t) { delete static_cast<EventsToken*>(t); });
      return;
    }
  }
  send_window_events(w);
}

gboolean GtkDisplay::on_events_timer(gpointer token) {
  auto* t = static_cast<EventsToken*>(token);
  if (GtkWin* w = t->display->find(t->label)) {
    w->events_timer = 0;
    t->display->flush_window_events(*w);
  }
  return G_SOURCE_REMOVE;
}

void GtkDisplay::send_window_events(GtkWin& w) {
  // One call with a flat list: the page's script engine reads a call of a literal as data,
  // without compiling it, and the list costs no member names per event.
  std::string script;
  script.reserve(w.pending_events.size() + 48);
  script += "window.__VIRELO_IPC__.deliverAll([";
  script += w.pending_events;
  script += "]);";
  w.pending_events.clear();
  w.events_in_flight += 1;
  w.events_sent_at = std::chrono::steady_clock::now();
  webkit_web_view_evaluate_javascript(
      w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer token) {
        std::unique_ptr<EventsToken> t(static_cast<EventsToken*>(token));
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
          g_object_unref(v);
        GtkWin* w = t->display->find(t->label);
        if (!w || w->view != WEBKIT_WEB_VIEW(view) || w->events_epoch != t->epoch) return;
        w->events_in_flight -= 1;
        t->display->flush_window_events(*w);
      },
      new EventsToken{this, w.label, w.events_epoch});
}

kit::Status GtkDisplay::init() {
  if (!gtk_init_check(nullptr, nullptr)) return kit::fail("cannot open the display");
  startup_mark("gtk");
  watch_signals();
  automation_ = env_is("VIRELO_AUTOMATION", "1");

  // Local storage and the rest of the web views' data live in the data directory, so they
  // survive restarts.
  std::filesystem::path data = platform::data_dir(shell_.context().config.identifier);
  if (auto ok = kit::ensure_dir(data, 0700); !ok) return std::unexpected(ok.error().context("data directory"));
  std::filesystem::path web = data / "webview";
  if (auto ok = kit::ensure_dir(web, 0700); !ok) return std::unexpected(ok.error().context("web view data"));
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (web / "data").c_str(), "base-cache-directory", (web / "cache").c_str(), nullptr);
  // Each web process measures its own memory at this interval by reading /proc/self/smaps, which
  // costs a few tens of ms of CPU in a process of a thousand mappings: at WebKit's 30 s that is
  // most of what a window at rest spends. Our pages are small documents whose memory changes
  // slowly, so every two minutes is soon enough to release memory under pressure.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  // The pages come from memory; a disk cache of them would only cost.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Our web-process extension sits beside the program; without it (a bare build tree of the
  // shell's tests) a page's request to collect is only not carried out.
  std::filesystem::path extensions = platform::executable_dir() / kWebExtensionsFolder;
  std::error_code ec;
  if (std::filesystem::is_directory(extensions, ec))
    webkit_web_context_set_web_extensions_directory(web_context_, extensions.c_str());

  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkDisplay*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  startup_mark("web context");

  if (automation_) {
    // Only for end-to-end tests: lets WebKitWebDriver drive the real windows.
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, GtkDisplay* self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->shell().context().package.executable.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, GtkDisplay* self) -> WebKitWebView* {
                                          return self->automation_view();
                                        }),
                                        self);
                     }),
                     this);
  }
  return {};
}

}  // namespace shell::gtk

namespace shell {

kit::Result<std::unique_ptr<Display>> make_gtk_display(Shell& app) {
  auto display = std::make_unique<gtk::GtkDisplay>(app);
  if (auto ok = display->init(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Display>(std::move(display));
}

}  // namespace shell
