#include "app/settings.h"

#include <limits>

#include <fmt/format.h>

#include "command/json_read.h"
#include "proxy/proxy.h"

namespace app {

namespace {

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
  bool seen[7] = {};
  auto mark = [&](std::string_view key) {
    for (std::size_t i = 0; i < 7; ++i)
      if (kOrder[i] == key) seen[i] = true;
  };
  auto r = each_member(v, "struct ComputerConfig", [&](const std::string& key, const kit::Json& m) -> kit::Status {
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

kit::Result<Settings> settings_from_value(const kit::Json& v) {
  Settings s;
  auto r = each_member(v, "struct Settings", [&](const std::string& key, const kit::Json& m) -> kit::Status {
    if (key == "autostart") return assign(read_bool(m), s.autostart);
    if (key == "auto_connect") return assign(read_bool(m), s.auto_connect);
    if (key == "mode") return assign(proxy::proxy_mode_from_value(m), s.mode);
    if (key == "mixed_port") {
      auto port = read_unsigned(m, std::numeric_limits<std::uint16_t>::max(), "u16");
      if (!port) return kit::fail(port.error());
      s.mixed_port = static_cast<std::uint16_t>(*port);
      return {};
    }
    if (key == "tun") return assign(read_bool(m), s.tun);
    if (key == "assistant") return assign(assistant_config_from_value(m), s.assistant);
    if (key == "computer") return assign(computer_config_from_value(m), s.computer);
    return {};
  });
  if (!r) return kit::fail(r.error());
  return s;
}

kit::Result<Settings> settings_from_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return kit::fail(doc.error());
  return settings_from_value(*doc);
}

OrderedJson app_refs_to_json(const std::vector<AppRef>& apps) {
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

OrderedJson settings_to_json(const Settings& s) {
  OrderedJson o;
  o["autostart"] = s.autostart;
  o["auto_connect"] = s.auto_connect;
  o["mode"] = proxy_mode_name(s.mode);
  o["mixed_port"] = s.mixed_port;
  o["tun"] = s.tun;
  o["assistant"] = assistant_config_to_json(s.assistant);
  o["computer"] = computer_config_to_json(s.computer);
  return o;
}

std::string settings_file_text(const Settings& s) {
  OrderedJson o = settings_to_json(s);
  o["assistant"]["api_key"] = "";
  // Invalid UTF-8 in a string is replaced rather than failing the save.
  return o.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson settings_for_front_end(const Settings& s) {
  OrderedJson o = settings_to_json(s);
  o["assistant"]["api_key"] = "";
  return o;
}

void keep_stored_key_if_empty(AssistantConfig& incoming, const AssistantConfig& stored) {
  if (incoming.api_key.empty()) incoming.api_key = stored.api_key;
}

}  // namespace app
