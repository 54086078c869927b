#include "backend/enrolment.h"

#include "kit/text.h"
#include "kit/codec.h"
#include "kit/json.h"

namespace backend {

namespace {

kit::Result<Account> parse_packed(std::string_view rest) {
  rest = kit::trim_unicode(rest);
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  auto bytes = kit::base64url_decode(rest);
  if (!bytes) return kit::fail(kit::Error("not unpadded base64url").context("激活码不是有效的 base64url"));
  std::string text(bytes->begin(), bytes->end());
  auto json = kit::parse_json(text);
  if (!json) return kit::fail(std::move(json.error()).context("激活码内容不是 JSON"));
  const auto& obj = *json;

  Account account;
  if (obj.is_object()) {
    if (auto api = obj.find("api"); api != obj.end() && api->is_array()) account.endpoints = endpoints_from_json(*api);
  }
  if (account.endpoints.empty()) return kit::fail("激活码缺少 api 地址");

  auto token = obj.find("token");
  if (token == obj.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return kit::fail("激活码缺少 token");
  account.token = token->get<std::string>();

  if (auto pk = obj.find("pk"); pk != obj.end() && pk->is_string() && !pk->get_ref<const std::string&>().empty()) {
    const auto& text_key = pk->get_ref<const std::string&>();
    auto key = kit::base64_decode(text_key);
    if (!key) return kit::fail(kit::Error("not standard base64 with canonical padding").context("激活码中的公钥无效"));
    if (key->size() != 32) return kit::fail("激活码中的公钥长度错误");
    account.public_key = text_key;
  }
  if (auto name = obj.find("name"); name != obj.end() && name->is_string()) account.name = name->get<std::string>();
  return account;
}

kit::Result<Account> parse_web_link(std::string_view text) {
  auto token = query_param(text, "token");
  if (!token) return kit::fail("链接中没有 token 参数");
  auto sep = text.find("://");
  std::string_view scheme = text.substr(0, sep);
  std::string_view after = text.substr(sep + 3);
  std::string_view host = after.substr(0, after.find_first_of("/?#"));
  if (host.empty()) return kit::fail("链接缺少主机名");
  Account account;
  account.endpoints.push_back(std::string(scheme) + "://" + std::string(host));
  account.token = percent_decode(*token);
  return account;
}

kit::Result<Account> parse_at(std::string_view input, int links_seen) {
  std::string_view text = kit::trim_unicode(input);
  if (text.empty()) return kit::fail("激活码为空");
  if (text.size() > 8 && text.starts_with("virelo://")) {
    if (links_seen >= kMaxNestedLinks) return kit::fail("无法识别的激活码格式");
    auto code = query_param(text.substr(9), "code");
    if (!code) return kit::fail("链接中没有 code 参数");
    return parse_at(percent_decode(*code), links_seen + 1);
  }
  if (text.size() < 4) return kit::fail("无法识别的激活码格式");
  if (text.starts_with("VR1.")) return parse_packed(text.substr(4));
  if (text.starts_with("https://") || text.starts_with("http://")) return parse_web_link(text);
  return kit::fail("无法识别的激活码格式");
}

}  // namespace

std::optional<std::string> query_param(std::string_view text, std::string_view key) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = text.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string percent_decode(std::string_view text) { return kit::utf8_lossy(kit::percent_decode(text)); }

std::vector<std::string> endpoints_from_json(const nlohmann::json& api) {
  std::vector<std::string> out;
  if (!api.is_array()) return out;
  for (const auto& e : api) {
    if (!e.is_string()) continue;
    std::string_view v = kit::trim_trailing_slashes(kit::trim_unicode(e.get_ref<const std::string&>()));
    if (!v.empty() && (v.starts_with("https://") || v.starts_with("http://"))) out.emplace_back(v);
  }
  return out;
}

kit::Result<Account> parse_enrolment_code(std::string_view text) {
  auto account = parse_at(text, 0);
  if (!account) return account;
  account->device_id = new_device_id();
  account->etag.reset();
  return account;
}

}  // namespace backend
