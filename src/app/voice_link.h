// The application core's link to voice input: the environment it builds from the application
// (events to every window, the clock and runtime, the data directory, the voice component's
// manifest and installation, the windows that exist), and the cancel of a closed window's
// dictation.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "voice/voice.h"

namespace app {

std::shared_ptr<voice::VoiceCommandEnv> make_voice_env(AppHandle& app);

// Spawned by the window-event handler for every destroyed window; never waited for.
void spawn_cancel_voice_for_window(AppHandle& app, const std::string& label);

}  // namespace app
