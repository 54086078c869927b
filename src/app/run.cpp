#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "app/shell_adapter.h"
#include "app/events.h"
#include "app/setup.h"
#include "app_context.h"
#include "kit/process.h"
#include "shell/shell.h"
#include "shell/startup_marks.h"

namespace app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // the context is built deep in generated tables

void* build_context(void* out) {
  try {
    *static_cast<const context::AppContext**>(out) = &context::app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application context failed: %s\n", e.what());
    std::fflush(nullptr);
    ::_exit(101);
  }
  return nullptr;
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  // OpenSSL 3 loads its default provider on initialisation; the init itself is idempotent and
  // thread-safe, the once-flag only saves the call.
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

void run_app(std::vector<std::string> args) {
  shell::startup_mark("main");
  // Before any thread exists: neither our clients nor our children take a proxy from these.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    ::unsetenv(name);
  // The web processes inherit this. JavaScriptCore marks with as many threads as there are
  // cores, started afresh for every collection; our pages' heaps are a few megabytes, where the
  // threads cost more than they save, and a window at rest collects about twice a minute.
  // One marker roughly halves what those collections cost; a value the user set stays.
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  install_crypto_provider();
  kit::ignore_sigpipe();

  shell::Builder builder;
  builder.single_instance(on_second_instance);
  builder.updater();
  builder.autostart({"--minimized"});
  builder.notification();
  builder.setup(setup_on_shell);
  builder.on_window_event(on_window_event);
  builder.invoke_handler(dispatch_from_shell);
  builder.args(args);

  const context::AppContext* ctx = nullptr;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, build_context, &ctx); err != 0) {
    std::fprintf(stderr, "failed to spawn the context thread: error %d\n", err);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  shell::startup_mark("app context");

  auto app = builder.build(*ctx);
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().chain().c_str());
    std::fflush(nullptr);
    ::_exit(101);
  }
  // The application lives until the process ends.
  app->release()->run(on_run_event);
}

}  // namespace app
