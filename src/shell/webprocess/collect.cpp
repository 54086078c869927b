// The web-process extension of the shell's windows. A page that drops conversations or other
// large trees leaves them to its script engine, which collects on allocation: a page that then
// sits idle keeps every dead tree and its DOM, and the code compiled for them. The shell passes
// on the page's request as a message, and this has the web process let go of what it can. It
// does nothing else.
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

// A collection alone leaves the compiled code of everything the page ran, the engine's caches
// and the allocators' freed pages: after a 2,000-item conversation that is more than the live
// page. WebKit's own relief for a system low on memory lets go of all of it (caches, compiled
// code, a full collection, free pages back to the system); its handler lives in the engine's
// library, which exports it. Looked up by its mangled name, which carries the parameter types
// (two bool-sized enums, No and Yes), so a WebKit with another signature simply has no match.
struct PressureRelief {
  using Singleton = void* (*)();
  using Release = void (*)(void* handler, int critical, int synchronous);
  Singleton singleton = nullptr;
  Release release = nullptr;
};

const PressureRelief& pressure_relief() {
  static const PressureRelief found = [] {
    PressureRelief r;
    r.singleton = reinterpret_cast<PressureRelief::Singleton>(
        dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
    r.release = reinterpret_cast<PressureRelief::Release>(
        dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
    return r;
  }();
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
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const bool thorough = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BOOLEAN) &&
                        g_variant_get_boolean(parameters);
  // Critical and synchronous: the page asked at a quiet moment, when it shows next to nothing.
  // The relief runs only what the web process has registered with it, so a full collection
  // follows either way (cheap once the relief has collected).
  const PressureRelief& relief = pressure_relief();
  if (thorough && relief.singleton && relief.release) relief.release(relief.singleton(), 1, 1);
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
