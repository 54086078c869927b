#include "backend/http.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include "backend/tls_trust.h"
#include "kit/log.h"
#include "kit/text.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::http";
// Inner messages that mark a failure's kind; technical texts, seen only in logs.
constexpr std::string_view kNotSentMark = "connection not established; the request never left";
constexpr std::string_view kNoAnswerMark = "no usable answer; the outcome is unknown";
constexpr auto kMinTotal = std::chrono::milliseconds{5000};
constexpr auto kConnectLimit = std::chrono::milliseconds{10000};

bool chain_has(const kit::Error& e, std::string_view text) {
  const auto& m = e.messages();
  return std::find(m.begin(), m.end(), text) != m.end();
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool printable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

namespace {

// "scheme://host:port" of a URL, to tell whether a redirect leaves the origin.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  return kit::ascii_lower(part(CURLUPART_SCHEME, 0)) + "://" + kit::ascii_lower(part(CURLUPART_HOST, 0)) + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Credentials must not follow a redirect to another origin.
bool sensitive_header(std::string_view name) {
  return kit::ascii_iequals(name, "authorization") || kit::ascii_iequals(name, "cookie") ||
         kit::ascii_iequals(name, "proxy-authorization") || kit::ascii_iequals(name, "www-authenticate");
}

// What one exchange (one hop of a call) produced.
struct Hop {
  CURLcode code = CURLE_OK;
  std::string error_text;
  long status = 0;
  Headers headers;
  bool headers_done = false;  // the final reply's header block was received
  std::string body;
  std::string redirect_url;
  bool connected = false;     // the connection to the server (TLS included) was made
  long request_bytes = 0;     // bytes of request heads sent
};

struct HeaderSink {
  Hop* hop;
  long current_status = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Hop& hop = *sink->hop;
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim reply or the next reply replaces what came before.
    hop.headers.clear();
    hop.headers_done = false;
    auto sp = line.find(' ');
    sink->current_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    if (sink->current_status >= 200) hop.headers_done = true;
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    // Folded continuation of the previous field.
    auto& v = hop.headers.back().second;
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    if (!printable_value(more)) {
      v.clear();
    } else if (!more.empty()) {
      if (!v.empty()) v += ' ';
      v += more;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop.headers.emplace_back(kit::ascii_lower(name), printable_value(value) ? std::string(value) : std::string());
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Whether a failure happened before the server could have seen the request.
bool before_connection(CURLcode code, bool connected, long request_bytes) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_PROXY:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
      // The connect limit passed (or the whole limit before a connection was made).
      return !connected && request_bytes == 0;
    default:
      // Anything else may have happened after the request left: never assume it did not.
      return false;
  }
}

struct HopRequest {
  std::string method;
  std::string url;
  const Headers* headers;
  const std::optional<HttpBody>* body;
  const std::optional<std::string>* proxy;  // normalised
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
};

kit::Result<Hop> perform(const HopRequest& r) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return kit::fail(kit::Error("curl_easy_init failed").context("初始化 HTTP 客户端失败"));
  CURL* c = curl.get();
  Hop hop;
  HeaderSink sink{&hop};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  if (*r.body) ok &= add("Content-Type: " + (*r.body)->content_type);
  else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") ok &= add("Content-Type:");
  ok &= add("Expect:");  // no 100-continue round trip
  for (const auto& [name, value] : *r.headers) {
    if (!is_token(name) || !valid_header_value(value))
      return kit::fail(fmt::format("网络请求失败：请求头无效：{}", name));
    ok &= add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!ok) return kit::fail(kit::Error("curl_slist_append failed").context("初始化 HTTP 客户端失败"));

  bool setup = set_cloexec_sockets(c);
  auto set = [&](CURLcode rc) { setup &= rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, r.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));  // redirects are followed by hand, each target checked
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total.count())));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect.count())));
  // An empty proxy and no-proxy list keep curl from reading http_proxy, https_proxy,
  // all_proxy and no_proxy from the environment: only the caller picks a proxy.
  set(curl_easy_setopt(c, CURLOPT_PROXY, *r.proxy ? (*r.proxy)->c_str() : ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.body));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  setup &= apply_tls_trust(c);
  if (*r.body) {
    const auto& bytes = (*r.body)->bytes;
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data()));
    if (r.method != "POST") set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  } else if (r.method == "GET") {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else if (r.method == "HEAD") {
    set(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, ""));
    if (r.method != "POST") set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  } else {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  }
  if (!setup) return kit::fail(kit::Error("curl_easy_setopt failed").context("初始化 HTTP 客户端失败"));

  hop.code = curl_easy_perform(c);
  hop.error_text = errbuf[0] ? errbuf : curl_easy_strerror(hop.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  curl_off_t connect_us = 0, app_us = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &app_us);
  bool https = r.url.starts_with("https://");
  hop.connected = https ? app_us > 0 : connect_us > 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &hop.request_bytes);
  char* redirect = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) hop.redirect_url = redirect;
  return hop;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (kit::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

kit::Error not_sent(std::string message) {
  kit::Error e{std::string(kNotSentMark)};
  return std::move(e).context(std::move(message));
}

kit::Error unconfirmed(kit::Error cause) { return std::move(cause).context(std::string(kUnconfirmedText)); }

kit::Error no_answer(std::string text) {
  kit::Error e{std::string(kNoAnswerMark)};
  return std::move(e).context(std::move(text));
}

bool is_not_sent(const kit::Error& e) { return chain_has(e, kNotSentMark); }
bool is_unconfirmed(const kit::Error& e) { return chain_has(e, kUnconfirmedText); }
bool is_no_answer(const kit::Error& e) { return chain_has(e, kNoAnswerMark); }

bool url_allowed(std::string_view url) {
  // curl would stop reading at a NUL; what it reads must be what is judged here.
  if (url.find('\0') != std::string_view::npos) return false;
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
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

TransportLimits transport_limits(std::chrono::milliseconds timeout) {
  return {std::max(timeout, kMinTotal), kConnectLimit};
}

kit::Result<HttpReply> http_send_blocking(const HttpRequest& request) {
  if (!url_allowed(request.url)) return kit::fail(fmt::format("只允许 https 地址：{}", request.url));
  curl_global_once();
  auto normalised = normalise_optional_proxy(request.proxy);
  if (!normalised) return kit::fail(std::move(normalised.error()));
  std::optional<std::string> proxy = std::move(*normalised);
  if (!is_token(request.method)) return kit::fail(fmt::format("不认识的请求方法：{}", request.method));

  const auto limits = transport_limits(request.timeout);
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  std::string origin = origin_of(url);

  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds{0}) return kit::fail("网络请求失败：operation timed out");
    HopRequest hop_request{method, url, &headers, &request.body, &proxy, left, std::min(left, limits.connect)};
    auto hop = perform(hop_request);
    if (!hop) return kit::fail(std::move(hop.error()));
    if (hop->code != CURLE_OK) {
      if (hop->headers_done) return kit::fail(fmt::format("读取响应失败：{}", hop->error_text));
      std::string message = fmt::format("网络请求失败：{}", hop->error_text);
      // Only the first hop decides: once a redirect came back, the server has seen the call.
      if (redirects == 0 && before_connection(hop->code, hop->connected, hop->request_bytes)) return kit::fail(not_sent(std::move(message)));
      return kit::fail(std::move(message));
    }
    if (!request.body && is_redirect(hop->status) && !hop->redirect_url.empty()) {
      if (redirects >= kMaxRedirects) return kit::fail("网络请求失败：too many redirects");
      std::string next = hop->redirect_url;
      if (!url_allowed(next)) {
        VLOG_WARN(kTarget, "refused redirect from {} to {}", url, next);
        return kit::fail(fmt::format("只允许 https 地址：{}", next));
      }
      std::string next_origin = origin_of(next);
      if (next_origin != origin)
        std::erase_if(headers, [](const Header& h) { return sensitive_header(h.first); });
      if (hop->status == 303 && method != "HEAD") method = "GET";
      if ((hop->status == 301 || hop->status == 302) && method == "POST") method = "GET";
      url = std::move(next);
      origin = std::move(next_origin);
      continue;
    }
    HttpReply reply;
    reply.status = static_cast<std::uint16_t>(hop->status);
    reply.headers = std::move(hop->headers);
    reply.body = std::move(hop->body);
    return reply;
  }
}

asio::awaitable<kit::Result<HttpReply>> http_send(kit::Runtime& rt, HttpRequest request) {
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  auto job = [shared] { return http_send_blocking(*shared); };
  auto pending = rt.blocking(std::move(job));
  auto result = co_await std::move(pending);
  co_return result;
}

asio::awaitable<kit::Result<HttpReply>> http_post_json(kit::Runtime& rt, std::string url, Headers headers,
                                                       std::string body, std::optional<std::string> proxy,
                                                       std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = HttpBody{"application/json", std::move(body)};
  r.proxy = std::move(proxy);
  r.timeout = timeout;
  co_return co_await http_send(rt, std::move(r));
}

asio::awaitable<kit::Result<HttpReply>> http_get(kit::Runtime& rt, std::string url, Headers headers,
                                                 std::optional<std::string> proxy,
                                                 std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.proxy = std::move(proxy);
  r.timeout = timeout;
  co_return co_await http_send(rt, std::move(r));
}

namespace {

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

bool set_cloexec_sockets(void* easy) {
  auto* c = static_cast<CURL*>(easy);
  curl_opensocket_callback open = open_cloexec_socket;
  return curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr) == CURLE_OK;
}

}  // namespace backend
