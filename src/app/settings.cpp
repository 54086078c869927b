#include "app/settings.h"

#include <limits>

#include <fmt/format.h>

#include "command/json_read.h"
#include "proxy/proxy.h"

namespace app {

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
    if (key == "assistant") return assign(assistant::assistant_config_from_value(m), s.assistant);
    if (key == "computer") return assign(assistant::computer_config_from_value(m), s.computer);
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

OrderedJson settings_to_json(const Settings& s) {
  OrderedJson o;
  o["autostart"] = s.autostart;
  o["auto_connect"] = s.auto_connect;
  o["mode"] = proxy_mode_name(s.mode);
  o["mixed_port"] = s.mixed_port;
  o["tun"] = s.tun;
  o["assistant"] = assistant::assistant_config_to_json(s.assistant);
  o["computer"] = assistant::computer_config_to_json(s.computer);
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

}  // namespace app
