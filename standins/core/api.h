// The Clash-compatible HTTP API on `external_controller`, guarded by the bearer secret.
// Beast parses the requests; each connection may carry several requests (keep-alive).
#pragma once

#include <boost/asio.hpp>
#include <expected>
#include <map>
#include <string>

#include "cache.h"
#include "config.h"
#include "outbounds.h"
#include "router.h"
#include "tracker.h"

namespace core {

struct ApiRequest {
  std::string method;
  std::vector<std::string> segments;  // decoded path segments
  std::map<std::string, std::string> query;
  std::string body;
};

struct ApiResponse {
  unsigned status = 200;
  std::string body;  // JSON text, or plain text for unknown routes
  std::string content_type = "application/json";
  bool stream_traffic = false;  // GET /traffic: one line a second until the client leaves
};

class ClashApi {
 public:
  ClashApi(asio::io_context& io, ClashApiConf conf, const TestControls* test, Router& router, Outbounds& outbounds,
           Tracker& tracker, CacheFile& cache);
  // Claims the address: from here no other socket can take the port, while connections are
  // still refused until listen().
  std::expected<void, std::string> bind();
  std::expected<void, std::string> listen();
  void start();
  void close();

  asio::awaitable<ApiResponse> handle(ApiRequest req);  // api_routes.cpp

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> silent_session(tcp::socket socket);
  bool authorized(std::string_view header, const std::map<std::string, std::string>& query) const;
  std::string allow_origin(std::string_view origin) const;

  // api_routes.cpp
  nlohmann::json proxy_info(const Outbound& o) const;
  nlohmann::json global_info() const;
  asio::awaitable<ApiResponse> proxy_delay(const Outbound& o, const ApiRequest& req);
  asio::awaitable<ApiResponse> group_delay(Outbound& o, const ApiRequest& req);
  ApiResponse patch_configs(const ApiRequest& req);
  ApiResponse put_proxy(Outbound& o, const ApiRequest& req);

  asio::io_context& io_;
  ClashApiConf conf_;
  const TestControls* test_;
  Router& router_;
  Outbounds& outbounds_;
  Tracker& tracker_;
  CacheFile& cache_;
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<tcp::socket>> sessions_;
};

// Splits "/a/b%20c?x=1&y=2" into decoded segments and query members.
void parse_target(std::string_view target, std::vector<std::string>& segments, std::map<std::string, std::string>& query);

}  // namespace core
