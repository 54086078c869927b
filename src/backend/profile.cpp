#include "backend/profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/ed25519.h"
#include "net/http.h"
#include "kit/system_info.h"
#include "kit/text.h"
#include "kit/clock.h"
#include "kit/fs.h"
#include "kit/json.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::profile";
constexpr std::uint64_t kMinInterval = 300;
constexpr std::uint64_t kDefaultInterval = 3600;

// A JSON integer that is not negative (nlohmann keeps parsed ones as unsigned, built ones as
// signed).
bool is_non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The member at a path of object keys, or null when any step is missing or not an object.
const nlohmann::json* at_path(const nlohmann::json& v, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> string_at(const nlohmann::json& v, std::initializer_list<const char*> path) {
  const auto* m = at_path(v, path);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool has_tag(const nlohmann::json& outbounds, std::string_view tag) {
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    auto t = o.find("tag");
    if (t != o.end() && t->is_string() && t->get_ref<const std::string&>() == tag) return true;
  }
  return false;
}

kit::Result<std::optional<std::string>> opt_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return kit::fail(fmt::format("{} must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

kit::Result<std::uint64_t> req_u64(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return kit::fail(fmt::format("{} is missing", key));
  if (!is_non_negative_integer(*it)) return kit::fail(fmt::format("{} must be a non-negative integer", key));
  return it->get<std::uint64_t>();
}

}  // namespace

// --- Content -----------------------------------------------------------------------------------

kit::Status validate_profile(const nlohmann::json& p) {
  const auto* singbox = at_path(p, {"singbox"});
  if (!singbox || !singbox->is_object()) return kit::fail("配置缺少 singbox 段");
  const auto* outbounds = at_path(*singbox, {"outbounds"});
  if (!outbounds || !outbounds->is_array()) return kit::fail("配置缺少 outbounds");
  if (!has_tag(*outbounds, "PROXY") || !has_tag(*outbounds, "AUTO")) return kit::fail("配置缺少 PROXY / AUTO 出站组");
  const auto* route = at_path(*singbox, {"route"});
  if (!route || !route->is_object() || !route->contains("final")) return kit::fail("配置缺少 route.final");
  return {};
}

kit::Result<nlohmann::json> parse_profile_body(std::string_view raw) {
  return kit::parse_json(raw, kit::JsonLimits{.max_depth = 128, .reject_duplicate_keys = false});
}

std::vector<std::string> endpoints_from_profile(const nlohmann::json& endpoints) {
  std::vector<std::string> out;
  if (!endpoints.is_array()) return out;
  for (const auto& e : endpoints) {
    if (!e.is_string()) continue;
    std::string_view v = kit::trim_trailing_slashes(e.get_ref<const std::string&>());
    if (!v.empty() && (v.starts_with("https://") || v.starts_with("http://"))) out.emplace_back(v);
  }
  return out;
}

std::optional<std::string> blocked_reason_of(const nlohmann::json& p) {
  auto b = string_at(p, {"blocked"});
  if (!b) return std::nullopt;
  std::string_view t = kit::trim_unicode(*b);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string blocked_reason_message(std::string_view reason) {
  if (reason == "no_nodes") return "当前账号没有可用线路，请联系管理员";
  if (reason == "expired") return "线路还没开通或已到期：在 设置 → 账户 里开通";
  return "账号已被停用，请联系管理员";
}

ProfileMeta profile_meta_from(const nlohmann::json& p, const std::optional<Account>& account, std::int64_t now) {
  ProfileMeta m;
  if (auto name = string_at(p, {"name"})) m.name = *name;
  else if (account && account->name) m.name = *account->name;
  else m.name = "Virelo";
  m.user_id = string_at(p, {"user", "id"}).value_or("");
  m.expires_at = string_at(p, {"user", "expires_at"});
  m.last_sync = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  m.update_interval = kDefaultInterval;
  if (const auto* iv = at_path(p, {"update_interval"}); iv && is_non_negative_integer(*iv))
    m.update_interval = std::max(iv->get<std::uint64_t>(), kMinInterval);
  if (const auto* eps = at_path(p, {"endpoints"}); eps) m.endpoints = endpoints_from_profile(*eps);
  if (m.endpoints.empty() && account) m.endpoints = account->endpoints;
  if (const auto* outbounds = at_path(p, {"singbox", "outbounds"}); outbounds && outbounds->is_array()) {
    static const std::vector<std::string> kNotNodes = {"dns", "block", "direct", "urltest", "selector"};
    for (const auto& o : *outbounds) {
      bool group = false;
      if (o.is_object())
        if (auto t = o.find("type"); t != o.end() && t->is_string())
          group = std::find(kNotNodes.begin(), kNotNodes.end(), t->get_ref<const std::string&>()) != kNotNodes.end();
      if (!group) ++m.node_count;
    }
  }
  m.blocked_reason = blocked_reason_of(p);
  m.latest_version = string_at(p, {"app", "latest_version"});
  m.min_version = string_at(p, {"app", "min_version"});
  m.download_url = string_at(p, {"app", "download_url"});
  return m;
}

ProfileMeta profile_meta_from(const nlohmann::json& p, const std::optional<Account>& account) {
  return profile_meta_from(p, account, kit::unix_now());
}

// --- Files -------------------------------------------------------------------------------------

nlohmann::ordered_json profile_meta_to_json(const ProfileMeta& m) {
  using OJ = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); };
  OJ j = OJ::object();
  j["name"] = m.name;
  j["user_id"] = m.user_id;
  j["expires_at"] = opt(m.expires_at);
  j["last_sync"] = m.last_sync ? OJ(*m.last_sync) : OJ(nullptr);
  j["update_interval"] = m.update_interval;
  j["endpoints"] = m.endpoints;
  j["node_count"] = m.node_count;
  j["blocked_reason"] = opt(m.blocked_reason);
  j["latest_version"] = opt(m.latest_version);
  j["min_version"] = opt(m.min_version);
  j["download_url"] = opt(m.download_url);
  return j;
}

std::string profile_meta_file_text(const ProfileMeta& meta) {
  return profile_meta_to_json(meta).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

kit::Result<ProfileMeta> profile_meta_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return kit::fail("profile meta must be an object");
  ProfileMeta m;
  auto name = kit::get_string(v, "name");
  if (!name) return kit::fail(std::move(name.error()));
  m.name = *name;
  auto user = kit::get_string(v, "user_id");
  if (!user) return kit::fail(std::move(user.error()));
  m.user_id = *user;
  auto expires = opt_text(v, "expires_at");
  if (!expires) return kit::fail(std::move(expires.error()));
  m.expires_at = *expires;
  if (auto it = v.find("last_sync"); it != v.end() && !it->is_null()) {
    if (!is_non_negative_integer(*it)) return kit::fail("last_sync must be a non-negative integer");
    m.last_sync = it->get<std::uint64_t>();
  }
  auto interval = req_u64(v, "update_interval");
  if (!interval) return kit::fail(std::move(interval.error()));
  m.update_interval = *interval;
  auto eps = v.find("endpoints");
  if (eps == v.end() || !eps->is_array()) return kit::fail("endpoints must be an array");
  for (const auto& e : *eps) {
    if (!e.is_string()) return kit::fail("endpoints must hold strings");
    m.endpoints.push_back(e.get<std::string>());
  }
  auto nodes = req_u64(v, "node_count");
  if (!nodes) return kit::fail(std::move(nodes.error()));
  m.node_count = *nodes;
  for (auto [key, field] : {std::pair{"blocked_reason", &m.blocked_reason}, std::pair{"latest_version", &m.latest_version},
                            std::pair{"min_version", &m.min_version}, std::pair{"download_url", &m.download_url}}) {
    auto t = opt_text(v, key);
    if (!t) return kit::fail(std::move(t.error()));
    *field = *t;
  }
  return m;
}

kit::Status save_profile_meta(const std::filesystem::path& data_dir, const ProfileMeta& meta) {
  return kit::write_atomic(data_dir / kProfileMetaFile, profile_meta_file_text(meta), 0600);
}

// --- Memory ------------------------------------------------------------------------------------

std::optional<CachedProfile> profile_snapshot(const ProfileCell& cell) { return cell.snapshot(); }

std::optional<ProfileMeta> profile_meta_snapshot(const ProfileCell& cell) {
  std::optional<ProfileMeta> meta;
  cell.read([&](const CachedProfile& p) { meta = p.meta; });  // the meta alone, not the raw text
  return meta;
}

void set_profile(ProfileCell& cell, std::optional<CachedProfile> profile) { cell.set(std::move(profile)); }

// --- Fetching ----------------------------------------------------------------------------------

asio::awaitable<kit::Result<ProfileFetch>> fetch_profile(BackendContext ctx, Account account, Route route) {
  std::optional<kit::Error> last;
  for (const auto& endpoint : account.endpoints) {
    std::string url = std::string(kit::trim_trailing_slashes(endpoint)) + "/v1/profile";
    net::Headers headers = {
        {"Authorization", "Bearer " + account.token},
        {"User-Agent", kit::user_agent(ctx.app_version)},
        {"X-Virelo-Device", account.device_id},
        {"Accept", "application/json"},
        {"X-Virelo-Allow-Expired", "1"},
    };
    if (account.etag) headers.emplace_back("If-None-Match", *account.etag);
    net::HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.proxy = route.proxy();
    request.timeout = ctx.timeout;
    auto reply = co_await net::http_send(*ctx.runtime, std::move(request));
    if (!reply) {
      VLOG_WARN(kTarget, "fetch {} failed: {}", url, reply.error().chain());
      last = std::move(reply.error());
      continue;
    }
    switch (reply->status) {
      case 200: {
        if (account.public_key) {
          auto signature = reply->header("X-Virelo-Signature");
          if (!signature) co_return kit::fail("服务器响应缺少签名");
          if (auto ok = kit::ed25519_verify(*account.public_key, reply->body, *signature); !ok)
            co_return kit::fail(std::move(ok.error()));
        }
        auto json = parse_profile_body(reply->body);
        if (!json) co_return kit::fail(std::move(json.error()).context("服务器返回的配置不是有效 JSON"));
        if (auto valid = validate_profile(*json); !valid) co_return kit::fail(std::move(valid.error()));
        ProfileFetched fetched;
        fetched.etag = reply->header("ETag");
        fetched.meta = profile_meta_from(*json, account, ctx.clock ? ctx.clock->unix_now() : kit::unix_now());
        fetched.raw = std::move(reply->body);
        fetched.json = std::move(*json);
        co_return ProfileFetch(std::move(fetched));
      }
      case 304:
        co_return ProfileFetch(ProfileNotModified{});
      case 401:
        co_return kit::fail("激活码无效，请联系管理员（401）");
      case 403: {
        std::string reason = "disabled";
        if (auto body = kit::parse_json(reply->body); body && body->is_object())
          if (auto e = body->find("error"); e != body->end() && e->is_string()) reason = e->get<std::string>();
        co_return ProfileFetch(ProfileBlocked{reason});
      }
      case 429:
        co_return kit::fail("请求过于频繁，请稍后再试");
      default:
        co_return kit::fail(fmt::format("服务器返回了意外的状态码 {}", reply->status));
    }
  }
  if (last) co_return kit::fail(std::move(*last));
  co_return kit::fail("没有可用的服务器地址");
}

asio::awaitable<kit::Result<ProfileFetch>> fetch_profile_routed(BackendContext ctx, Account account) {
  std::optional<std::uint16_t> port = ctx.connected_port ? ctx.connected_port() : std::nullopt;
  auto direct = co_await fetch_profile(ctx, account, Route::direct());
  if (direct || !port) co_return direct;
  VLOG_WARN(kTarget, "direct fetch failed ({}); retrying through local proxy :{}", direct.error().chain(), *port);
  co_return co_await fetch_profile(ctx, account, Route::local_proxy(*port));
}

// --- Storing -----------------------------------------------------------------------------------

namespace {

// A sibling of `target` that holds the new bytes until every file of a store is written.
std::filesystem::path staged_path(const std::filesystem::path& target) {
  auto p = target;
  p += ".new";
  return p;
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

kit::Result<StoredProfile> store_profile(const ProfileStore& store, const Account& account, const ProfileFetched& fetched,
                                         const std::optional<std::string>& expected_token) {
  std::lock_guard lock(*store.store_lock);
  Account next = account;
  if (expected_token) {
    auto current = account_snapshot(*store.account);
    if (!current || current->token != *expected_token) return kit::fail("账号已经换了，这次同步的结果不要了");
    // Build on what is stored now, so this save keeps what an earlier store wrote meanwhile.
    next = std::move(*current);
  }
  auto previous = profile_snapshot(*store.profile);
  const bool changed = !previous || previous->raw != fetched.raw;
  next.etag = fetched.etag;
  next.endpoints = fetched.meta.endpoints;
  next.name = fetched.meta.name;

  const std::pair<std::filesystem::path, std::string> files[] = {
      {store.data_dir / kProfileFile, fetched.raw},
      {store.data_dir / kProfileMetaFile, profile_meta_file_text(fetched.meta)},
      {store.data_dir / kAccountFile, account_file_text(next)},
  };
  std::error_code ec;
  for (std::size_t i = 0; i < std::size(files); ++i) {
    if (auto w = kit::write_atomic(staged_path(files[i].first), files[i].second, 0600); !w) {
      for (std::size_t j = 0; j < i; ++j) std::filesystem::remove(staged_path(files[j].first), ec);
      VLOG_WARN(kTarget, "could not store the profile: {}", w.error().chain());
      return kit::fail(std::move(w.error()));
    }
  }
  // Should a rename fail midway, the files already renamed get their previous text back, so
  // the three files always belong to one store.
  const std::optional<std::string> before[] = {
      previous ? std::optional<std::string>(previous->raw) : std::nullopt,
      previous ? std::optional<std::string>(profile_meta_file_text(previous->meta)) : std::nullopt,
  };
  for (std::size_t i = 0; i < std::size(files); ++i) {
    std::filesystem::rename(staged_path(files[i].first), files[i].first, ec);
    if (!ec) continue;
    auto error = kit::Error(fmt::format("无法保存 {}：{}", files[i].first.filename().string(), ec.message()));
    for (const auto& [t, b] : files) std::filesystem::remove(staged_path(t), ec);
    for (std::size_t j = 0; j < i && j < std::size(before); ++j) {
      if (before[j]) (void)kit::write_atomic(files[j].first, *before[j], 0600);
      else std::filesystem::remove(files[j].first, ec);
    }
    VLOG_WARN(kTarget, "could not store the profile: {}", error.chain());
    return kit::fail(std::move(error));
  }
  sync_dir(store.data_dir);
  store.account->set(next);
  CachedProfile cached{fetched.meta, fetched.raw, fetched.json};
  if (store.after_store) store.after_store(cached);
  set_profile(*store.profile, std::move(cached));
  return StoredProfile{fetched.meta, changed};
}

}  // namespace backend
