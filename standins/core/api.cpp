#include "api.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log.h"

namespace core {
namespace {

namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The secret is compared without an early exit, so its length and prefix do not show in timing.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// "Address already in use" as Go prints it: "address already in use".
std::string go_style(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

void parse_target(std::string_view target, std::vector<std::string>& segments, std::map<std::string, std::string>& query) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) segments.push_back(percent_decode(path.substr(pos, next - pos), false));
    pos = next + 1;
  }
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    query.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

ClashApi::ClashApi(asio::io_context& io, ClashApiConf conf, const TestControls* test, Router& router, Outbounds& outbounds,
                   Tracker& tracker, CacheFile& cache)
    : io_(io), conf_(std::move(conf)), test_(test), router_(router), outbounds_(outbounds), tracker_(tracker), cache_(cache),
      acceptor_(io) {}

std::expected<void, std::string> ClashApi::bind() {
  tcp::endpoint ep(asio::ip::make_address(conf_.host), conf_.port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (ec) return std::unexpected("start clash-api: listen tcp " + Target{conf_.host, conf_.port}.to_string() + ": bind: " + go_style(ec.message()));
  return {};
}

std::expected<void, std::string> ClashApi::listen() {
  boost::system::error_code ec;
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("start clash-api: listen tcp " + Target{conf_.host, conf_.port}.to_string() + ": listen: " + go_style(ec.message()));
  log_info("clash-api: restful api listening at ", Target{conf_.host, acceptor_.local_endpoint().port()}.to_string());
  return {};
}

void ClashApi::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

void ClashApi::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& w : sessions_)
    if (auto s = w.lock()) s->close(ec);
  sessions_.clear();
}

asio::awaitable<void> ClashApi::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;
    if (test_ && test_->api_silent) asio::co_spawn(io_, silent_session(std::move(socket)), asio::detached);
    else asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

// A core whose API never answers: requests are read and dropped until the client leaves.
asio::awaitable<void> ClashApi::silent_session(tcp::socket socket) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

bool ClashApi::authorized(std::string_view header, const std::map<std::string, std::string>& query) const {
  if (conf_.secret.empty()) return true;
  if (header.starts_with("Bearer ") && same_secret(header.substr(7), conf_.secret)) return true;
  auto token = query.find("token");  // how browsers' WebSocket clients pass it
  return token != query.end() && same_secret(token->second, conf_.secret);
}

std::string ClashApi::allow_origin(std::string_view origin) const {
  if (conf_.allow_origins.empty()) return "*";
  for (const auto& o : conf_.allow_origins)
    if (o == "*" || o == origin) return o == "*" ? "*" : std::string(origin);
  return {};
}

asio::awaitable<void> ClashApi::session(tcp::socket raw) {
  auto socket = std::make_shared<tcp::socket>(std::move(raw));
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(socket);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(*socket, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
    auto& req = parser.get();
    ApiRequest r;
    r.method = std::string(req.method_string());
    r.body = req.body();
    parse_target(std::string_view(req.target().data(), req.target().size()), r.segments, r.query);
    std::string origin(req[http::field::origin]);

    ApiResponse res;
    if (r.method == "OPTIONS") {
      res.status = 204;
    } else if (!authorized(std::string_view(req[http::field::authorization].data(), req[http::field::authorization].size()), r.query)) {
      res.status = 401;
      res.body = R"({"message":"Unauthorized"})";
    } else {
      res = co_await handle(std::move(r));
    }

    std::string cors = allow_origin(origin);
    if (res.stream_traffic) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
      if (!cors.empty()) head += "Access-Control-Allow-Origin: " + cors + "\r\n";
      head += "\r\n";
      auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(head), as_tuple(use_awaitable));
      if (wec) co_return;
      asio::steady_timer timer(io_);
      std::uint64_t up = tracker_.upload_total(), down = tracker_.download_total();
      for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [tec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (tec || !socket->is_open()) co_return;
        std::uint64_t nu = tracker_.upload_total(), nd = tracker_.download_total();
        std::string line = nlohmann::json{{"up", nu - up}, {"down", nd - down}}.dump() + "\n";
        up = nu;
        down = nd;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", line.size());
        std::string chunk = size + line + "\r\n";
        auto [cec, cw] = co_await asio::async_write(*socket, asio::buffer(chunk), as_tuple(use_awaitable));
        if (cec) co_return;
      }
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), req.version()};
    if (!cors.empty()) out.set(http::field::access_control_allow_origin, cors);
    if (req.method() == http::verb::options) {
      out.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE");
      out.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
    }
    if (!res.body.empty()) {
      out.set(http::field::content_type, res.content_type);
      out.body() = res.body;
    }
    out.keep_alive(req.keep_alive());
    out.prepare_payload();
    auto [wec, w] = co_await http::async_write(*socket, out, as_tuple(use_awaitable));
    if (wec || !req.keep_alive()) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace core
