// The assistant's settings records, which the application's settings file holds, and their
// JSON forms. Reading follows the settings file's rules: members in any order, unknown keys
// skipped, a key given twice refused, one error rejecting the whole value.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/json.h"

namespace assistant {

using OrderedJson = nlohmann::ordered_json;

// The base address of a public model-service API the assistant uses until told otherwise.
inline constexpr const char* kDefaultAssistantBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAssistantModel = "gpt-6.1-sol";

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

// Readers (JSON value to record). Errors are the texts of command/json_read.h.
kit::Result<AssistantConfig> assistant_config_from_value(const kit::Json& v);
kit::Result<ComputerConfig> computer_config_from_value(const kit::Json& v);
kit::Result<AppRef> app_ref_from_value(const kit::Json& v);

// Writers, members in their declared order. The key is written as it stands in the record;
// callers that must not reveal it blank it first.
OrderedJson assistant_config_to_json(const AssistantConfig& a);
OrderedJson computer_config_to_json(const ComputerConfig& c);
OrderedJson app_refs_to_json(const std::vector<AppRef>& apps);

// `set_settings` and `assistant_set_config` send "" for a key they never saw: keep the stored one.
void keep_stored_key_if_empty(AssistantConfig& incoming, const AssistantConfig& stored);

}  // namespace assistant
