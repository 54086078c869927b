// The client of the site publishing service: its addresses, the one request routine (the
// account's token, direct and then through the local proxy while connected) and the four
// commands over it. No state is kept between calls.
#include <cstdlib>
#include <limits>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "backend/backend.h"
#include "kit/fs.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/system_info.h"
#include "kit/text.h"
#include "net/transport.h"
#include "workspace/sites.h"
#include "workspace/text_of.h"

namespace workspace {

namespace {

// Builds addresses below a configurable service base and sends requests with the account's token
// to them, turning each reply into parsed JSON or an error text. An address is made first with
// sites_api_url, then handed to sites_request, which tries the current routes in order and stops
// at the first HTTP reply. Around that exchange stand small checks and conversions for ids, upload
// time limits, confirmed file lists and query text.
constexpr const char* kTarget = "virelo::workspace::sites";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns one string handed out by curl_url_get, which must be released with curl_free. It must not
// be copied, or two owners would free the same string.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// The URL standard's path percent-encode set, plus "/", "%" and the backslash.
bool encoded_in_segment(unsigned char c) {
  // Covers the space, the control characters, DEL and every byte of a multi-byte UTF-8 character,
  // so non-ASCII text is escaped byte by byte.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
    case '/': case '%': case '\\':
      return true;
    default:
      return false;
  }
}

std::string encode_segment(std::string_view segment) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up stay positive for the range test and
  // print as two hex digits: "a b.png" becomes "a%20b.png".
  for (unsigned char c : segment) {
    if (encoded_in_segment(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

kit::Error bad_base(std::string cause) { return kit::Error(std::move(cause)).context("网页服务地址不对"); }

}  // namespace

std::string sites_api_base() {
  // Read anew on each call, so a changed variable takes effect with the next address.
  const char* v = std::getenv("VIRELO_SITES_API");
  if (v && *v) return v;
  return std::string(kDefaultSitesApi);
}

kit::Result<std::string> sites_api_url(std::string_view base, const std::vector<std::string>& segments) {
  net::curl_global_once();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return kit::fail(bad_base("out of memory"));
  const std::string text(base);
  // c_str() ends at the first NUL for curl, which would otherwise accept a shortened address
  // without an error.
  if (text.find('\0') != std::string::npos) return kit::fail(bad_base("NUL in the address"));
  // With no flags curl neither guesses a missing scheme nor accepts one it doesn't support, so
  // "/api/" fails here.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return kit::fail(bad_base(curl_url_strerror(rc)));
  {
    CurlText host;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p)
      return kit::fail(bad_base("no host to put a path under"));
  }
  std::string old_path;
  {
    CurlText p;
    if (curl_url_get(u.get(), CURLUPART_PATH, &p.p, 0) == CURLUE_OK && p.p) old_path = p.p;
  }
  std::string whole;
  {
    CurlText w;
    if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &w.p, 0); rc != CURLUE_OK || !w.p)
      return kit::fail(bad_base(curl_url_strerror(rc)));
    whole = w.p;
  }
  // curl writes the address as scheme://authority, the path, then any query; the path is put
  // in by hand because curl would lower-case the escapes the URL standard writes upper-case.
  auto authority = whole.find("://");
  auto path_at = authority == std::string::npos ? std::string::npos : whole.find('/', authority + 3);
  // Confirms that the text at the first slash after the authority is the path curl reported; the
  // splice at the end replaces exactly that many bytes.
  if (path_at == std::string::npos || whole.compare(path_at, old_path.size(), old_path) != 0)
    return kit::fail(bad_base("the address cannot take a path"));
  std::string path = old_path;
  // Each segment brings its own leading slash, so "/api/" and "/api" both lead to "/api/sites",
  // and a bare "/" becomes empty first.
  if (!path.empty() && path.back() == '/') path.pop_back();
  for (const auto& s : segments) {
    // URL parsers resolve dot segments, which would move the request to another path. A segment
    // such as "%2e" can't act as one either, because its "%" is escaped.
    if (s == "." || s == "..") continue;
    path += "/" + encode_segment(s);
  }
  if (path.empty()) path = "/";
  // Whatever followed the old path, such as a query, is kept after the new one: a base ending in
  // "/api?x=1" gives "/api/sites?x=1".
  return whole.substr(0, path_at) + path + whole.substr(path_at + old_path.size());
}

kit::Result<std::string> sites_api_url(const std::vector<std::string>& segments) {
  return sites_api_url(sites_api_base(), segments);
}

// Splits before encoding, so the separators survive while every part is escaped. Empty parts are
// kept: "a//b" stays "a//b", and an empty link gives an empty string.
std::string encode_link_segments(std::string_view link) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto slash = link.find('/', start);
    auto part = link.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!first) out += "/";
    out += encode_segment(part);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool site_token_form(std::string_view s) {
  if (s.size() != 10) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Integer division drops the remainder: 102,399 bytes get 30 seconds, 102,400 get 31, and 1 MiB
// gets 10 + 30 = 40.
std::chrono::milliseconds put_limit(std::uint64_t size) { return std::chrono::seconds(size / 102400 + 30); }

kit::asio::awaitable<kit::Result<nlohmann::json>> sites_request(std::shared_ptr<const WorkspaceEnv> env,
                                                                std::string method, std::string url, SitesBody body,
                                                                std::chrono::milliseconds limit,
                                                                std::shared_ptr<net::ConnectionShare> connections) {
  // The account is read once, before any route is tried, so all attempts carry the same token and
  // a logged-out user causes no traffic.
  auto account = env->backend.account ? env->backend.account() : std::nullopt;
  if (!account) co_return kit::fail("要先登录 Virelo");
  const auto routes = backend::routes_now(env->backend);
  std::optional<kit::Error> last;
  for (const auto& route : routes) {
    // Built afresh for each route because the send below consumes it; method, url and body are
    // copied so the next route can use them again.
    net::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {{"User-Agent", kit::user_agent(env->backend.app_version)},
                       {"Accept", "application/json"},
                       {"Authorization", "Bearer " + account->token}};
    if (auto* json = std::get_if<nlohmann::ordered_json>(&body)) {
      request.body = net::HttpBody{"application/json", json->dump()};
    } else if (auto* raw = std::get_if<net::HttpBody>(&body)) {
      request.body = *raw;
    }
    request.proxy = route.proxy();
    request.timeout = limit;
    request.connections = connections;
    kit::Result<net::HttpReply> reply = kit::fail("连不上网页服务");
    // A transport set in the environment takes the place of the real one; the runtime is
    // dereferenced only when none is set.
    if (env->send) {
      auto sending = env->send(std::move(request));
      reply = co_await std::move(sending);
    } else {
      auto sending = net::http_send(*env->runtime, std::move(request));
      reply = co_await std::move(sending);
    }
    // Only a missing reply leads to the next route. Any HTTP status, even 500, ends the loop, and
    // the error kept for the caller is that of the last route tried.
    if (!reply) {
      VLOG_WARN(kTarget, "sites: {} {} failed: {}", method, url, reply.error().chain());
      last = std::move(reply.error());
      continue;
    }
    // A body that isn't JSON leaves null rather than failing, so a 204 or a plain-text 200
    // succeeds with null and callers must check the shape they need.
    nlohmann::json value = nullptr;
    if (auto parsed = kit::parse_json(reply->body)) value = std::move(*parsed);
    if (reply->status >= 200 && reply->status <= 299) co_return value;
    if (value.is_object()) {
      auto it = value.find("message");
      if (it != value.end() && it->is_string()) co_return kit::fail(it->get<std::string>());
    }
    co_return kit::fail(fmt::format("网页服务返回 {}", reply->status));
  }
  if (last) co_return kit::fail(std::move(*last));
  // Reached only when the route list is empty, since each failed attempt sets the last error.
  co_return kit::fail("连不上网页服务");
}

kit::Result<Confirmed> confirmed_from_value(const kit::Json& v) {
  if (!v.is_object()) return kit::fail("expected an object with `path` and `size`");
  auto path = v.find("path");
  if (path == v.end()) return kit::fail("missing field `path`");
  if (!path->is_string()) return kit::fail("`path` must be a string");
  auto size = v.find("size");
  if (size == v.end()) return kit::fail("missing field `size`");
  // A JSON value built in code from an int is stored as signed, while parsed non-negative numbers
  // are unsigned; both are accepted. Negative numbers and fractions are refused.
  if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
    return kit::fail("`size` must be an unsigned integer");
  return Confirmed{path->get<std::string>(), size->get<std::uint64_t>()};
}

// Takes the entries from the fresh scan, so each keeps its full path. Scanned files that weren't
// confirmed are left out without an error, and one mismatch fails the whole list.
kit::Result<std::vector<SiteFile>> match_confirmed_files(const std::vector<SiteFile>& scanned,
                                                         const std::vector<Confirmed>& confirmed) {
  std::vector<SiteFile> out;
  out.reserve(confirmed.size());
  for (const auto& c : confirmed) {
    auto it = std::find_if(scanned.begin(), scanned.end(), [&](const SiteFile& f) { return f.relative == c.path; });
    if (it == scanned.end() || it->size != c.size)
      return kit::fail(fmt::format("文件夹里的东西变了（「{}」），重新确认一下再发布", c.path));
    out.push_back(*it);
  }
  return out;
}

// Returns no leading "?", and an empty string when nothing applies. A limit of 0 becomes 1 and 500
// becomes 200, while a `before` below 1 is dropped.
std::string site_data_query(std::optional<std::uint64_t> limit, std::optional<std::int64_t> before) {
  std::vector<std::string> parts;
  if (limit) parts.push_back(fmt::format("limit={}", std::clamp<std::uint64_t>(*limit, 1, 200)));
  if (before && *before >= 1) parts.push_back(fmt::format("before={}", *before));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

}  // namespace workspace
