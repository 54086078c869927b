/*
 * Converts the assistant's settings records to and from JSON. The readers hand each member of an
 * object to a callback that stores it in a record, and the first error rejects the whole value.
 * They differ in what may be absent: the assistant's settings fall back to defaults, while
 * application references and computer settings need all their members. The writers add members in
 * a fixed order, which the ordered JSON type preserves.
 */
#include "assistant/records.h"

#include "command/json_read.h"

namespace assistant {

using app::assign;
using app::each_member;
using app::invalid_type;
using app::missing_field;
using app::read_bool;
using app::read_string;
using app::read_strings;

namespace {

// One bad entry rejects the whole list with that entry's error; an empty array gives an empty
// list.
kit::Result<std::vector<AppRef>> read_app_refs(const kit::Json& v) {
  if (!v.is_array()) return kit::fail(invalid_type(v, "a sequence"));
  std::vector<AppRef> out;
  for (const auto& item : v) {
    auto ref = app_ref_from_value(item);
    if (!ref) return kit::fail(ref.error());
    out.push_back(std::move(*ref));
  }
  return out;
}

}  // namespace

kit::Result<AppRef> app_ref_from_value(const kit::Json& v) {
  AppRef ref;
  // Presence is tracked apart from the value, since "" is accepted for either member. When both
  // are missing the error names "id", which is checked first.
  bool has_id = false, has_name = false;
  auto r = each_member(v, "struct AppRef", [&](const std::string& key, const kit::Json& m) -> kit::Status {
    if (key == "id") {
      has_id = true;
      return assign(read_string(m), ref.id);
    }
    if (key == "name") {
      has_name = true;
      return assign(read_string(m), ref.name);
    }
    return {};
  });
  if (!r) return kit::fail(r.error());
  if (!has_id) return kit::fail(missing_field("id"));
  if (!has_name) return kit::fail(missing_field("name"));
  return ref;
}

kit::Result<AssistantConfig> assistant_config_from_value(const kit::Json& v) {
  // The record starts with its defaults and only the keys present overwrite them, so {} is valid
  // and yields the default address and model.
  AssistantConfig a;
  auto r = each_member(v, "struct AssistantConfig", [&](const std::string& key, const kit::Json& m) -> kit::Status {
    if (key == "base_url") return assign(read_string(m), a.base_url);
    if (key == "api_key") return assign(read_string(m), a.api_key);
    if (key == "model") return assign(read_string(m), a.model);
    if (key == "cwd") return assign(read_string(m), a.cwd);
    if (key == "projects") return assign(read_strings(m), a.projects);
    if (key == "managed") return assign(read_bool(m), a.managed);
    if (key == "opt_out") return assign(read_bool(m), a.opt_out);
    return {};
  });
  if (!r) return kit::fail(r.error());
  return a;
}

kit::Result<ComputerConfig> computer_config_from_value(const kit::Json& v) {
  ComputerConfig c;
  // Inside a present object every member is required; the error names the first one missing
  // in declared order.
  static constexpr std::string_view kOrder[] = {"enabled",      "full_tools",   "pointer",           "real_browser",
                                                "allowed_apps", "blocked_apps", "confirm_destructive"};
  // `seen` runs parallel to kOrder. A new member needs an entry there, a branch below and the
  // count 7 raised in the array and both loops. With "pointer" and "allowed_apps" missing, index 2
  // is found first and the error names "pointer".
  bool seen[7] = {};
  auto mark = [&](std::string_view key) {
    for (std::size_t i = 0; i < 7; ++i)
      if (kOrder[i] == key) seen[i] = true;
  };
  auto r = each_member(v, "struct ComputerConfig", [&](const std::string& key, const kit::Json& m) -> kit::Status {
    // Unknown keys match nothing in kOrder and leave no mark.
    mark(key);
    if (key == "enabled") return assign(read_bool(m), c.enabled);
    if (key == "full_tools") return assign(read_bool(m), c.full_tools);
    if (key == "pointer") return assign(read_bool(m), c.pointer);
    if (key == "real_browser") return assign(read_bool(m), c.real_browser);
    if (key == "allowed_apps") return assign(read_app_refs(m), c.allowed_apps);
    if (key == "blocked_apps") return assign(read_app_refs(m), c.blocked_apps);
    if (key == "confirm_destructive") return assign(read_bool(m), c.confirm_destructive);
    return {};
  });
  if (!r) return kit::fail(r.error());
  for (std::size_t i = 0; i < 7; ++i)
    if (!seen[i]) return kit::fail(missing_field(kOrder[i]));
  return c;
}

OrderedJson app_refs_to_json(const std::vector<AppRef>& apps) {
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& a : apps) {
    OrderedJson o;
    o["id"] = a.id;
    o["name"] = a.name;
    out.push_back(std::move(o));
  }
  return out;
}

OrderedJson assistant_config_to_json(const AssistantConfig& a) {
  OrderedJson o;
  o["base_url"] = a.base_url;
  o["api_key"] = a.api_key;
  o["model"] = a.model;
  o["cwd"] = a.cwd;
  o["projects"] = a.projects;
  o["managed"] = a.managed;
  o["opt_out"] = a.opt_out;
  return o;
}

OrderedJson computer_config_to_json(const ComputerConfig& c) {
  OrderedJson o;
  o["enabled"] = c.enabled;
  o["full_tools"] = c.full_tools;
  o["pointer"] = c.pointer;
  o["real_browser"] = c.real_browser;
  o["allowed_apps"] = app_refs_to_json(c.allowed_apps);
  o["blocked_apps"] = app_refs_to_json(c.blocked_apps);
  o["confirm_destructive"] = c.confirm_destructive;
  return o;
}

void keep_stored_key_if_empty(AssistantConfig& incoming, const AssistantConfig& stored) {
  // Only an exactly empty key is replaced; nothing is trimmed here.
  if (incoming.api_key.empty()) incoming.api_key = stored.api_key;
}

}  // namespace assistant
