// The user's persisted settings (settings.json) and their JSON forms. The same reading rules
// serve the file and the command arguments that carry settings: members in any order, unknown
// keys skipped, a key given twice refused, one error rejecting the whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/json.h"
#include "proxy/proxy.h"

namespace app {

using OrderedJson = nlohmann::ordered_json;

// One mode type, proxy control's: the settings store what a connect runs.
using ProxyMode = proxy::ProxyMode;

// The base address of a public model-service API the assistant uses until told otherwise.
inline constexpr const char* kDefaultAssistantBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAssistantModel = "gpt-6.1-sol";
inline constexpr std::uint16_t kDefaultMixedPort = proxy::kDefaultMixedPort;

struct AppRef {
  std::string id;    // bundle identifier
  std::string name;  // display name
  bool operator==(const AppRef&) const = default;
};

struct AssistantConfig {
  std::string base_url = kDefaultAssistantBaseUrl;
  std::string api_key;  // secret: kept in the credential store, never in settings.json
  std::string model = kDefaultAssistantModel;
  std::string cwd;
  std::vector<std::string> projects;
  bool managed = false;  // the endpoint came from the synced profile
  bool opt_out = false;  // the user replaced the supplied endpoint with their own
  bool operator==(const AssistantConfig&) const = default;
};

struct ComputerConfig {
  bool enabled = true;
  bool full_tools = true;
  bool pointer = true;
  bool real_browser = true;
  std::vector<AppRef> allowed_apps;
  std::vector<AppRef> blocked_apps;
  bool confirm_destructive = false;
  bool operator==(const ComputerConfig&) const = default;
};

struct Settings {
  bool autostart = false;
  bool auto_connect = true;
  ProxyMode mode = ProxyMode::rule;
  std::uint16_t mixed_port = kDefaultMixedPort;
  bool tun = false;
  AssistantConfig assistant;
  ComputerConfig computer;
  bool operator==(const Settings&) const = default;
};

// Readers (JSON value to record). Errors are the texts of json_read.h.
kit::Result<Settings> settings_from_value(const kit::Json& v);
kit::Result<AssistantConfig> assistant_config_from_value(const kit::Json& v);
kit::Result<ComputerConfig> computer_config_from_value(const kit::Json& v);
kit::Result<AppRef> app_ref_from_value(const kit::Json& v);
// Parses settings.json's text: one document, duplicate keys refused, then settings_from_value.
kit::Result<Settings> settings_from_text(std::string_view text);

// Writers, members in their declared order. The key is written as it stands in the record;
// callers that must not reveal it blank it first.
OrderedJson settings_to_json(const Settings& s);
OrderedJson assistant_config_to_json(const AssistantConfig& a);
OrderedJson computer_config_to_json(const ComputerConfig& c);
OrderedJson app_refs_to_json(const std::vector<AppRef>& apps);

// The file form: 2-space indentation, "api_key" as "", non-ASCII as UTF-8, no final newline.
std::string settings_file_text(const Settings& s);
// The form `get_settings` answers: compact, with "api_key" as "" (the key never leaves the
// native side through the front-end bridge).
OrderedJson settings_for_front_end(const Settings& s);

// `set_settings` and `assistant_set_config` send "" for a key they never saw: keep the stored one.
void keep_stored_key_if_empty(AssistantConfig& incoming, const AssistantConfig& stored);

}  // namespace app
