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
#include "assistant/assistant.h"  // the assistant's records, which the settings hold
#include "proxy/proxy.h"

namespace app {

using OrderedJson = nlohmann::ordered_json;

// One mode type, proxy control's: the settings store what a connect runs.
using ProxyMode = proxy::ProxyMode;

inline constexpr std::uint16_t kDefaultMixedPort = proxy::kDefaultMixedPort;

struct Settings {
  bool autostart = false;
  bool auto_connect = true;
  ProxyMode mode = ProxyMode::rule;
  std::uint16_t mixed_port = kDefaultMixedPort;
  bool tun = false;
  assistant::AssistantConfig assistant;
  assistant::ComputerConfig computer;
  bool operator==(const Settings&) const = default;
};

// Readers (JSON value to record). Errors are the texts of json_read.h.
kit::Result<Settings> settings_from_value(const kit::Json& v);
// Parses settings.json's text: one document, duplicate keys refused, then settings_from_value.
kit::Result<Settings> settings_from_text(std::string_view text);

// Writers, members in their declared order. The key is written as it stands in the record;
// callers that must not reveal it blank it first.
OrderedJson settings_to_json(const Settings& s);

// The file form: 2-space indentation, "api_key" as "", non-ASCII as UTF-8, no final newline.
std::string settings_file_text(const Settings& s);
// The form `get_settings` answers: compact, with "api_key" as "" (the key never leaves the
// native side through the front-end bridge).
OrderedJson settings_for_front_end(const Settings& s);

}  // namespace app
