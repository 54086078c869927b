// Voice input's log target: the application's logger keeps records whose target begins with
// "virelo".
#pragma once

namespace voice {
inline constexpr const char* kLogTarget = "virelo::voice";
}
