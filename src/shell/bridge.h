// The command bridge between the pages and the native side, and the page-side protocol.
//
// Page-side protocol (what the front end's own bridge is written against)
// ----------------------------------------------------------------------
// The shell injects one small script at document start into the top frame of every window. It
// defines a frozen, non-writable `window.__VIRELO_IPC__` with:
//   invoke(cmd, args) -> Promise   posts {cmd, args} (args: any JSON value, default {}) to the
//                                  script message handler "virelo" and settles exactly once:
//                                  it resolves with the command's JSON result (null when the
//                                  command has none) and rejects with the error text, a string.
//   post(message) -> Promise       the same for a whole message; a message may carry raw bytes
//                                  instead of arguments as {cmd, bytes: "<standard base64>"}.
//   label                          the calling window's label ("main", "session-<id>", ...).
//   setEventSink(fn)               fn(event) receives every event delivered to this page, as
//                                  {event: name, id: serial, payload: JSON value}. One sink per
//                                  page; a later call replaces it.
// Underneath, window.webkit.messageHandlers.virelo.postMessage(message) is WebKit's handler with
// reply; it rejects with an Error whose message is the text, which invoke() turns into the text.
// A result travels as its JSON text (a string) and invoke() parses it, so the page sees the
// members in the order the command wrote them. The arguments travel as their JSON text too
// ({cmd, json: "<text>"}; a message with {args: value} is read the same way).
//
// Application commands are every `cmd` without the "plugin:" prefix; the application's
// dispatcher answers them, and a name it does not know rejects with "Command {name} not found".
// Built-in commands are "plugin:<group>|<name>" and run in the shell when the window's
// permissions grant them. The shell answers a command only when it comes from the top frame
// (frames inside the page, sandboxed or not, get "command {cmd} is not allowed from this
// frame"), the page is of the app's own origin (virelo-app://localhost) and its window is
// "main" or "session-<valid id>"; the label is the one of the web view that sent the call,
// never anything the page says.
//
// Events. A page receives an event only while it listens to that name:
//   "plugin:event|listen"   {event}                      -> listener id (a number)
//   "plugin:event|unlisten" {event, eventId}             -> null
//   "plugin:event|emit"     {event, payload?}            -> null; to every window
//   "plugin:event|emit_to"  {target, event, payload?}    -> null; target is a label or {label}
// One delivery reaches a page per event, however many listeners it holds: the page's bridge fans
// it out. Events emitted to all windows, and those emitted to this page's window, arrive in the
// order they were emitted, from whatever thread. Listeners end when the page (re)loads.
// Event names are 1-128 characters of A-Z a-z 0-9 and "-/:_." ("assistant://tick").
//
// Files dropped onto a window are never opened by the web view. That window alone receives
//   "drag://enter" {paths, position: {x, y}}, "drag://over" {paths, position},
//   "drag://drop" {paths, position}, "drag://leave" null
// with the dropped files' absolute paths. Drags that start inside the page behave as usual.
//
// Drag regions. A primary-button press on an element that itself carries the attribute
// `data-virelo-drag-region` moves the window ("plugin:window|start_dragging"); a double click on
// it maximizes or restores the window ("plugin:window|internal_toggle_maximize").
//
// Other built-ins the shell runs (when granted): "plugin:window|set_badge_count" {count|null},
// "plugin:window|request_user_attention" {value: null|1|2}, "plugin:window|title",
// "plugin:window|is_visible", "plugin:window|is_maximized", "plugin:window|is_focused",
// "plugin:window|inner_size", "plugin:window|scale_factor", "plugin:app|name",
// "plugin:app|version", "plugin:app|identifier", "plugin:path|resolve_directory"
// {directory: "home", path?} -> absolute path. Other granted built-ins reject with
// "{key} is not supported".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

namespace shell {

class Shell;

inline constexpr std::string_view kAppScheme = "virelo-app";
inline constexpr std::string_view kAppOrigin = "virelo-app://localhost";
inline constexpr std::string_view kMessageHandlerName = "virelo";

// Whether a page address is of the app's own origin: scheme virelo-app, host localhost, no user
// or port.
bool is_app_page(std::string_view uri);
// The address of a page of the app's own origin: "index.html" -> virelo-app://localhost/index.html.
// Absolute addresses (with a scheme) are returned as they are.
std::string page_url(std::string_view page);

// A JSON document as compact text, carried to the page as it stands: the member order is the
// writer's, and nothing on the way parses it again.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};
// The compact text of a value (invalid UTF-8 replaced).
JsonText json_text(const kit::Json& value);

// One answer to a page: the JSON result as text, or the error text.
using Answer = std::expected<JsonText, std::string>;

// The one-shot reply channel of one call. Copies share one state: the first answer wins and later
// ones are dropped, so a call settles exactly once. When the last copy goes away unanswered the
// call rejects with "command {} ended without an answer". Usable from any thread.
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;
  Resolver() = default;
  Resolver(std::string command, Sink sink);

  void resolve(kit::Json value) const;
  // Resolves with a document that is already JSON text; the caller vouches that it is valid.
  void resolve_text(JsonText json) const;
  void reject(std::string message) const;
  void answer(Answer answer) const;
  // Whether an answer has been given (by any copy).
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the shell hands the application's dispatcher for one call.
struct CommandCall {
  using Payload = std::variant<kit::Json, std::vector<std::uint8_t>>;
  std::string name;
  // The arguments: a JSON value (normally an object), or raw bytes when the page sent bytes.
  Payload payload = kit::Json::object();
  // Label of the window whose web view made the call.
  std::string window_label;
  Shell* app = nullptr;
  Resolver resolver;

  const kit::Json* json_args() const { return std::get_if<kit::Json>(&payload); }
};

// The application's command handler: true when it knows the name (it then answers through the
// resolver, now or later); false leaves the call to the shell, which rejects it as not found.
using CommandHandler = std::function<bool(CommandCall&)>;

std::string command_not_found(std::string_view name);  // "Command {} not found"

enum class CallKind { app, builtin };

struct CallDecision {
  CallKind kind = CallKind::app;
  bool allowed = false;
  std::string error;  // the rejection text when not allowed
};

using BuiltinPolicy = std::function<bool(std::string_view key, bool page_is_local, std::string_view label)>;

// Decides whether a call from a page may run: the page must be of the app's own origin and its
// window "main" or a session window; built-in commands ("plugin:...") must also be granted to
// the window by `policy` (the application's permission table when none is given).
CallDecision decide_call(std::string_view cmd, std::string_view page_uri, std::string_view label,
                         const BuiltinPolicy& policy = {});

// A message from a page, checked for shape: {cmd: string, args?: any, key?: string} or
// {cmd, bytes: base64, key?}. `key` is the page key the injected script adds (empty when absent).
struct CallMessage {
  std::string cmd;
  std::variant<kit::Json, std::vector<std::uint8_t>> payload;
  std::string key;
};
kit::Result<CallMessage> parse_call_message(const kit::Json& message);

// The script injected at document start (see the protocol above), for a window with this label.
// `page_key` is the window's page key: the script keeps it in a closure and adds it to every
// message it posts, so only the top frame's own calls carry it. Frames inside the page reach the
// same message handler but not the key.
std::string plumbing_script(std::string_view label, std::string_view page_key);

// A fresh page key: 32 secure random bytes as hex.
std::string new_page_key();
// Whether a message's key is the window's page key; compared in constant time (it is a secret
// of the top frame) and never true for an empty key.
bool page_key_matches(std::string_view expected, std::string_view given);

}  // namespace shell
