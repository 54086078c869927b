// What the rest of the application calls of voice input.
//
// Process entry:  voice_host_main(arguments after "--voice-host") in voice-host mode; nothing
//                 else of the application runs in that process.
// Start-up:       a VoiceCommandEnv (commands.h) with its VoiceState and VoiceEnv, built by the
//                 application from its shell, clock, runtime, data directory and the backend's
//                 component download.
// Commands:       voice_command_rows(env): voice_status, voice_install, voice_remove,
//                 voice_start (the caller's window), voice_stop, voice_cancel.
// Window closed:  spawn cancel_voice_for_window(env, label).
//
// The rest of src/voice/ is voice input's own; code outside it includes only this header.
#pragma once

#include <string>
#include <vector>

#include "voice/commands.h"

namespace voice {

// The recogniser child: loads the speech library of the component directory and answers audio
// frames on standard input with lines on standard output. Returns the exit status (0 to 3).
int voice_host_main(const std::vector<std::string>& args);

}  // namespace voice
