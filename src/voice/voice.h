// What the rest of the application calls of voice input.
//
// Process entry:  voice_host_main(arguments after "--voice-host") in voice-host mode; nothing
//                 else of the application runs in that process.
//
// The rest of src/voice/ is voice input's own; code outside it includes only this header.
#pragma once

#include <string>
#include <vector>

namespace voice {

// The recogniser child: loads the speech library of the component directory and answers audio
// frames on standard input with lines on standard output. Returns the exit status (0 to 3).
int voice_host_main(const std::vector<std::string>& args);

}  // namespace voice
