// What the shell and its web-process extension share: the folder beside the program that holds
// the extension, and the names of the messages the shell sends to a page through it.
#pragma once

namespace shell {

// Beside virelo-desktop; WebKit loads every module in it into each web process it starts.
inline constexpr const char* kWebExtensionsFolder = "web-extensions";

// The page has let go of a large part of itself: its script engine collects now rather than
// whenever the next allocations would have asked for it (an idle page asks for none). Its
// parameter is a boolean: thorough, the web process lets go of all it can (compiled code,
// caches, free pages) as under memory pressure.
inline constexpr const char* kCollectGarbageMessage = "virelo-collect-garbage";

}  // namespace shell
