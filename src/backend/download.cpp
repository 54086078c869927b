#include "backend/download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "kit/codec.h"
#include "kit/text.h"
#include "net/transport.h"

namespace backend {

namespace fs = std::filesystem;

namespace {

constexpr auto kConnectLimit = std::chrono::milliseconds{15000};
constexpr long kDownloadRedirects = 3;
// Large receive pieces keep the per-piece work (hash call, write, event) small next to the data.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr std::string_view kDigestRefused = "文件校验不通过（内容与清单不符），已丢弃";
constexpr std::size_t kResumeReadPiece = 1 << 20;

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return kit::hex_encode(std::span(md, len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx_;
};

// The state of one transfer, shared with curl's write callback.
struct Transfer {
  CURL* curl = nullptr;
  const DownloadRequest* request = nullptr;
  fs::path part;
  Sha256 sha;
  std::uint64_t offset = 0;  // resume offset, then bytes kept so far
  bool decided = false;      // the status was read and the partial file opened
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<kit::Error> failure;  // set by the callback when it stops the transfer
  bool oversized = false;             // the body went past the expected size
};

// Reads the status once the reply's head is in, applies the resume rule and opens the
// partial file. Sets `failure` and returns false when the transfer must stop.
bool decide(Transfer& t) {
  t.decided = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  bool append = false;
  if (t.offset > 0 && status == 206) {
    append = true;
  } else if (t.offset > 0) {
    t.sha.reset();
    t.offset = 0;
  }
  if (!append && (status < 200 || status > 299)) {
    t.failure = kit::Error(fmt::format("下载失败：HTTP {}", status));
    return false;
  }
  std::FILE* f = std::fopen(t.part.c_str(), append ? "ab" : "wb");
  if (!f) {
    kit::Error e(std::strerror(errno));
    std::string outer = append ? fmt::format("打开 {} 失败", t.part.string()) : fmt::format("创建 {} 失败", t.part.string());
    t.failure = std::move(e).context(std::move(outer));
    return false;
  }
  // Unbuffered: each piece is on disk once its write returns, so a download killed at any
  // point leaves every byte it received for the next attempt to resume from.
  std::setvbuf(f, nullptr, _IONBF, 0);
  t.file.reset(f);
  t.request->progress.send(t.offset, t.request->size);
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t.decided && !decide(t)) return CURL_WRITEFUNC_ERROR;
  // A body longer than the manifest says cannot match its digest: stop before it fills the disk.
  if (t.request->size != 0 && len > t.request->size - t.offset) {
    t.oversized = true;
    t.failure = kit::Error(std::string(kDigestRefused));
    return CURL_WRITEFUNC_ERROR;
  }
  t.sha.update(data, len);
  if (len > 0 && std::fwrite(data, 1, len, t.file.get()) != len) {
    t.failure = kit::Error(fmt::format("写入失败：{}", std::strerror(errno)));
    return CURL_WRITEFUNC_ERROR;
  }
  t.offset += len;
  t.request->progress.send(t.offset, t.request->size);
  return len;
}

// Hashes the kept bytes of a partial file shorter than the expected size; 0 when there is
// nothing to resume from or it cannot be read whole.
std::uint64_t resume_from(const fs::path& part, std::uint64_t expected, Sha256& sha) {
  std::error_code ec;
  if (expected == 0) return 0;
  auto length = fs::file_size(part, ec);
  if (ec || length == 0 || length >= expected) return 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(part.c_str(), "rb"));
  if (!f) return 0;
  std::vector<char> buf(kResumeReadPiece);
  std::uint64_t read = 0;
  for (;;) {
    size_t got = std::fread(buf.data(), 1, buf.size(), f.get());
    if (got > 0) {
      sha.update(buf.data(), got);
      read += got;
    }
    if (got < buf.size()) break;
  }
  if (std::ferror(f.get()) || read != length) {
    sha.reset();
    return 0;
  }
  return read;
}

}  // namespace

void ProgressTarget::send(std::uint64_t done_bytes, std::uint64_t total_bytes) const {
  if (emit) emit(event, install_progress_json(name, index, total, done_bytes, total_bytes));
}

std::string install_progress_json(std::string_view name, std::uint64_t index, std::uint64_t total,
                                  std::uint64_t done_bytes, std::uint64_t total_bytes) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = std::string(name);
  o["index"] = index;
  o["total"] = total;
  o["done_bytes"] = done_bytes;
  o["total_bytes"] = total_bytes;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path part_path(const fs::path& target, std::string_view digest) {
  std::string name = target.filename().string();
  name += '.';
  name += digest.substr(0, 8);
  name += ".part";
  return join_path(target, name);
}

fs::path join_path(const fs::path& path, std::string_view name) {
  fs::path n{std::string(name)};
  if (n.is_absolute()) return n;
  fs::path file = path.filename();
  if (path.empty() || file.empty() || file == "..") return path / n;
  return path.parent_path() / n;
}

bool digest_equal(std::string_view a, std::string_view b) { return kit::ascii_iequals(a, b); }

kit::Status download_verified_blocking(const DownloadRequest& request) {
  net::TransferOptions options;
  options.url = request.url;
  options.schemes = net::Schemes::https_only;  // no loopback exception for downloads
  options.proxy = request.proxy;
  options.connect = kConnectLimit;
  options.total = std::chrono::milliseconds{0};  // a slow but moving download is never cut off
  options.follow_redirects = kDownloadRedirects;
  auto transfer = net::open_transfer(options);
  if (!transfer) return kit::fail(std::move(transfer.error()));
  CURL* c = transfer->get();

  Transfer t;
  t.curl = c;
  t.request = &request;
  t.part = part_path(request.target, request.sha256);
  std::error_code ec;
  fs::create_directories(t.part.parent_path(), ec);  // a failure shows when the file is created
  t.offset = resume_from(t.part, request.size, t.sha);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (t.offset > 0) headers.reset(curl_slist_append(nullptr, fmt::format("Range: bytes={}-", t.offset).c_str()));
  bool ok = true;
  auto set = [&](CURLcode rc) { ok &= rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  if (!ok) return kit::fail(kit::Error("curl_easy_setopt failed").context("初始化 HTTP 客户端失败"));

  CURLcode code = curl_easy_perform(c);
  if (t.oversized) {
    t.file.reset();
    fs::remove(t.part, ec);
  }
  if (t.failure) return kit::fail(std::move(*t.failure));
  if (code != CURLE_OK) {
    std::string text = transfer->error_text(code);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A redirect off https stops where curl was sent next.
    if (std::string where = transfer->effective_url(); code == CURLE_UNSUPPORTED_PROTOCOL && !net::url_is_https(where))
      return kit::fail(fmt::format("只允许 https 地址：{}", where));
    // Once a reply came back the failure is an interrupted body, not a failed send.
    if (status > 0) return kit::fail(fmt::format("下载中断：{}", text));
    return kit::fail(fmt::format("网络请求失败：{}", text));
  }
  if (!t.decided && !decide(t)) return kit::fail(std::move(*t.failure));
  if (std::fflush(t.file.get()) != 0 || std::ferror(t.file.get()))
    return kit::fail(fmt::format("写入失败：{}", std::strerror(errno)));
  std::FILE* raw = t.file.release();
  if (std::fclose(raw) != 0) return kit::fail(fmt::format("写入失败：{}", std::strerror(errno)));

  if (!digest_equal(t.sha.hex(), request.sha256)) {
    fs::remove(t.part, ec);
    return kit::fail(std::string(kDigestRefused));
  }
  if (request.size != 0 && t.offset != request.size) {
    fs::remove(t.part, ec);
    return kit::fail(fmt::format("文件大小不符：收到 {}，清单说 {}", t.offset, request.size));
  }
  fs::rename(t.part, request.target, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context(fmt::format("写入 {} 失败", request.target.string())));
  return {};
}

boost::asio::awaitable<kit::Status> download_verified(kit::Runtime& rt, DownloadRequest request) {
  auto shared = std::make_shared<DownloadRequest>(std::move(request));
  auto job = [shared] { return download_verified_blocking(*shared); };
  auto pending = rt.blocking(std::move(job));
  auto result = co_await std::move(pending);
  co_return result;
}

}  // namespace backend
