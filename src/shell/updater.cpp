#include "shell/updater.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/system_info.h"
#include "net/http.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/process.h"
#include "shell/minisign.h"
#include "shell/unpacked_tree.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "virelo::shell::updater";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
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

// The archive's way to disk, shared with curl's write callback.
struct ArchiveSink {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
  const Updater::ChunkFn* chunk = nullptr;
  std::optional<kit::Error> failure;  // set when the callback stops the transfer
  bool checked = false;               // the status and announced length were looked at
};

size_t on_chunk(char* data, size_t size, size_t n, void* user) {
  auto& sink = *static_cast<ArchiveSink*>(user);
  const size_t len = size * n;
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!sink.checked) {
    sink.checked = true;
    // An error page is not an archive: neither written nor counted as downloaded.
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      sink.failure = kit::Error(fmt::format("安装包下载失败：HTTP {}", status));
      return CURL_WRITEFUNC_ERROR;
    }
    if (length > 0 && static_cast<std::uint64_t>(length) > sink.limit) {
      sink.failure = kit::Error(fmt::format("安装包太大：{} 字节，最多 {} 字节", length, sink.limit));
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (len > sink.limit - sink.written) {
    sink.failure = kit::Error(fmt::format("安装包太大：超过 {} 字节", sink.limit));
    return CURL_WRITEFUNC_ERROR;
  }
  if (len > 0 && std::fwrite(data, 1, len, sink.file) != len) {
    sink.failure = kit::Error(fmt::format("写入失败：{}", std::strerror(errno)));
    return CURL_WRITEFUNC_ERROR;
  }
  sink.written += len;
  if (*sink.chunk) (*sink.chunk)(len, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  return len;
}

kit::Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return kit::fail(fmt::format("读取 {} 失败", path.string()));
  if (size > limit) return kit::fail(fmt::format("安装包太大：超过 {} 字节", limit));
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return kit::fail(fmt::format("读取 {} 失败", path.string()));
  return bytes;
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

std::string platform_key() { return kit::system_name() + "-" + kit::processor_name(); }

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
    if (auto p = net::normalise_proxy(*u_.proxy_); !p) return kit::fail(std::move(p.error()));
  return u_;
}

kit::Result<std::optional<Release>> Updater::check() const {
  std::optional<kit::Error> last;
  for (const auto& endpoint : endpoints_) {
    std::string url = replace_all(endpoint, "{{target}}", kit::system_name());
    url = replace_all(std::move(url), "{{arch}}", kit::processor_name());
    url = replace_all(std::move(url), "{{current_version}}", settings_.current_version);
    net::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "virelo-updater/" + settings_.current_version}, {"Accept", "application/json"}};
    request.proxy = proxy_;
    request.timeout = timeout_;
    auto reply = net::http_send_blocking(request);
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

fs::path Updater::archive_path() const {
  const fs::path tree = settings_.install_dir;
  return tree.parent_path() / (tree.filename().string() + ".update.tar.gz");
}

kit::Result<fs::path> Updater::download(const Release& release, const ChunkFn& chunk,
                                        const std::function<void()>& on_finish) const {
  if (!net::url_is_https(release.url)) return kit::fail(fmt::format("安装包地址必须是 https：{}", release.url));
  net::TransferOptions options;
  options.url = release.url;
  options.schemes = net::Schemes::https_only;
  options.proxy = proxy_;
  options.connect = std::chrono::milliseconds{10000};
  options.total = timeout_;
  options.follow_redirects = 3;
  auto transfer = net::open_transfer(options);
  if (!transfer) return kit::fail(std::move(transfer.error()));
  CURL* c = transfer->get();

  // Beside the tree, so the unpacking that follows stays on one file system.
  const fs::path packed = archive_path();
  std::error_code ec;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(packed.c_str(), "wb"));
  if (!file) return kit::fail(kit::Error(std::strerror(errno)).context(fmt::format("创建 {} 失败", packed.string())));
  auto discard = [&] {
    file.reset();
    fs::remove(packed, ec);
  };
  ArchiveSink sink{c, file.get(), settings_.max_archive_bytes, 0, &chunk, std::nullopt, false};
  const std::string agent = "virelo-updater/" + settings_.current_version;
  bool ok = true;
  auto set = [&](CURLcode rc) { ok &= rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_chunk));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
  if (!ok) {
    discard();
    return kit::fail("初始化 HTTP 客户端失败");
  }
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.failure) {
    discard();
    return kit::fail(std::move(*sink.failure));
  }
  if (code != CURLE_OK) {
    discard();
    return kit::fail(fmt::format("下载中断：{}", transfer->error_text(code)));
  }
  if (status != 200) {  // a reply without a body never reached the callback
    discard();
    return kit::fail(fmt::format("安装包下载失败：HTTP {}", status));
  }
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
    fs::remove(packed, ec);
    return kit::fail(fmt::format("写入失败：{}", std::strerror(errno)));
  }
  if (on_finish) on_finish();

  auto verified = verify_archive(packed, release.signature);
  if (!verified) {
    fs::remove(packed, ec);
    return kit::fail(std::move(verified.error()));
  }
  return packed;
}

kit::Status Updater::verify_archive(const fs::path& archive, const std::string& signature) const {
  auto key_text = decode_base64_text(settings_.config.public_key);
  if (!key_text) return kit::fail(std::move(key_text.error()).context("更新公钥无法读取"));
  auto key = parse_minisign_key(*key_text);
  if (!key) return kit::fail(std::move(key.error()).context("更新公钥无法读取"));
  auto sig_text = decode_base64_text(signature);
  if (!sig_text) return kit::fail(std::move(sig_text.error()).context("安装包签名无法读取"));
  // The signature covers the whole archive; the file is bounded by the size limit.
  auto bytes = read_file(archive, settings_.max_archive_bytes);
  if (!bytes) return kit::fail(std::move(bytes.error()));
  auto verified = minisign_verify(*key, *bytes, *sig_text);
  if (!verified) return kit::fail(std::move(verified.error()).context("安装包签名不对"));
  return {};
}

kit::Status Updater::install(const fs::path& archive) const {
  const fs::path tree = settings_.install_dir;
  const fs::path parent = tree.parent_path();
  const std::string base = tree.filename().string();
  const fs::path fresh = parent / (base + ".new");
  const fs::path old = parent / (base + ".old");
  const fs::path packed = archive;  // the verified download, beside the tree
  std::error_code ec;
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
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
