#include "shell/updater.h"

#include <fstream>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/http.h"
#include "backend/system_info.h"
#include "backend/tls_trust.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/process.h"
#include "shell/minisign.h"
#include "shell/unpacked_tree.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "virelo::shell::updater";

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);  // build metadata
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view n = i < 2 ? s.substr(0, dot) : s;
    if (n.empty() || n.size() > 19 || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    for (char c : n)
      if (c < '0' || c > '9') return std::nullopt;
    *parts[i] = std::stoull(std::string(n));
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return v;
}

size_t on_chunk(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<std::pair<std::vector<std::uint8_t>*, std::function<void(std::size_t)>>*>(user);
  const size_t len = size * n;
  sink->first->insert(sink->first->end(), data, data + len);
  sink->second(len);
  return len;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  return cmp(x->pre, y->pre);
}

std::string platform_key() { return backend::system_name() + "-" + backend::processor_name(); }

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) {
  u_.endpoints_ = settings.config.endpoints;
  u_.settings_ = std::move(settings);
}

kit::Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  for (const auto& u : urls)
    if (!u.starts_with("https://")) return kit::fail(fmt::format("更新地址必须是 https：{}", u));
  u_.endpoints_ = std::move(urls);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::seconds limit) {
  u_.timeout_ = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::proxy(std::string url) {
  u_.proxy_ = std::move(url);
  return *this;
}

kit::Result<Updater> UpdaterBuilder::build() const {
  if (u_.endpoints_.empty()) return kit::fail("没有配置更新地址");
  auto key_text = decode_base64_text(u_.settings_.config.public_key);
  if (!key_text) return kit::fail(std::move(key_text.error()).context("更新公钥无法读取"));
  if (auto key = parse_minisign_key(*key_text); !key) return kit::fail(std::move(key.error()).context("更新公钥无法读取"));
  if (u_.proxy_)
    if (auto p = backend::normalise_proxy(*u_.proxy_); !p) return kit::fail(std::move(p.error()));
  return u_;
}

kit::Result<std::optional<Release>> Updater::check() const {
  std::optional<kit::Error> last;
  for (const auto& endpoint : endpoints_) {
    std::string url = replace_all(endpoint, "{{target}}", backend::system_name());
    url = replace_all(std::move(url), "{{arch}}", backend::processor_name());
    url = replace_all(std::move(url), "{{current_version}}", settings_.current_version);
    backend::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "virelo-updater/" + settings_.current_version}, {"Accept", "application/json"}};
    request.proxy = proxy_;
    request.timeout = timeout_;
    auto reply = backend::http_send_blocking(request);
    if (!reply) {
      last = std::move(reply.error());
      continue;
    }
    if (reply->status == 204) return std::optional<Release>{};
    if (reply->status != 200) {
      last = kit::Error(fmt::format("更新服务器答复 HTTP {}", reply->status));
      continue;
    }
    auto j = kit::parse_json(reply->body);
    if (!j || !j->is_object()) return kit::fail(kit::Error(j ? "not an object" : j.error().message()).context("发布清单格式不对"));
    Release r;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = j->find(key);
      if (it == j->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto version = text("version");
    if (!version) return kit::fail("发布清单格式不对：缺少 version");
    r.version = version->starts_with('v') ? version->substr(1) : *version;
    auto order = compare_versions(r.version, settings_.current_version);
    if (!order) return kit::fail(fmt::format("发布清单的版本号无法识别：{}", *version));
    if (*order <= 0) return std::optional<Release>{};  // only a higher version is offered
    r.notes = text("notes");
    r.pub_date = text("pub_date");
    auto platforms = j->find("platforms");
    const std::string key = platform_key();
    if (platforms == j->end() || !platforms->is_object() || !platforms->contains(key))
      return kit::fail(fmt::format("发布清单里没有 {} 的安装包", key));
    const auto& p = (*platforms)[key];
    if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
        !p["signature"].is_string())
      return kit::fail(fmt::format("发布清单里 {} 的安装包不完整", key));
    r.url = p["url"].get<std::string>();
    r.signature = p["signature"].get<std::string>();
    return std::optional<Release>(std::move(r));
  }
  if (last) return kit::fail(std::move(*last));
  return kit::fail("没有配置更新地址");
}

kit::Result<std::vector<std::uint8_t>> Updater::download(const Release& release, const ChunkFn& chunk,
                                                         const std::function<void()>& on_finish) const {
  if (!release.url.starts_with("https://")) return kit::fail(fmt::format("安装包地址必须是 https：{}", release.url));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return kit::fail("初始化 HTTP 客户端失败");
  CURL* c = curl.get();
  std::vector<std::uint8_t> bytes;
  std::pair<std::vector<std::uint8_t>*, std::function<void(std::size_t)>> sink{&bytes, [&](std::size_t len) {
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    chunk(len, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }};
  std::optional<std::string> proxy;
  if (proxy_) {
    auto p = backend::normalise_proxy(*proxy_);
    if (!p) return kit::fail(std::move(p.error()));
    proxy = std::move(*p);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool ok = true;
  auto set = [&](CURLcode rc) { ok &= rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, release.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000)));
  set(curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, ("virelo-updater/" + settings_.current_version).c_str()));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_chunk));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  ok &= backend::apply_tls_trust(c);
  if (!ok) return kit::fail("初始化 HTTP 客户端失败");
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return kit::fail(fmt::format("下载中断：{}", errbuf[0] ? errbuf : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return kit::fail(fmt::format("安装包下载失败：HTTP {}", status));
  if (on_finish) on_finish();

  auto key_text = decode_base64_text(settings_.config.public_key);
  if (!key_text) return kit::fail(std::move(key_text.error()).context("更新公钥无法读取"));
  auto key = parse_minisign_key(*key_text);
  if (!key) return kit::fail(std::move(key.error()).context("更新公钥无法读取"));
  auto sig_text = decode_base64_text(release.signature);
  if (!sig_text) return kit::fail(std::move(sig_text.error()).context("安装包签名无法读取"));
  auto verified = minisign_verify(*key, bytes, *sig_text);
  if (!verified) return kit::fail(std::move(verified.error()).context("安装包签名不对"));
  return bytes;
}

kit::Status Updater::install(std::span<const std::uint8_t> archive) const {
  const fs::path tree = settings_.install_dir;
  const fs::path parent = tree.parent_path();
  const std::string base = tree.filename().string();
  const fs::path fresh = parent / (base + ".new");
  const fs::path old = parent / (base + ".old");
  const fs::path packed = parent / (base + ".update.tar.gz");
  std::error_code ec;
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  {
    std::ofstream out(packed, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    if (!out.flush()) return kit::fail(fmt::format("写入 {} 失败", packed.string()));
  }
  auto cleanup = [&] {
    fs::remove(packed, ec);
    fs::remove_all(fresh, ec);
  };
  fs::create_directories(fresh, ec);
  if (ec) {
    cleanup();
    return kit::fail(kit::Error(ec.message()).context(fmt::format("创建 {} 失败", fresh.string())));
  }
  kit::ProcessOptions tar;
  tar.program = "/usr/bin/tar";
  tar.args = {"-xzf", packed.string(), "-C", fresh.string(), "--no-same-owner"};
  auto ran = kit::run_process(tar, std::chrono::seconds{120});
  if (!ran || ran->timed_out || !ran->status.success()) {
    std::string why = !ran ? ran.error().chain() : ran->err;
    cleanup();
    return kit::fail(kit::Error(why).context("解开安装包失败"));
  }
  if (auto checked = check_unpacked_tree(fresh, settings_.executable_name); !checked) {
    cleanup();
    return checked;
  }
  // Swap: the old tree steps aside, the new one takes its name; a failed second step puts the
  // old tree back, so there is always a whole program under the installed name.
  fs::rename(tree, old, ec);
  if (ec) {
    cleanup();
    return kit::fail(kit::Error(ec.message()).context(fmt::format("替换 {} 失败", tree.string())));
  }
  fs::rename(fresh, tree, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, tree, back);
    cleanup();
    return kit::fail(kit::Error(ec.message()).context(fmt::format("替换 {} 失败", tree.string())));
  }
  fs::remove(packed, ec);
  // The running program's file lives on until it exits; the old tree goes with the next install.
  VLOG_INFO(kTarget, "installed the update into {}", tree.string());
  return {};
}

}  // namespace shell
