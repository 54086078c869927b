// The assistant's settings screen: the status object, the endpoint and computer-use settings,
// the managed endpoint from the synced profile, and the macOS privacy panes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/assistant.h"
#include "assistant/records.h"
#include "kit/error.h"
#include "kit/runtime.h"

namespace assistant {

namespace fs = std::filesystem;

// The engine's "--version" run gets this long; then it is killed and reaped.
inline constexpr auto kVersionLimit = std::chrono::seconds{10};

struct AssistantStatus {
  bool running = false;
  std::optional<std::string> binary_version;
  std::optional<std::string> binary_error;
  std::optional<std::string> node_path;
  bool mcp_playwright = false;
  bool mcp_computer_use = false;
  bool mcp_imagegen = false;
  ComputerConfig computer;
  std::string instructions;
  std::string codex_home;
  std::string default_cwd;
  std::string base_url;
  std::string model;
  std::string cwd;
  bool has_key = false;
  bool managed = false;
  bool managed_available = false;
  std::vector<std::string> projects;
};

// The agent home: "codex" in the data directory.
fs::path codex_home(const fs::path& data_dir);
// Documents/Virelo under HOME, else USERPROFILE, else ".".
fs::path default_workspace();
// The trimmed `cwd` when not empty, else the default workspace.
fs::path working_directory(const AssistantConfig& a);

// The instruction paragraphs for the stored computer-use settings, joined with "\n".
std::string instructions_text(const ComputerConfig& c);

// binary_version and binary_error for an engine at `program` (none: not downloaded).
void engine_version(const std::optional<fs::path>& program, AssistantStatus& out);

AssistantStatus probe_assistant(const AssistantEnv& env);
nlohmann::ordered_json assistant_status_json(const AssistantStatus& s);

// Bodies. Errors carry the texts the front end shows.
kit::Result<bool> assistant_set_config(const AssistantEnv& env, const AssistantConfig& config);
kit::Status assistant_use_managed(const AssistantEnv& env);
kit::Status assistant_set_computer(const AssistantEnv& env, const ComputerConfig& config);
// The opener is not waited for: `runtime` reaps it.
kit::Status assistant_open_privacy(kit::Runtime& runtime, std::string_view pane);

}  // namespace assistant
