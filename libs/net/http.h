// The one HTTP client operation for remote hosts. Remote hosts are reached over https only;
// plain http goes to loopback alone, and that rule holds for every redirect as well. Every
// status code is a reply, never an error; failures carry a kind that callers can test for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/error.h"
#include "kit/runtime.h"
#include "net/transport.h"

namespace net {

namespace asio = boost::asio;

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct HttpBody {
  std::string content_type;
  std::string bytes;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                      // sent in this order, after "Content-Type"
  std::optional<HttpBody> body;
  std::optional<std::string> proxy;     // carries every request of the call, redirects included
  std::chrono::milliseconds timeout{30000};
  // Connections kept from and for the other requests of the same job; none: its own.
  std::shared_ptr<ConnectionShare> connections;
};

struct HttpReply {
  std::uint16_t status = 0;
  // One entry per header field received, names in lower case. A value with any byte outside
  // tab and 0x20-0x7E is given as "".
  Headers headers;
  std::string body;

  // The first header of this name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// --- Failure kinds -------------------------------------------------------------------------
// The kind of a failure rides in the error chain as a fixed message, so that it survives
// copies and added context; test for it with the is_* functions, never by the outer text.

// The text an Unconfirmed failure puts around its cause.
inline constexpr std::string_view kUnconfirmedText = "请求发出去了，但没等到服务器的回话";

// No connection was made, so the server cannot have seen the request.
kit::Error not_sent(std::string message);
// The request may have reached the server, but no usable reply came back.
kit::Error unconfirmed(kit::Error cause);
// The user-facing form of an unconfirmed failure: `text` says that the outcome is unknown.
kit::Error no_answer(std::string text);

bool is_not_sent(const kit::Error& e);
bool is_unconfirmed(const kit::Error& e);
bool is_no_answer(const kit::Error& e);

// --- Address rule and limits ---------------------------------------------------------------

struct TransportLimits {
  std::chrono::milliseconds total;
  std::chrono::milliseconds connect;
};
// The caller's timeout, but at least 5 s, for the whole exchange; 10 s to connect.
TransportLimits transport_limits(std::chrono::milliseconds timeout);

// At most this many redirects are followed, and only for requests without a body.
inline constexpr int kMaxRedirects = 3;

// --- Sending -------------------------------------------------------------------------------

// Sends on the calling thread. Errors:
//   "只允许 https 地址：{url}"       the URL (or a redirect target) breaks the address rule
//   "代理地址无效"                   the proxy address cannot be read
//   "初始化 HTTP 客户端失败"          the client could not be built
//   "不认识的请求方法：{method}"
//   "网络请求失败：{}"               no connection (a not_sent) or any other send failure
//   "读取响应失败：{}"               the body could not be read to its end
kit::Result<HttpReply> http_send_blocking(const HttpRequest& request);

// The same, run on the runtime's blocking pool.
asio::awaitable<kit::Result<HttpReply>> http_send(kit::Runtime& rt, HttpRequest request);

// POST with the content type "application/json"; the body is already serialised.
asio::awaitable<kit::Result<HttpReply>> http_post_json(kit::Runtime& rt, std::string url, Headers headers,
                                                       std::string body, std::optional<std::string> proxy,
                                                       std::chrono::milliseconds timeout);
asio::awaitable<kit::Result<HttpReply>> http_get(kit::Runtime& rt, std::string url, Headers headers,
                                                 std::optional<std::string> proxy,
                                                 std::chrono::milliseconds timeout);

}  // namespace net
