#include "shell/bridge.h"

#include <atomic>

#include <fmt/format.h>

#include "app_context.h"
#include "kit/codec.h"
#include "shell/shell.h"

namespace shell {

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // Anything but the end of the authority ("virelo-app://localhost:1", "...localhost.evil",
  // "...localhost@host") names another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_url(std::string_view page) {
  if (page.find("://") != std::string_view::npos || page.starts_with("about:")) return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", kAppOrigin, page);
}

struct Resolver::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  ~State() {
    if (!done.exchange(true) && sink) sink(std::unexpected(fmt::format("command {} ended without an answer", command)));
  }
};

Resolver::Resolver(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

JsonText json_text(const kit::Json& value) { return JsonText{kit::compact_json(value)}; }

void Resolver::resolve(kit::Json value) const { answer(Answer(json_text(value))); }

void Resolver::resolve_text(JsonText json) const { answer(Answer(std::move(json))); }

void Resolver::reject(std::string message) const { answer(std::unexpected(std::move(message))); }

void Resolver::answer(Answer answer) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

bool Resolver::answered() const { return state_ && state_->done.load(); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CallDecision decide_call(std::string_view cmd, std::string_view page_uri, std::string_view label,
                         const BuiltinPolicy& policy) {
  CallDecision d;
  d.kind = cmd.starts_with("plugin:") ? CallKind::builtin : CallKind::app;
  bool local = is_app_page(page_uri);
  if (!local) {
    d.error = fmt::format("command {} is not allowed from this page", cmd);
    return d;
  }
  if (!is_command_window_label(label)) {
    d.error = fmt::format("command {} is not allowed in window {}", cmd, label);
    return d;
  }
  if (d.kind == CallKind::builtin) {
    bool granted = policy ? policy(cmd, local, label) : context::builtin_allowed(cmd, local, label);
    if (!granted) {
      d.error = fmt::format("{} not allowed", cmd);
      return d;
    }
  }
  d.allowed = true;
  return d;
}

kit::Result<CallMessage> parse_call_message(const kit::Json& message) {
  if (!message.is_object()) return kit::fail("invalid command message: not an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return kit::fail("invalid command message: cmd must be a non-empty string");
  CallMessage out;
  out.cmd = cmd->get<std::string>();
  if (auto key = message.find("key"); key != message.end()) {
    if (!key->is_string()) return kit::fail("invalid command message: key must be text");
    out.key = key->get<std::string>();
  }
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return kit::fail("invalid command message: bytes must be base64 text");
    auto decoded = kit::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return kit::fail("invalid command message: bytes must be base64 text");
    out.payload = std::move(*decoded);
  } else if (auto text = message.find("json"); text != message.end()) {
    if (!text->is_string()) return kit::fail("invalid command message: json must be JSON text");
    auto args = kit::parse_json(text->get_ref<const std::string&>());
    if (!args) return kit::fail("invalid command message: json must be JSON text");
    out.payload = std::move(*args);
  } else if (auto args = message.find("args"); args != message.end()) {
    out.payload = *args;
  } else {
    out.payload = kit::Json::object();
  }
  return out;
}

std::string new_page_key() { return kit::random_hex(32); }

bool page_key_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string plumbing_script(std::string_view label, std::string_view page_key) {
  // Kept small: this is plumbing, not the front end's bridge. The handler, its postMessage and
  // Reflect.apply are taken once, before the page's own scripts run, so nothing in the page can
  // swap them under invoke() and read the key from a message.
  static constexpr std::string_view kTemplate = R"JS((function () {
  if (window.__VIRELO_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.virelo;
  var send = handler && handler.postMessage;
  var apply = Reflect.apply;
  var key = @KEY@;
  var sink = null;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  function deliver(e) { if (sink) { try { sink(e); } catch (err) { console.error(err); } } }
  function text(e) { return e && typeof e.message === 'string' ? e.message : String(e); }
  function post(message) {
    if (!handler) return Promise.reject('command bridge unavailable');
    var pending;
    try {
      var sealed = { cmd: message.cmd, key: key };
      if (message.bytes !== undefined) sealed.bytes = message.bytes;
      // The arguments go as their JSON text: a large value crosses to the shell many times
      // faster as one string than as an object the handler converts member by member.
      else if (message.args !== undefined) sealed.json = stringify(message.args);
      pending = apply(send, handler, [sealed]);
    } catch (e) { return Promise.reject(text(e)); }
    // The reply is the answer's JSON text: parsed here, so its member order is the command's.
    return pending.then(function (v) {
      if (typeof v !== 'string') return null;
      try { return parse(v); } catch (e) { throw 'invalid answer: ' + text(e); }
    }, function (e) { throw text(e); });
  }
  var ipc = Object.freeze({
    label: @LABEL@,
    post: post,
    invoke: function (cmd, args) { return post({ cmd: cmd, args: args === undefined ? {} : args }); },
    setEventSink: function (fn) { sink = typeof fn === 'function' ? fn : null; },
    deliver: deliver,
    // A batch from the shell: [name, id, payload, name, id, payload, ...], in emission order.
    deliverAll: function (list) {
      for (var i = 0; i + 2 < list.length; i += 3) deliver({ event: list[i], id: list[i + 1], payload: list[i + 2] });
    }
  });
  Object.defineProperty(window, '__VIRELO_IPC__', { value: ipc, writable: false, configurable: false });
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-virelo-drag-region')) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    post({ cmd: cmd, args: {} }).catch(function () {});
  }, true);
})();
)JS";
  std::string script(kTemplate);
  script.replace(script.find("@LABEL@"), 7, kit::compact_json(kit::Json(std::string(label))));
  script.replace(script.find("@KEY@"), 5, kit::compact_json(kit::Json(std::string(page_key))));
  return script;
}

}  // namespace shell
