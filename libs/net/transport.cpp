#include "net/transport.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>

#include "kit/text.h"
#include "kit/ui_thread.h"
#include "net/testing.h"

namespace net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme's letters as a URL spells them, lower-cased: "HTTP://" and "http://" are one.
bool scheme_is(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && kit::ascii_iequals(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// What every handle gets, whatever it is for.
bool common_setup(CURL* c, char* errors, const std::string& proxy) {
  curl_opensocket_callback open = open_cloexec_socket;
  bool ok = curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr) == CURLE_OK;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors));
  // An empty proxy and no-proxy list keep curl from reading http_proxy, https_proxy,
  // all_proxy and no_proxy from the environment: only the caller picks a proxy.
  set(curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
#if defined(VIRELO_TEST_TLS)
  if (const char* ca = std::getenv("VIRELO_TEST_CA_FILE"); ca && *ca) set(curl_easy_setopt(c, CURLOPT_CAINFO, ca));
#endif
  return ok;
}

kit::Error client_failure(std::string cause) { return kit::Error(std::move(cause)).context("初始化 HTTP 客户端失败"); }

}  // namespace

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool url_is_https(std::string_view url) {
  return url.find('\0') == std::string_view::npos && scheme_is(url, "https");
}

bool url_allowed(std::string_view url) {
  // curl would stop reading at a NUL; what it reads must be what is judged here.
  if (url.find('\0') != std::string_view::npos) return false;
  if (url_is_https(url)) return true;
  if (!scheme_is(url, "http")) return false;
  // The host is judged as curl itself will read it (the same parser), so user info, percent
  // escapes, IPv6 spellings and numeric IPv4 forms cannot make the text say one host and the
  // connection go to another.
  curl_global_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto has = [&](CURLUPart p) {
    char* v = nullptr;
    bool present = curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v != nullptr;
    curl_free(v);
    return present;
  };
  // Credentials have no business in a plain-text request, and an "@" is how a URL hides its host.
  if (has(CURLUPART_USER) || has(CURLUPART_PASSWORD) || has(CURLUPART_OPTIONS) || has(CURLUPART_ZONEID))
    return false;
  char* host_c = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host_c, 0) != CURLUE_OK || !host_c) {
    curl_free(host_c);
    return false;
  }
  const std::string host = host_c;
  curl_free(host_c);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

kit::Result<std::optional<std::string>> normalise_optional_proxy(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>{};
  auto p = normalise_proxy(*text);
  if (!p) return kit::fail(std::move(p.error()));
  return std::optional<std::string>{std::move(*p)};
}

kit::Result<std::string> normalise_proxy(const std::string& text) {
  auto parse = [](const std::string& s) -> kit::Result<std::unique_ptr<CURLU, UrlDeleter>> {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return kit::fail("out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return kit::fail(curl_url_strerror(rc));
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
      curl_free(host);
      return kit::fail("no host in proxy address");
    }
    curl_free(host);
    return u;
  };
  auto parsed = parse(text);
  // Without a scheme ("127.0.0.1:17890") it is read as an http proxy. A text that names a
  // scheme and still does not read is not given one more: "http://http://..." helps nobody.
  if (!parsed && text.find("://") == std::string::npos) parsed = parse("http://" + text);
  if (!parsed) return kit::fail(std::move(parsed.error()).context("代理地址无效"));
  auto& u = *parsed;
  char* scheme_c = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_c, 0);
  std::string scheme = scheme_c ? kit::ascii_lower(scheme_c) : "";
  curl_free(scheme_c);
  static const std::vector<std::string> kKnown = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(kKnown.begin(), kKnown.end(), scheme) == kKnown.end())
    return kit::fail(kit::Error(fmt::format("unsupported proxy scheme \"{}\"", scheme)).context("代理地址无效"));
  if (scheme.starts_with("socks")) {
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) curl_url_set(u.get(), CURLUPART_PORT, "1080", 0);
    curl_free(port);
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full) {
    curl_free(full);
    return kit::fail(kit::Error("cannot rebuild proxy address").context("代理地址无效"));
  }
  std::string out = full;
  curl_free(full);
  return out;
}

struct ConnectionShare::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

}  // namespace

std::shared_ptr<ConnectionShare> ConnectionShare::make() {
  curl_global_once();
  std::shared_ptr<ConnectionShare> s(new ConnectionShare());
  s->locks_ = std::make_unique<Locks>();
  s->share_ = curl_share_init();
  if (!s->share_) return nullptr;
  bool ok = curl_share_setopt(s->share_, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
            curl_share_setopt(s->share_, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
            curl_share_setopt(s->share_, CURLSHOPT_USERDATA, &s->locks_->by_data) == CURLSHE_OK;
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    ok = ok && curl_share_setopt(s->share_, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  return ok ? s : nullptr;
}

ConnectionShare::~ConnectionShare() {
  if (share_) curl_share_cleanup(share_);
}

std::string Transfer::error_text(CURLcode code) const {
  return errors_ && errors_[0] ? std::string(errors_.get()) : std::string(curl_easy_strerror(code));
}

std::string Transfer::effective_url() const {
  char* where = nullptr;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) return where;
  return {};
}

kit::Result<Transfer> Transfer::make(const std::string& url, const std::string& proxy) {
  // Every request blocks its thread until it ends: never the window's.
  kit::assert_not_ui_thread("an HTTP transfer");
  curl_global_once();
  Transfer t;
  t.handle_.reset(curl_easy_init());
  t.errors_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  t.errors_[0] = '\0';
  if (!t.handle_) return kit::fail(client_failure("curl_easy_init failed"));
  if (!common_setup(t.get(), t.errors_.get(), proxy) || curl_easy_setopt(t.get(), CURLOPT_URL, url.c_str()) != CURLE_OK)
    return kit::fail(client_failure("curl_easy_setopt failed"));
  return t;
}

kit::Result<Transfer> open_transfer(const TransferOptions& o) {
  const bool allowed = o.schemes == Schemes::https_only ? url_is_https(o.url) : url_allowed(o.url);
  if (!allowed) return kit::fail(fmt::format("只允许 https 地址：{}", o.url));
  auto proxy = normalise_optional_proxy(o.proxy);
  if (!proxy) return kit::fail(std::move(proxy.error()));
  auto t = Transfer::make(o.url, proxy->value_or(""));
  if (!t) return t;
  CURL* c = t->get();
  bool ok = true;
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.schemes == Schemes::https_only ? "https" : "http,https"));
  // A redirect curl follows is never checked against the loopback rule, so it may only lead
  // to https; callers that allow loopback http follow redirects themselves, hop by hop.
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects > 0 ? 1L : 0L));
  if (o.follow_redirects > 0) set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.follow_redirects));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect.count())));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total.count())));
  if (o.share) {
    t->share_ = o.share;
    set(curl_easy_setopt(c, CURLOPT_SHARE, o.share->get()));
  }
  if (!ok) return kit::fail(client_failure("curl_easy_setopt failed"));
  return t;
}

kit::Result<Transfer> open_unchecked_transfer(const std::string& url, const std::string& proxy) {
  return Transfer::make(url, proxy);
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_PROXY;
}

}  // namespace net
