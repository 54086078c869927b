// The command bridge's message handler: a page's call, checked against its frame and window, goes
// to a built-in or to the application's handler, and the answer goes back to the page.
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "kit/log.h"
#include "shell/bridge.h"
#include "shell/gtk_display.h"
#include "shell/startup_marks.h"

namespace shell::gtk {
namespace {

struct PendingReply {
  GtkDisplay* display;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string label;
};

// Start-up benchmark (bench/shell): one line when the first call of the process is answered.
void note_first_answer() {
  static bool noted = false;
  if (noted || !startup_marks_on()) return;
  noted = true;
  startup_mark("answered");
  std::fprintf(stderr, "first invoke answered\n");
  std::fflush(stderr);
}

void answer_page(std::shared_ptr<PendingReply> p, const Answer& answer) {
  p->display->flush_before_answer(p->label);
  if (answer) {
    // The answer goes as its JSON text, a string, which the page's plumbing parses: a value
    // would cross to the web process through a map that loses the member order.
    // (JSON text never holds a raw NUL, so the C string is the whole text.)
    JSCValue* value = jsc_value_new_string(p->context, answer->text.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, answer.error().c_str());
  }
  note_first_answer();
}

}  // namespace

void GtkDisplay::on_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  static bool first_call = true;
  if (std::exchange(first_call, false)) startup_mark("called");
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{this, webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), w->label},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });

  char* text = jsc_value_to_json(value, 0);
  auto json = kit::parse_json(text ? text : "null");
  g_free(text);
  kit::Result<CallMessage> message = json ? parse_call_message(*json) : kit::fail("invalid command message");
  std::string cmd = message ? message->cmd : std::string("?");

  GtkDisplay* self = this;
  Resolver resolver(cmd, [self, pending](Answer answer) {
    if (self->on_main_thread()) {
      answer_page(pending, answer);
    } else {
      self->post([pending, answer = std::move(answer)] { answer_page(pending, answer); });
    }
  });
  if (!message) {
    resolver.reject(message.error().message());
    return;
  }
  // The web view's address says nothing about the frame that called: frames inside the page reach
  // the same handler, and only the top frame's script holds the key.
  if (!page_key_matches(w->page_key, message->key)) {
    VLOG_DEBUG(kTarget, "refused {} from a frame of window {}", message->cmd, w->label);
    resolver.reject(fmt::format("command {} is not allowed from this frame", message->cmd));
    return;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string page = (w->app_window && uri) ? uri : "";
  CallDecision decision = decide_call(message->cmd, page, w->label);
  if (!decision.allowed) {
    VLOG_DEBUG(kTarget, "refused {} from window {}: {}", message->cmd, w->label, decision.error);
    resolver.reject(decision.error);
    return;
  }
  if (decision.kind == CallKind::builtin) {
    const kit::Json* args = std::get_if<kit::Json>(&message->payload);
    static const kit::Json kEmpty = kit::Json::object();
    PageContext ctx{w->label, &w->listeners};
    run_builtin(shell_, ctx, message->cmd, args ? *args : kEmpty, resolver);
    return;
  }
  CommandCall call;
  call.name = message->cmd;
  call.payload = std::move(message->payload);
  call.window_label = w->label;
  call.app = &shell_;
  call.resolver = resolver;
  auto& handler = shell_.internal().invoke;
  if (!handler || !handler(call)) call.resolver.reject(command_not_found(call.name));
}

}  // namespace shell::gtk
