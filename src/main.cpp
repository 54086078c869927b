// Process entry: the voice host when the first argument asks for it, the application otherwise.
#include <string>
#include <vector>

#include "app/run.h"
#include "voice/voice.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Nothing else of the application runs in voice-host mode: no logger, no window, no tray.
  if (args.size() >= 2 && args[1] == "--voice-host") {
    return voice::voice_host_main(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  app::run_app(std::move(args));
}
