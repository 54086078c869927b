#include "ipc/protocol.h"

#include <array>
#include <limits>

namespace ipc {

namespace {

using kit::Json;

constexpr std::array<Command, 5> kCommands = {Command::version, Command::status, Command::start, Command::stop,
                                              Command::schedule_wake};

std::string json_text(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_value(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

kit::Error missing(std::string_view key) { return kit::Error("missing field `" + std::string(key) + "`"); }

kit::Error wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  return kit::Error("invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                    std::string(kit::json_type_name(got)));
}

const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

kit::Result<std::string> required_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return kit::fail(missing(key));
  if (!v->is_string()) return kit::fail(wrong_type(key, "a string", *v));
  return v->get<std::string>();
}

// Optional members of a reply: absent and null both mean none.
kit::Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return kit::fail(wrong_type(key, "a string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

kit::Result<std::optional<bool>> optional_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return kit::fail(wrong_type(key, "a boolean", *v));
  return std::optional<bool>(v->get<bool>());
}

kit::Result<std::optional<std::uint64_t>> optional_unsigned(const Json& obj, std::string_view key, std::uint64_t max,
                                                            std::string_view expected) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  // nlohmann parses non-negative integers as unsigned and negative ones as signed.
  if (!v->is_number_unsigned()) return kit::fail(wrong_type(key, expected, *v));
  auto u = v->get<std::uint64_t>();
  if (u > max) return kit::fail(kit::Error("invalid value for `" + std::string(key) + "`: " + std::to_string(u) +
                                           ", expected " + std::string(expected)));
  return std::optional<std::uint64_t>(u);
}

std::string duplicate_member_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string too_deep_text(std::size_t max_depth) {
  return "recursion limit exceeded (more than " + std::to_string(max_depth) + " levels)";
}

// nlohmann quotes the whole token it was reading ("last read: '...'"), which for a cut 4 MiB
// line is 4 MiB: keep the reply short and quote only its start.
std::string shorten_last_read(std::string text) {
  constexpr std::string_view kMarker = "last read: '";
  constexpr std::size_t kKeep = 40;
  auto at = text.find(kMarker);
  if (at == std::string::npos) return text;
  std::size_t from = at + kMarker.size();
  if (text.size() - from <= kKeep + 1) return text;
  std::size_t cut = from + kKeep;
  while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  text.replace(cut, std::string::npos, "...'");
  return text;
}

}  // namespace

std::string_view command_name(Command cmd) {
  switch (cmd) {
    case Command::version: return "version";
    case Command::status: return "status";
    case Command::start: return "start";
    case Command::stop: return "stop";
    case Command::schedule_wake: return "schedule_wake";
  }
  return "version";
}

std::string write_rule_set_file(const RuleSetFile& f) {
  return "{\"name\":" + json_text(f.name) + ",\"data_b64\":" + json_text(f.data_b64) + "}";
}

std::string write_request(const Request& req) {
  std::string out = "{\"cmd\":" + json_text(command_name(req.cmd));
  switch (req.cmd) {
    case Command::start:
      out += ",\"config\":" + json_value(req.config);
      if (!req.rulesets.empty()) {
        out += ",\"rulesets\":[";
        for (std::size_t i = 0; i < req.rulesets.size(); ++i) {
          if (i) out += ',';
          out += write_rule_set_file(req.rulesets[i]);
        }
        out += ']';
      }
      break;
    case Command::schedule_wake:
      out += ",\"at\":" + (req.at ? std::to_string(*req.at) : std::string("null"));
      break;
    default:
      break;
  }
  out += '}';
  return out;
}

std::string write_envelope(const Envelope& env) {
  return "{\"token\":" + json_text(env.token) + ",\"req\":" + write_request(env.req) + "}";
}

std::string write_response(const Response& r) {
  std::string out = r.ok ? "{\"ok\":true" : "{\"ok\":false";
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out += ",\"" + std::string(key) + "\":" + json_text(*v);
  };
  auto number = [&](std::string_view key, const auto& v) {
    if (v) out += ",\"" + std::string(key) + "\":" + std::to_string(*v);
  };
  text("error", r.error);
  text("version", r.version);
  number("protocol", r.protocol);
  text("singbox_version", r.singbox_version);
  if (r.running) out += std::string(",\"running\":") + (*r.running ? "true" : "false");
  number("pid", r.pid);
  number("uptime_secs", r.uptime_secs);
  text("log_path", r.log_path);
  out += '}';
  return out;
}

kit::Result<Json> parse_strict(std::string_view text) {
  return kit::parse_json(text, kit::JsonLimits{.max_depth = kMaxDepth,
                                               .reject_duplicate_keys = true,
                                               .wording = {.duplicate_key = duplicate_member_text,
                                                           .too_deep = too_deep_text,
                                                           .syntax = shorten_last_read}});
}

kit::Result<RuleSetFile> read_rule_set_file(const Json& v) {
  if (!v.is_object()) return kit::fail(wrong_type("rulesets", "an array of objects", v));
  auto name = required_string(v, "name");
  if (!name) return kit::fail(name.error());
  auto data = required_string(v, "data_b64");
  if (!data) return kit::fail(data.error());
  return RuleSetFile{std::move(*name), std::move(*data)};
}

kit::Result<Request> read_request(const Json& v) {
  if (!v.is_object()) return kit::fail(wrong_type("req", "an object", v));
  auto cmd_text = required_string(v, "cmd");
  if (!cmd_text) return kit::fail(cmd_text.error());
  std::optional<Command> cmd;
  for (Command c : kCommands)
    if (command_name(c) == *cmd_text) cmd = c;
  if (!cmd) {
    std::string msg = "unknown variant `" + *cmd_text + "`, expected one of ";
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(command_name(kCommands[i])) + "`";
    }
    return kit::fail(msg);
  }
  Request req;
  req.cmd = *cmd;
  if (*cmd == Command::start) {
    const Json* config = find(v, "config");
    if (!config) return kit::fail(missing("config"));
    req.config = *config;
    if (const Json* list = find(v, "rulesets")) {
      if (!list->is_array()) return kit::fail(wrong_type("rulesets", "an array", *list));
      for (const Json& item : *list) {
        auto f = read_rule_set_file(item);
        if (!f) return kit::fail(f.error());
        req.rulesets.push_back(std::move(*f));
      }
    }
  } else if (*cmd == Command::schedule_wake) {
    if (const Json* at = find(v, "at"); at && !at->is_null()) {
      if (at->is_number_unsigned()) {
        auto u = at->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return kit::fail("invalid value for `at`: " + std::to_string(u) + ", expected a signed 64-bit integer");
        req.at = static_cast<std::int64_t>(u);
      } else if (at->is_number_integer()) {
        req.at = at->get<std::int64_t>();
      } else {
        return kit::fail(wrong_type("at", "an integer or null", *at));
      }
    }
  }
  return req;
}

kit::Result<Envelope> read_envelope(const Json& v) {
  if (!v.is_object()) return kit::fail(wrong_type("envelope", "an object", v));
  auto token = required_string(v, "token");
  if (!token) return kit::fail(token.error());
  const Json* req = find(v, "req");
  if (!req) return kit::fail(missing("req"));
  auto r = read_request(*req);
  if (!r) return kit::fail(r.error());
  return Envelope{std::move(*token), std::move(*r)};
}

kit::Result<Response> read_response(const Json& v) {
  if (!v.is_object()) return kit::fail(wrong_type("response", "an object", v));
  Response r;
  const Json* ok = find(v, "ok");
  if (!ok) return kit::fail(missing("ok"));
  if (!ok->is_boolean()) return kit::fail(wrong_type("ok", "a boolean", *ok));
  r.ok = ok->get<bool>();
#define IPC_TAKE(expr, member)                 \
  do {                                         \
    auto got = (expr);                         \
    if (!got) return kit::fail(got.error());   \
    member = std::move(*got);                  \
  } while (0)
  IPC_TAKE(optional_string(v, "error"), r.error);
  IPC_TAKE(optional_string(v, "version"), r.version);
  std::optional<std::uint64_t> protocol, pid;
  IPC_TAKE(optional_unsigned(v, "protocol", std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"),
           protocol);
  IPC_TAKE(optional_string(v, "singbox_version"), r.singbox_version);
  IPC_TAKE(optional_bool(v, "running"), r.running);
  IPC_TAKE(optional_unsigned(v, "pid", std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"), pid);
  IPC_TAKE(optional_unsigned(v, "uptime_secs", std::numeric_limits<std::uint64_t>::max(),
                             "an unsigned 64-bit integer"),
           r.uptime_secs);
  IPC_TAKE(optional_string(v, "log_path"), r.log_path);
#undef IPC_TAKE
  if (protocol) r.protocol = static_cast<std::uint32_t>(*protocol);
  if (pid) r.pid = static_cast<std::uint32_t>(*pid);
  return r;
}

kit::Result<Envelope> parse_envelope(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return kit::fail(j.error());
  return read_envelope(*j);
}

kit::Result<Response> parse_response(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return kit::fail(j.error());
  return read_response(*j);
}

}  // namespace ipc
