/*
 * Fetches, verifies and decodes a component's manifest, and writes one back to JSON.
 * fetch_manifest builds each address with manifest_url, sends one request at a time, and passes a
 * 200 body through three gates in order: signature, then manifest_from_text for the JSON shape,
 * then validate_manifest for the values. Nothing is parsed before its signature has been accepted.
 * Errors travel as values: each step returns early with the first failure, and outer steps may
 * wrap it in context. The code keeps no state between calls.
 */
#include "backend/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/ed25519.h"
#include "net/http.h"
#include "kit/system_info.h"
#include "kit/json.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::manifest";
constexpr std::chrono::milliseconds kManifestTimeout{20000};

// The length test comes first, so an empty string fails there. Digits of both cases pass and may
// be mixed.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A missing member and one of the wrong type get different messages; null counts as the wrong
// type. An empty string is accepted here, so limits on content are left to validate_manifest.
kit::Result<std::string> required_text(const kit::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return kit::fail(fmt::format("missing member \"{}\"", key));
  if (!it->is_string()) return kit::fail(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

// Two layers come back: the outer Result tells whether the member was well formed, the inner
// optional whether it had a value. Callers must test the outer one before moving the inner one
// out.
kit::Result<std::optional<std::string>> optional_text(const kit::Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return kit::fail(fmt::format("\"{}\" must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

kit::Result<std::uint64_t> size_value(const kit::Json& v, std::string_view key) {
  // nlohmann reads non-negative integers as unsigned; negative ones and fractions are refused.
  if (!v.is_number_unsigned()) return kit::fail(fmt::format("\"{}\" must be a non-negative integer", key));
  return v.get<std::uint64_t>();
}

// Checks shape only, member by member in a fixed order, so the first bad member is the one
// reported. A sha256 of "s" passes here and is refused later by validate_manifest.
kit::Result<EngineFile> file_from_json(const kit::Json& o) {
  if (!o.is_object()) return kit::fail("a file must be an object");
  EngineFile f;
  auto name = required_text(o, "name");
  if (!name) return kit::fail(std::move(name.error()));
  f.name = std::move(*name);
  auto url = required_text(o, "url");
  if (!url) return kit::fail(std::move(url.error()));
  f.url = std::move(*url);
  auto sha = required_text(o, "sha256");
  if (!sha) return kit::fail(std::move(sha.error()));
  f.sha256 = std::move(*sha);
  auto size_it = o.find("size");
  if (size_it == o.end()) return kit::fail("missing member \"size\"");
  auto size = size_value(*size_it, "size");
  if (!size) return kit::fail(std::move(size.error()));
  f.size = *size;
  auto compression = optional_text(o, "compression");
  if (!compression) return kit::fail(std::move(compression.error()));
  f.compression = std::move(*compression);
  auto dsha = optional_text(o, "download_sha256");
  if (!dsha) return kit::fail(std::move(dsha.error()));
  f.download_sha256 = std::move(*dsha);
  // Handled here rather than in size_value, which would refuse null. When the member is missing or
  // null, download_size stays empty, which differs from a stated 0.
  auto dsize_it = o.find("download_size");
  if (dsize_it != o.end() && !dsize_it->is_null()) {
    auto dsize = size_value(*dsize_it, "download_size");
    if (!dsize) return kit::fail(std::move(dsize.error()));
    f.download_size = *dsize;
  }
  return f;
}

}  // namespace

kit::Result<Manifest> manifest_from_text(std::string_view text) {
  auto j = kit::parse_json(text);
  if (!j) return kit::fail(std::move(j.error()));
  if (!j->is_object()) return kit::fail("a manifest must be an object");
  Manifest m;
  auto platform = required_text(*j, "platform");
  if (!platform) return kit::fail(std::move(platform.error()));
  m.platform = std::move(*platform);
  auto version = required_text(*j, "version");
  if (!version) return kit::fail(std::move(version.error()));
  m.version = std::move(*version);
  auto files = j->find("files");
  if (files == j->end()) return kit::fail("missing member \"files\"");
  if (!files->is_array()) return kit::fail("\"files\" must be an array");
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto f = file_from_json((*files)[i]);
    // The index is added as context around the inner error, so a third file without a url is
    // reported under files[2] with the missing member named.
    if (!f) return kit::fail(std::move(f.error()).context(fmt::format("files[{}]", i)));
    m.files.push_back(std::move(*f));
  }
  return m;
}

std::string manifest_to_json(const Manifest& m) {
  using OJ = nlohmann::ordered_json;
  // Both branches need the same return type, hence the explicit OJ; an empty optional becomes null
  // rather than being left out.
  auto opt = [](const auto& v) -> OJ { return v ? OJ(*v) : OJ(nullptr); };
  OJ files = OJ::array();
  for (const auto& f : m.files) {
    OJ o = OJ::object();
    o["name"] = f.name;
    o["url"] = f.url;
    o["sha256"] = f.sha256;
    o["size"] = f.size;
    o["compression"] = opt(f.compression);
    o["download_sha256"] = opt(f.download_sha256);
    o["download_size"] = opt(f.download_size);
    files.push_back(std::move(o));
  }
  OJ out = OJ::object();
  out["platform"] = m.platform;
  out["version"] = m.version;
  out["files"] = std::move(files);
  // With the replace handler, invalid UTF-8 in a string turns into the replacement character; the
  // default handler would throw instead.
  return out.dump(-1, ' ', false, OJ::error_handler_t::replace);
}

kit::Status validate_manifest(const std::vector<EngineFile>& files) {
  if (files.empty()) return kit::fail("引擎清单是空的");
  for (const auto& f : files) {
    const std::string& n = f.name;
    // The empty test must stay ahead of front(), which is undefined on an empty string. The size
    // counts bytes, so 72 passes and 73 fails. Separators, ".." and a leading dot are refused,
    // while "a.b" is fine.
    bool name_ok = !n.empty() && n.size() <= 72 && n.find('/') == std::string::npos &&
                   n.find('\\') == std::string::npos && n.find("..") == std::string::npos && n.front() != '.';
    if (!name_ok) return kit::fail(fmt::format("引擎清单里的文件名不合法：{}", n));
    if (!is_hex64(f.sha256)) return kit::fail(fmt::format("引擎清单里的校验值不合法：{}", n));
    if (!f.url.starts_with("https://")) return kit::fail(fmt::format("引擎下载地址必须是 https：{}", f.url));
    // Without compression the download members are not looked at, so even a malformed
    // download_sha256 does not matter.
    if (!f.compression) continue;
    if (*f.compression != "gzip") return kit::fail(fmt::format("不认识的压缩方式 {}（{}）", *f.compression, n));
    if (!f.download_sha256 || !is_hex64(*f.download_sha256)) return kit::fail(fmt::format("压缩包的校验值不合法：{}", n));
    if (!f.download_size || *f.download_size == 0) return kit::fail(fmt::format("压缩包的大小缺失：{}", n));
  }
  return {};
}

std::string manifest_url(std::string_view endpoint, const ComponentKind& kind) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}{}/{}", endpoint, kind.manifest_path, kManifestPlatform);
}

boost::asio::awaitable<kit::Result<Manifest>> fetch_manifest(BackendContext ctx, ComponentKind kind) {
  // A context with no account callback is treated like one that has no account.
  auto account = ctx.account ? ctx.account() : std::nullopt;
  if (!account) co_return kit::fail("请先导入激活码");
  if (!account->public_key) co_return kit::fail(fmt::format("激活码里没有公钥，无法验证{}来源", kind.label));
  if (account->endpoints.empty()) co_return kit::fail("没有可用的服务端地址");
  // Holds the latest failure. The endpoint list is not empty here, and each pass that does not
  // return sets it, so the dereference after the loop always finds a value. A new path that
  // continues must set it too.
  std::optional<kit::Error> last;
  for (const auto& endpoint : account->endpoints) {
    net::HttpRequest request;
    request.url = manifest_url(endpoint, kind);
    request.headers = {{"User-Agent", kit::user_agent(ctx.app_version)}};
    request.timeout = kManifestTimeout;  // always direct: no proxy, also while connected
    auto sent = co_await net::http_send(*ctx.runtime, std::move(request));
    if (!sent) {
      // Logged before the next line moves the error away.
      VLOG_WARN(kTarget, "{} manifest from {} failed: {}", kind.dir_name, endpoint, sent.error().chain());
      last = std::move(sent.error());
      continue;
    }
    if (sent->status == 200) {
      auto signature = sent->header("x-virelo-signature");
      if (!signature) co_return kit::fail(fmt::format("{}清单没有签名，已拒绝", kind.label));
      // The signature covers the body bytes exactly as received, so this must run on the raw text,
      // not on JSON written out again: one extra newline breaks it.
      auto verified = kit::ed25519_verify(*account->public_key, std::string_view(sent->body), *signature);
      if (!verified) co_return kit::fail(std::move(verified.error()).context(fmt::format("{}清单签名校验失败", kind.label)));
      auto manifest = manifest_from_text(sent->body);
      if (!manifest) co_return kit::fail(std::move(manifest.error()).context(fmt::format("{}清单格式不对", kind.label)));
      auto valid = validate_manifest(manifest->files);
      if (!valid) co_return kit::fail(std::move(valid.error()));
      co_return std::move(*manifest);
    }
    if (sent->status == 404)
      co_return kit::fail(fmt::format("服务端还没有为 {} 发布{}，请联系管理员", kManifestPlatform, kind.label));
    last = kit::Error(fmt::format("HTTP {}", sent->status));
  }
  co_return kit::fail(std::move(*last));
}

}  // namespace backend
