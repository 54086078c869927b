// The voice host's command line and the recogniser record it builds from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "voice/speech_api.h"

namespace voice {

struct HostArgs {
  std::filesystem::path component_dir;  // absolute
  std::int32_t threads = 2;
  std::string language = "auto";
};

// The arguments after "--voice-host"; an error is the text of the error line.
std::expected<HostArgs, std::string> parse_host_args(const std::vector<std::string>& args);

// Makes a path absolute without touching the file system: joined to the current directory
// when relative, "." components dropped, ".." kept, a leading "//" and a trailing "/" kept.
std::expected<std::filesystem::path, std::string> absolute_lexically(const std::string& path);

// The zero-filled record with the members the host sets; the texts must outlive its use.
speech::OfflineRecognizerConfig recognizer_config(const std::string& tokens, const std::string& model,
                                                  const HostArgs& args);

}  // namespace voice
