// The web-process extension of the shell's windows. A page that drops conversations or other
// large trees leaves them to its script engine, which collects on allocation: a page that then
// sits idle keeps every dead tree and its DOM. The shell passes on the page's request as a
// message, and this has the engine of the page's main frame collect. It does nothing else.
#include <dlfcn.h>

#include <JavaScriptCore/JSBase.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/webprocess/messages.h"

namespace {

using CollectNow = void (*)(JSContextRef);

// The engine's public call only brings its next full collection forward by a guess of what was
// dropped, and the timer it moves is left unscheduled when the last collection freed little (as
// after a long conversation was opened): the page then keeps everything. The engine's library
// also exports a synchronous full collection, used when it is there.
CollectNow synchronous_collection() {
  static const CollectNow found =
      reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  return found;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), shell::kCollectGarbageMessage) != 0) return FALSE;
  // The collection calls take the C API's context of the main frame; the frame's newer JSCContext
  // gives no way to it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return TRUE;
  if (CollectNow now = synchronous_collection())
    now(context);
  else
    JSGarbageCollect(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
