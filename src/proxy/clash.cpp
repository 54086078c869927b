#include "proxy/clash.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "kit/net.h"
#include "kit/text.h"

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using kit::Json;
using namespace std::chrono_literals;

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Decimal, a leading "+" accepted, within 16 bits.
std::optional<std::uint16_t> parse_status(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Hexadecimal chunk size; the error text says why it is unreadable.
kit::Result<std::uint64_t> parse_hex(std::string_view t) {
  if (t.empty()) return kit::fail("cannot parse integer from empty string");
  if (t.starts_with('+') || t.starts_with('-')) {
    if (t.size() == 1) return kit::fail("invalid digit found in string");
    if (t.front() == '-') return kit::fail("invalid digit found in string");
    t.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return kit::fail("invalid digit found in string");
    if (v > (UINT64_MAX >> 4)) return kit::fail("number too large to fit in target type");
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

kit::Result<std::string> decode_chunked(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) return kit::fail("chunk 格式错误");
    std::string_view size_line = body.substr(pos, crlf - pos);
    if (!kit::valid_utf8(size_line)) return kit::fail("invalid utf-8 sequence in chunk size line");
    auto size = parse_hex(kit::trim_ascii(size_line.substr(0, size_line.find(';'))));
    if (!size) return kit::fail(std::move(size.error()).context("chunk 长度错误"));
    if (*size == 0) break;
    std::size_t start = crlf + 2;
    if (*size > body.size() - start) return kit::fail("chunk 数据不完整");
    out.append(body.substr(start, *size));
    pos = start + *size + 2;
    if (pos > body.size()) return kit::fail("chunk 格式错误");
  }
  return out;
}

// A JSON integer that is not negative (floats and other types give none).
std::optional<std::uint64_t> as_non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t non_negative(const Json& o, const std::string& key) {
  if (!o.is_object() || !o.contains(key)) return 0;
  return as_non_negative(o[key]).value_or(0);
}

}  // namespace

kit::Result<Json> parse_clash_response(std::string_view method, std::string_view path, std::string_view raw) {
  auto split = raw.find("\r\n\r\n");
  if (split == std::string_view::npos) return kit::fail("响应格式错误");
  std::string_view head = raw.substr(0, split);
  std::string_view body_view = raw.substr(split + 4);
  if (!kit::valid_utf8(head)) return kit::fail(kit::Error("invalid utf-8 sequence in response head").context("响应头不是 UTF-8"));

  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    auto e = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) break;
    pos = e + 2;
  }
  std::string_view status_line = lines.front();
  std::optional<std::uint16_t> status;
  {
    std::size_t i = 0, words = 0;
    while (i < status_line.size()) {
      while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
      std::size_t b = i;
      while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
      if (i > b && ++words == 2) {
        status = parse_status(status_line.substr(b, i - b));
        break;
      }
    }
  }
  if (!status) return kit::fail(fmt::format("响应状态行错误: {}", status_line));

  bool chunked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (kit::ascii_iequals(kit::trim_ascii(lines[i].substr(0, colon)), "transfer-encoding")) {
      chunked = kit::ascii_lower(kit::trim_ascii(lines[i].substr(colon + 1))).find("chunked") != std::string::npos;
      break;
    }
  }
  std::string body(body_view);
  if (chunked) {
    auto decoded = decode_chunked(body_view);
    if (!decoded) return kit::fail(decoded.error());
    body = std::move(*decoded);
  }

  if (*status == 401) return kit::fail("内核 API 鉴权失败");
  if (*status < 400) {
    if (body.empty()) return Json(nullptr);
    auto j = kit::parse_json(body, kit::JsonLimits{.max_depth = 128, .reject_duplicate_keys = false});
    if (!j) return kit::fail(std::move(j.error()).context("内核 API 返回了无效 JSON"));
    return j;
  }
  std::string text(kit::trim_ascii(kit::utf8_lossy(body)));
  if (text.empty()) text = std::to_string(*status);
  return kit::fail(fmt::format("内核 API {} {}: {}", method, path, text));
}

namespace {

asio::awaitable<kit::Result<std::string>> exchange(tcp::socket& sock, std::uint16_t port, std::string request) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  // Opened here, close-on-exec, rather than by the connect: a child started meanwhile must
  // not hold the connection.
  if (auto oec = kit::net::open_cloexec(sock, tcp::v4()))
    co_return kit::fail(kit::Error(oec.message()).context("内核 API 未就绪"));
  auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tok);
  if (cec) co_return kit::fail(kit::Error(cec.message()).context("内核 API 未就绪"));
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(request), tok);
  (void)written;
  if (wec) co_return kit::fail(wec.message());
  std::string data;
  std::vector<char> buf(4096);
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tok);
    data.append(buf.data(), n);
    if (rec == asio::error::eof) break;
    if (rec) co_return kit::fail(rec.message());
    if (n == buf.size() && buf.size() < (1u << 20)) buf.resize(buf.size() * 2);
  }
  co_return data;
}

}  // namespace

asio::awaitable<kit::Result<Json>> clash_request(std::chrono::milliseconds limit, ClashClient client, std::string method,
                                                 std::string path, std::optional<std::string> body) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n"
                                "Accept: application/json\r\n",
                                method, path, client.port, client.secret);
  if (body || method != "GET") {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body ? body->size() : 0);
  }
  req += "\r\n";
  if (body) req += *body;

  tcp::socket sock(ex);
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (exchange(sock, client.port, std::move(req)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return kit::fail("内核 API 超时");
  auto raw = std::get<0>(std::move(outcome));
  if (!raw) co_return kit::fail(raw.error());
  co_return parse_clash_response(method, path, *raw);
}

asio::awaitable<kit::Result<std::string>> clash_version(ClashClient client) {
  auto j = co_await clash_request(2s, client, std::string("GET"), std::string("/version"));
  if (!j) co_return kit::fail(j.error());
  if (j->is_object()) {
    auto v = j->find("version");
    if (v != j->end() && v->is_string()) co_return v->get<std::string>();
  }
  co_return std::string("?");
}

kit::Result<ProxiesInfo> proxies_info_from(const Json& answer) {
  if (!answer.is_object() || !answer.contains("proxies") || !answer["proxies"].is_object())
    return kit::fail("proxies 字段缺失");
  const Json& proxies = answer["proxies"];
  if (!proxies.contains("PROXY")) return kit::fail("没有 PROXY 组");
  const Json& group = proxies["PROXY"];
  ProxiesInfo info;
  if (group.is_object() && group.contains("now") && group["now"].is_string()) info.node = group["now"].get<std::string>();
  if (proxies.contains("AUTO") && proxies["AUTO"].is_object() && proxies["AUTO"].contains("now") &&
      proxies["AUTO"]["now"].is_string())
    info.auto_now = proxies["AUTO"]["now"].get<std::string>();
  if (group.is_object() && group.contains("all") && group["all"].is_array()) {
    for (const auto& m : group["all"]) {
      if (!m.is_string() || m.get<std::string>() == "AUTO") continue;
      NodeInfo n{m.get<std::string>(), std::nullopt};
      auto p = proxies.find(n.name);
      if (p != proxies.end() && p->is_object()) {
        auto h = p->find("history");
        if (h != p->end() && h->is_array() && !h->empty() && h->back().is_object()) {
          auto d = h->back().find("delay");
          if (d != h->back().end())
            if (auto v = as_non_negative(*d); v && *v > 0)
              n.delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
        }
      }
      info.nodes.push_back(std::move(n));
    }
  }
  return info;
}

asio::awaitable<kit::Result<ProxiesInfo>> fetch_proxies(ClashClient client) {
  auto j = co_await clash_request(5s, client, std::string("GET"), std::string("/proxies"));
  if (!j) co_return kit::fail(j.error());
  co_return proxies_info_from(*j);
}

kit::Status check_mode_answer(const Json& answer, std::string_view wanted) {
  std::optional<std::string> mode;
  std::vector<std::string> list;
  if (answer.is_object()) {
    if (answer.contains("mode") && answer["mode"].is_string()) mode = answer["mode"].get<std::string>();
    if (answer.contains("mode-list") && answer["mode-list"].is_array())
      for (const auto& m : answer["mode-list"])
        if (m.is_string()) list.push_back(m.get<std::string>());
  }
  if (mode && kit::ascii_iequals(*mode, wanted)) return {};
  std::string shown = "[";
  for (std::size_t i = 0; i < list.size(); ++i) shown += (i ? ", " : "") + Json(list[i]).dump();
  shown += "]";
  return kit::fail(fmt::format("内核没有切到 {}：它现在是 {}，认识的模式是 {}", wanted, mode.value_or("?"), shown));
}

asio::awaitable<kit::Status> set_core_mode(ClashClient client, bool global) {
  const std::string name = global ? "Global" : "Rule";
  Json body = Json::object();
  body["mode"] = name;
  std::string text = kit::compact_json(body);
  auto patched = co_await clash_request(5s, client, std::string("PATCH"), std::string("/configs"), std::move(text));
  if (!patched) co_return kit::fail(patched.error());
  auto configs = co_await clash_request(5s, client, std::string("GET"), std::string("/configs"));
  if (!configs) co_return kit::fail(configs.error());
  co_return check_mode_answer(*configs, name);
}

asio::awaitable<kit::Result<Totals>> connection_totals(ClashClient client) {
  auto j = co_await clash_request(3s, client, std::string("GET"), std::string("/connections"));
  if (!j) co_return kit::fail(j.error());
  co_return Totals{non_negative(*j, "uploadTotal"), non_negative(*j, "downloadTotal")};
}

asio::awaitable<kit::Result<std::map<std::string, std::uint64_t>>> group_delay_test(ClashClient client,
                                                                                   std::uint32_t timeout_ms,
                                                                                   std::string test_url) {
  std::string path = fmt::format("/group/{}/delay?url={}&timeout={}", encode_path_segment("PROXY"),
                                 encode_path_segment(test_url), timeout_ms);
  auto j = co_await clash_request(std::chrono::milliseconds(timeout_ms) + 10s, client, std::string("GET"), path);
  if (!j) co_return kit::fail(j.error());
  std::map<std::string, std::uint64_t> out;
  if (j->is_object())
    for (const auto& [name, v] : j->items()) {
      if (auto d = as_non_negative(v); d && *d > 0) out[name] = *d;
    }
  co_return out;
}

}  // namespace proxy
