#include "kit/ui_thread.h"

#include <cstdio>
#include <cstdlib>

namespace kit {

namespace {
// Per thread, so the check is one read with no lock and no shared state.
thread_local bool marked = false;
}  // namespace

void mark_ui_thread(bool on) { marked = on; }

bool on_ui_thread() { return marked; }

void assert_not_ui_thread(const char* what) {
#ifdef VIRELO_UI_THREAD_CHECKS
  if (!marked) return;
  std::fprintf(stderr, "%s called on the window's thread: it blocks, run it on the blocking pool\n", what);
  std::fflush(stderr);
  std::abort();
#else
  (void)what;
#endif
}

}  // namespace kit
