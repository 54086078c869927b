#include "service/config_check.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace service {

namespace {

using kit::Json;

bool is_file_key(std::string_view key, std::string_view parent_key) {
  if (key == "process_path") return false;
  if (key == "path") return parent_key != "transport";
  return key == "output" || key == "external_ui" || key.ends_with("_path") || key.ends_with("_directory");
}

bool refused_path(std::string_view v) {
  return v.front() == '/' || v.front() == '\\' || v.find("..") != std::string_view::npos ||
         v.find(':') != std::string_view::npos;
}

// The value of a file or directory key: one string, or an array of them (nested arrays
// included), each judged alike. Other values pass here; containers are searched by the caller.
kit::Status check_path_value(std::string_view key, const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!s.empty() && refused_path(s)) return kit::fail(fmt::format("配置中不允许绝对路径：{} = {}", key, s));
  } else if (value.is_array()) {
    for (const Json& item : value)
      if (auto st = check_path_value(key, item); !st) return st;
  }
  return {};
}

kit::Status check_value(const Json& v, std::string_view parent_key) {
  if (v.is_object()) {
    // nlohmann keeps members sorted by std::string's order, which compares bytes.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const Json& member = it.value();
      if (is_file_key(key, parent_key))
        if (auto st = check_path_value(key, member); !st) return st;
      if (auto st = check_value(member, key); !st) return st;
    }
  } else if (v.is_array()) {
    for (const Json& item : v)
      if (auto st = check_value(item, ""); !st) return st;
  }
  return {};
}

bool loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// "host:port" with a loopback host; an empty host would listen on every interface.
bool loopback_listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string host(addr.substr(0, colon));
  if (host.find(':') != std::string::npos && host.front() != '[') return false;  // bare IPv6 needs brackets
  return loopback_host(host);
}

kit::Status check_listen_member(const Json& config, const char* section, const char* key) {
  auto exp = config.find("experimental");
  if (exp == config.end() || !exp->is_object()) return {};
  auto sec = exp->find(section);
  if (sec == exp->end() || !sec->is_object()) return {};
  auto v = sec->find(key);
  if (v == sec->end() || v->is_null()) return {};
  if (!v->is_string()) return kit::fail(fmt::format("配置中的 API 地址必须是本机回环地址：{} = {}", key, v->dump()));
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty() || loopback_listen(s)) return {};
  return kit::fail(fmt::format("配置中的 API 地址必须是本机回环地址：{} = {}", key, s));
}

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

kit::Status check_config_paths(const Json& config) { return check_value(config, ""); }

kit::Status check_api_listen(const Json& config) {
  if (!config.is_object()) return {};
  if (auto st = check_listen_member(config, "clash_api", "external_controller"); !st) return st;
  return check_listen_member(config, "v2ray_api", "listen");
}

bool valid_rule_set_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 72) return false;
  if (!name.ends_with(".srs") || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
              c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

kit::Result<std::string> decode_base64_strict(std::string_view text) {
  // Symbols first, then at most two "=" at the very end.
  std::size_t symbols = 0;
  while (symbols < text.size() && symbol_value(static_cast<unsigned char>(text[symbols])) >= 0) ++symbols;
  std::size_t pad = 0;
  for (std::size_t i = symbols; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    // A symbol after padding makes the padding the first misplaced byte.
    std::size_t at = pad > 0 ? symbols : i;
    return kit::fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
  }
  if (symbols % 4 == 1) return kit::fail(fmt::format("Invalid input length: {}", symbols));
  std::size_t want_pad = (4 - symbols % 4) % 4;
  if (pad != want_pad) return kit::fail("Invalid padding");

  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last symbol that carry no data must be zero, or two texts would decode to
  // the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return kit::fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]),
                                 symbols - 1));
  return out;
}

}  // namespace service
