/*
 * Sends one HTTP call through libcurl and follows redirects itself, so that each target and the
 * headers sent to it can be checked. http_send_blocking validates the request, then calls perform
 * once per hop under a single deadline; the Hop it gets back becomes a reply, another hop or an
 * error. Errors carry fixed marker texts in their message chain, and the is_ functions find them
 * there. The awaitable functions hand the same blocking call to the runtime and wait for its
 * result.
 */
#include "net/http.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"

namespace net {

namespace {

constexpr const char* kTarget = "virelo::net::http";
// Inner messages that mark a failure's kind; technical texts, seen only in logs.
constexpr std::string_view kNotSentMark = "connection not established; the request never left";
constexpr std::string_view kNoAnswerMark = "no usable answer; the outcome is unknown";
constexpr auto kMinTotal = std::chrono::milliseconds{5000};
constexpr auto kConnectLimit = std::chrono::milliseconds{10000};

// Compares whole messages: a mark stays findable under added context, but not once it is merged
// into a longer text.
bool chain_has(const kit::Error& e, std::string_view text) {
  const auto& m = e.messages();
  return std::find(m.begin(), m.end(), text) != m.end();
}

// The characters HTTP allows in a token. Space, colon and line breaks are not among them, so a
// checked name cannot end its field early.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// For values to be sent. Bytes from 0x80 up pass, so UTF-8 is possible; CR and LF do not, so a
// value cannot begin another header line.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// For values received, and stricter: a byte above 0x7E fails too, and on_header then stores an
// empty value.
bool printable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

namespace {

// "scheme://host:port" of a URL, to tell whether a redirect leaves the origin.
std::string origin_of(const std::string& url) {
  // If the URL cannot be parsed, the whole text stands in for the origin, so it matches only an
  // identical text.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  // libcurl allocates the part, so it is copied and then released with curl_free, which accepts
  // the null left by a failed read.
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
  // A failed transfer is recorded here and is not an error of perform; the fields below then hold
  // whatever had arrived.
  CURLcode code = CURLE_OK;
  std::string error_text;
  long status = 0;
  Headers headers;
  bool headers_done = false;  // the final reply's header block was received
  std::string body;
  // The target libcurl worked out from the reply's Location, already absolute; empty when there
  // was none.
  std::string redirect_url;
  bool connected = false;     // the connection to the server (TLS included) was made
  long request_bytes = 0;     // bytes of request heads sent
};

// libcurl delivers one header line per call, so the status of the block being read is kept here
// between calls. The Hop is borrowed.
struct HeaderSink {
  Hop* hop;
  long current_status = 0;
};

// The data has no terminating NUL, hence the explicit length. Every path returns the full size,
// even for ignored lines, because libcurl aborts the transfer on any other count.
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
    // "HTTP/1.1 200 OK" has its first space at 8, so the three characters from 9 give 200. The
    // copy supplies the NUL that atol needs.
    sink->current_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    // The blank line ends a block, but after an interim status such as 100 the real reply is still
    // to come.
    if (sink->current_status >= 200) hop.headers_done = true;
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    // Folded continuation of the previous field.
    auto& v = hop.headers.back().second;
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    // One unprintable continuation empties the whole value, so no truncated half is left to be
    // taken for the full one.
    if (!printable_value(more)) {
      v.clear();
    } else if (!more.empty()) {
      if (!v.empty()) v += ' ';
      v += more;
    }
    return size * n;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped, yet still reported as consumed.
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // An unprintable value is kept as an empty one, so the field still shows as present. Repeated
  // fields stay separate entries in the order received.
  hop.headers.emplace_back(kit::ascii_lower(name), printable_value(value) ? std::string(value) : std::string());
  return size * n;
}

// libcurl may deliver the body in many pieces, so each is appended.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Whether a failure happened before the server could have seen the request.
bool before_connection(CURLcode code, bool connected, long request_bytes) {
  if (is_connect_failure(code) || is_tls_failure(code)) return true;
  // The connect limit passed (or the whole limit before a connection was made). Anything
  // else may have happened after the request left: never assume it did not.
  return code == CURLE_OPERATION_TIMEDOUT && !connected && request_bytes == 0;
}

// The pointers borrow from http_send_blocking and must be non-null and outlive the call to
// perform. An absent body or proxy is an empty optional behind its pointer, not a null pointer.
struct HopRequest {
  std::string method;
  std::string url;
  const Headers* headers;
  const std::optional<HttpBody>* body;
  const std::optional<std::string>* proxy;  // normalised
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
  const std::shared_ptr<ConnectionShare>* connections;
};

// Fails only when the exchange could not be set up. Once curl_easy_perform has run, a Hop is
// returned even for a failed transfer, so that the caller can judge from its code, connected and
// request_bytes what the server may have seen.
kit::Result<Hop> perform(const HopRequest& r) {
  TransferOptions options;
  options.url = r.url;
  options.proxy = *r.proxy;
  options.connect = r.connect;
  options.total = r.total;  // redirects are followed here, hop by hop, each target checked
  options.share = *r.connections;
  auto transfer = open_transfer(options);
  if (!transfer) return kit::fail(std::move(transfer.error()));
  CURL* c = transfer->get();
  Hop hop;
  // The handle is given the addresses of sink and hop.body, so both must stay in place until the
  // transfer ends.
  HeaderSink sink{&hop};

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      // Appending returns the same head for a non-empty list. Without the release, reset would
      // free the very list it is about to hold. On failure the old list stays owned.
      list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  // A body brings its own type. Without one, the bare "Content-Type:" stops libcurl from adding
  // its default form type to a POST.
  if (*r.body) ok &= add("Content-Type: " + (*r.body)->content_type);
  else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") ok &= add("Content-Type:");
  ok &= add("Expect:");  // no 100-continue round trip
  for (const auto& [name, value] : *r.headers) {
    if (!is_token(name) || !valid_header_value(value))
      return kit::fail(fmt::format("网络请求失败：请求头无效：{}", name));
    // libcurl reads "Name:" as an order to drop the header; "Name;" is its way to send one with an
    // empty value.
    ok &= add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!ok) return kit::fail(kit::Error("curl_slist_append failed").context("初始化 HTTP 客户端失败"));

  bool setup = true;
  // Gathers the results, so one check after the last option covers them all.
  auto set = [&](CURLcode rc) { setup &= rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.body));
  if (*r.body) {
    // libcurl does not copy these bytes, so the request must own them until the transfer ends. The
    // explicit size lets a body contain NUL bytes.
    const auto& bytes = (*r.body)->bytes;
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data()));
    // Setting post fields makes the request a POST; the custom request replaces only the method
    // word and keeps the body.
    if (r.method != "POST") set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  } else if (r.method == "GET") {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  } else if (r.method == "HEAD") {
    set(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, ""));
    // As with a real body, the empty one above selects POST, so PUT and PATCH need their own word.
    if (r.method != "POST") set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  } else {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str()));
  }
  if (!setup) return kit::fail(kit::Error("curl_easy_setopt failed").context("初始化 HTTP 客户端失败"));

  hop.code = curl_easy_perform(c);
  hop.error_text = transfer->error_text(hop.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  curl_off_t connect_us = 0, app_us = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &app_us);
  bool https = url_is_https(r.url);
  // Over https a TCP connection is not enough, so the time at which the TLS handshake finished is
  // tested instead.
  hop.connected = https ? app_us > 0 : connect_us > 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &hop.request_bytes);
  // The string belongs to the handle, so it is copied before the transfer is destroyed.
  char* redirect = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) hop.redirect_url = redirect;
  return hop;
}

// Other 3xx statuses, such as 304, go back to the caller as ordinary replies.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The first of several equal names wins. An empty string means the field was present but empty or
// unprintable; nullopt means it was absent.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (kit::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// The mark goes innermost and the readable message wraps it, so the outer text stays fit to show.
kit::Error not_sent(std::string message) {
  kit::Error e{std::string(kNotSentMark)};
  return std::move(e).context(std::move(message));
}

// Here the mark is itself the outer message, and the cause stays in the chain below it.
kit::Error unconfirmed(kit::Error cause) { return std::move(cause).context(std::string(kUnconfirmedText)); }

kit::Error no_answer(std::string text) {
  kit::Error e{std::string(kNoAnswerMark)};
  return std::move(e).context(std::move(text));
}

bool is_not_sent(const kit::Error& e) { return chain_has(e, kNotSentMark); }
bool is_unconfirmed(const kit::Error& e) { return chain_has(e, kUnconfirmedText); }
bool is_no_answer(const kit::Error& e) { return chain_has(e, kNoAnswerMark); }

// A timeout of 1000 ms is raised to 5000, while 20000 stays. The connect limit is fixed and may
// exceed the total, so the caller caps it by the time left.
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
  // One deadline spans all hops, so a chain of redirects cannot multiply the timeout. The steady
  // clock ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  std::string origin = origin_of(url);

  for (int redirects = 0;; ++redirects) {
    // If the first hop used 3200 of 5000 ms, the next gets 1800 for everything, connecting
    // included.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding down can give 0, which must not reach libcurl, where a timeout of 0 means no such
    // limit.
    if (left <= std::chrono::milliseconds{0}) return kit::fail("网络请求失败：operation timed out");
    HopRequest hop_request{method, url, &headers, &request.body, &proxy, left, std::min(left, limits.connect), &request.connections};
    auto hop = perform(hop_request);
    if (!hop) return kit::fail(std::move(hop.error()));
    if (hop->code != CURLE_OK) {
      // The reply had begun, so the failure is reported as one of reading and never as not sent.
      if (hop->headers_done) return kit::fail(fmt::format("读取响应失败：{}", hop->error_text));
      std::string message = fmt::format("网络请求失败：{}", hop->error_text);
      // Only the first hop decides: once a redirect came back, the server has seen the call.
      if (redirects == 0 && before_connection(hop->code, hop->connected, hop->request_bytes)) return kit::fail(not_sent(std::move(message)));
      return kit::fail(std::move(message));
    }
    // A request with a body is never redirected: its 3xx reply is returned as it is, so the body
    // goes to one address only.
    if (!request.body && is_redirect(hop->status) && !hop->redirect_url.empty()) {
      // redirects counts those already followed, so the limit allows kMaxRedirects + 1 exchanges.
      if (redirects >= kMaxRedirects) return kit::fail("网络请求失败：too many redirects");
      std::string next = hop->redirect_url;
      if (!url_allowed(next)) {
        VLOG_WARN(kTarget, "refused redirect from {} to {}", url, next);
        return kit::fail(fmt::format("只允许 https 地址：{}", next));
      }
      std::string next_origin = origin_of(next);
      // Headers are removed from the working copy, so a later hop back to the first origin goes
      // without them too.
      if (next_origin != origin)
        std::erase_if(headers, [](const Header& h) { return sensitive_header(h.first); });
      // A DELETE answered with 303 becomes GET, but with 301 it stays DELETE; 307 and 308 keep
      // every method.
      if (hop->status == 303 && method != "HEAD") method = "GET";
      if ((hop->status == 301 || hop->status == 302) && method == "POST") method = "GET";
      url = std::move(next);
      origin = std::move(next_origin);
      continue;
    }
    HttpReply reply;
    // The status is passed on unjudged: nothing here turns a 404 or 500 into an error.
    reply.status = static_cast<std::uint16_t>(hop->status);
    reply.headers = std::move(hop->headers);
    reply.body = std::move(hop->body);
    return reply;
  }
}

asio::awaitable<kit::Result<HttpReply>> http_send(kit::Runtime& rt, HttpRequest request) {
  // The job shares ownership of the request, so it can be copied cheaply and the request lives as
  // long as the job does, whatever becomes of this coroutine.
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  auto job = [shared] { return http_send_blocking(*shared); };
  auto pending = rt.blocking(std::move(job));
  auto result = co_await std::move(pending);
  co_return result;
}

// Arguments come by value so that the coroutine frame owns them across the wait; rt is a reference
// and must outlive the call.
asio::awaitable<kit::Result<HttpReply>> http_post_json(kit::Runtime& rt, std::string url, Headers headers,
                                                       std::string body, std::optional<std::string> proxy,
                                                       std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Because a body is set, a redirect reply reaches the caller instead of being followed.
  r.body = HttpBody{"application/json", std::move(body)};
  r.proxy = std::move(proxy);
  r.timeout = timeout;
  co_return co_await http_send(rt, std::move(r));
}

asio::awaitable<kit::Result<HttpReply>> http_get(kit::Runtime& rt, std::string url, Headers headers,
                                                 std::optional<std::string> proxy,
                                                 std::chrono::milliseconds timeout) {
  // The body is left unset, so redirects are followed, and the method stays at the default of
  // HttpRequest.
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.proxy = std::move(proxy);
  r.timeout = timeout;
  co_return co_await http_send(rt, std::move(r));
}

}  // namespace net
