// The window's thread, as the kit knows it: the shell marks the thread that runs the toolkit's
// loop, and blocking helpers (processes, atomic file writes, HTTP) check they are not on it.
// The check is compiled into test builds only (VIRELO_UI_THREAD_CHECKS); in a product build
// assert_not_ui_thread does nothing.
#pragma once

namespace kit {

// Marks (or, with false, unmarks) the calling thread as the window's thread. The shell marks
// its thread when the event loop starts and unmarks it when the exit steps begin, which may
// block by design.
void mark_ui_thread(bool on = true);
// Whether the calling thread is marked.
bool on_ui_thread();
// In a test build, ends the process with a message naming `what` when called on the marked
// thread: a blocking call there freezes the window. One thread-local read otherwise.
void assert_not_ui_thread(const char* what);

}  // namespace kit
