// The six voice commands and the cancel of a closed window's dictation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command/command.h"
#include "backend/manifest.h"
#include "voice/session.h"

namespace voice {

// The microphone permission as the system keeps it: 0 not determined, 1 restricted,
// 2 denied, 3 authorised.
class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  // nullopt when the system has no such facility (the start goes on).
  virtual std::optional<int> status() = 0;
  // Asks the user; false when refused or never answered.
  virtual boost::asio::awaitable<bool> request() = 0;
};
// This platform has no microphone permission: always authorised.
std::shared_ptr<MicrophonePermission> authorised_permission();

// What the commands need beyond the session's environment.
struct VoiceCommandEnv {
  std::shared_ptr<VoiceEnv> voice;
  std::shared_ptr<VoiceState> state;
  kit::Runtime* runtime = nullptr;  // its blocking pool waits for the capture's start report
  std::string platform;
  std::function<boost::asio::awaitable<kit::Result<backend::Manifest>>()> fetch_manifest;
  std::function<boost::asio::awaitable<kit::Status>(backend::Manifest)> install_component;
  std::function<bool(const std::string& label)> window_exists;
  std::shared_ptr<MicrophonePermission> permission = authorised_permission();
  std::shared_ptr<CaptureBackend> capture;
  std::chrono::milliseconds start_report_limit{10000};
};

inline constexpr const char* kRequiredFiles[] = {VIRELO_SPEECH_LIBRARY, "model.int8.onnx", "tokens.txt"};

bool voice_component_installed(const std::filesystem::path& data_dir);

boost::asio::awaitable<app::CommandResult> voice_status(std::shared_ptr<VoiceCommandEnv> env);
boost::asio::awaitable<app::CommandResult> voice_install(std::shared_ptr<VoiceCommandEnv> env);
boost::asio::awaitable<app::CommandResult> voice_remove(std::shared_ptr<VoiceCommandEnv> env);
boost::asio::awaitable<app::CommandResult> voice_start(std::shared_ptr<VoiceCommandEnv> env, std::string window);
boost::asio::awaitable<app::CommandResult> voice_stop(std::shared_ptr<VoiceCommandEnv> env);
boost::asio::awaitable<app::CommandResult> voice_cancel(std::shared_ptr<VoiceCommandEnv> env);
boost::asio::awaitable<void> cancel_voice_for_window(std::shared_ptr<VoiceCommandEnv> env, std::string label);

app::CommandRows voice_command_rows(std::shared_ptr<VoiceCommandEnv> env);

}  // namespace voice
