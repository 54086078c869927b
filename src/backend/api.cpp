/*
 * Sends JSON requests to the backend and sorts each outcome into a value, a refusal or a failure.
 * api_request walks the routes and endpoints until an attempt settles the call. api_call and
 * public_api_call wrap it, one with the imported account and one without, and turn the outcome
 * into a result with text for the user. When a send_once request may have reached the server,
 * api_request marks the failure as unconfirmed, and the wrappers answer with a no_answer in its
 * place.
 */
#include "backend/api.h"

#include <cstdlib>

#include <fmt/format.h>

#include "net/http.h"
#include "kit/system_info.h"
#include "kit/text.h"
#include "kit/json.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::api";

// Error bodies may be anything, an HTML page included, so whatever is not an object with a string
// "message" yields none and the caller falls back to its own text.
std::optional<std::string> refusal_message(const std::string& body) {
  auto json = kit::parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("message");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call expression; its frame
// must own them across each co_await. ctx.runtime is a plain pointer and has to outlive the
// request.
asio::awaitable<ApiOutcome> api_request(BackendContext ctx, std::optional<std::string> body,
                                        std::vector<std::string> endpoints, std::string path,
                                        std::optional<Account> account, bool send_once) {
  const std::vector<Route> routes = routes_now(ctx);
  const std::string agent = kit::user_agent(ctx.app_version);
  std::optional<kit::Error> last;
  // Routes are the outer loop: with endpoints A and B and a proxy up, the order is A direct, B
  // direct, A by proxy, B by proxy.
  for (const auto& route : routes) {
    for (const auto& endpoint : endpoints) {
      // An endpoint may end in "/" while path begins with one; trimming keeps the joined URL from
      // having a double slash.
      std::string url = std::string(kit::trim_trailing_slashes(endpoint)) + path;
      net::Headers headers = {{"User-Agent", agent}, {"Accept", "application/json"}};
      if (account) {
        headers.emplace_back("Authorization", "Bearer " + account->token);
        headers.emplace_back("X-Virelo-Device", account->device_id);
      }
      net::HttpRequest request;
      request.method = body ? "POST" : "GET";
      request.url = url;
      request.headers = std::move(headers);
      // Copied, not moved, since a later attempt needs the same bytes.
      if (body) request.body = net::HttpBody{"application/json", *body};
      request.proxy = route.proxy();
      request.timeout = ctx.timeout;
      auto reply = co_await net::http_send(*ctx.runtime, std::move(request));
      if (!reply) {
        VLOG_WARN(kTarget, "request {} failed: {}", url, reply.error().chain());
        // A request that never left may go on to the next attempt whatever its kind.
        if (!send_once || net::is_not_sent(reply.error())) {
          // Each failure replaces the one before, so the caller sees the error of the last
          // attempt.
          last = std::move(reply.error());
          continue;
        }
        co_return ApiFailed{net::unconfirmed(std::move(reply.error()))};
      }
      if (reply->status == 200) {
        // An empty text is not valid JSON, so it has to be handled before the parser sees it.
        if (reply->body.empty()) co_return ApiValue{nullptr};
        auto json = kit::parse_json(reply->body);
        if (json) co_return ApiValue{std::move(*json)};
        VLOG_WARN(kTarget, "request {}: 200 but not JSON ({} bytes)", url, reply->body.size());
        kit::Error unreadable("服务器返回的内容看不懂");
        // Something answered 200, so the request may have been carried out; a repeatable call
        // instead tries the next endpoint.
        if (send_once) co_return ApiFailed{net::unconfirmed(std::move(unreadable))};
        last = std::move(unreadable);
        continue;
      }
      // Any status other than 200, 204 and 5xx included, counts as the server's answer and ends
      // the call without trying other endpoints.
      co_return ApiRefused{reply->status, refusal_message(reply->body)};
    }
  }
  if (last) co_return ApiFailed{std::move(*last)};
  // Reached only with an empty endpoint list: there is always a direct route, and each attempt
  // either returns or sets last.
  co_return ApiFailed{kit::Error("没有可用的服务器地址")};
}

asio::awaitable<kit::Result<nlohmann::json>> api_call(BackendContext ctx, std::string path,
                                                      std::optional<std::string> body, bool send_once) {
  // An empty std::function would throw when called, so a context without the callback counts as
  // having no account.
  auto account = ctx.account ? ctx.account() : std::nullopt;
  if (!account) co_return kit::fail("还没有导入激活码");
  auto endpoints = account->endpoints;
  auto outcome = co_await api_request(ctx, std::move(body), std::move(endpoints), path, account, send_once);
  if (auto* v = std::get_if<ApiValue>(&outcome)) co_return std::move(v->value);
  if (auto* r = std::get_if<ApiRefused>(&outcome))
    co_return kit::fail(r->message ? *r->message : fmt::format("服务器返回 {}", r->status));
  auto& failed = std::get<ApiFailed>(outcome);
  if (net::is_unconfirmed(failed.error)) {
    VLOG_WARN(kTarget, "{} unconfirmed: {}", path, failed.error.chain());
    // The transport detail goes to the log only; the user gets advice that depends on the path.
    co_return kit::fail(net::no_answer(uncertain_message(path)));
  }
  co_return kit::fail(std::move(failed.error));
}

asio::awaitable<kit::Result<nlohmann::json>> public_api_call(BackendContext ctx, std::string path,
                                                             nlohmann::json body) {
  std::string bytes;
  try {
    // dump() throws on a string that is not valid UTF-8; catching it here turns that into a failed
    // result before anything is sent.
    bytes = body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return kit::fail(e.what());
  }
  auto outcome = co_await api_request(ctx, std::move(bytes), api_bases(), path, std::nullopt, true);
  if (auto* v = std::get_if<ApiValue>(&outcome)) co_return std::move(v->value);
  if (auto* r = std::get_if<ApiRefused>(&outcome)) {
    VLOG_WARN(kTarget, "{} refused: {}", path, r->status);
    co_return kit::fail(r->message ? *r->message : std::string("服务器暂时出了点问题，稍后再试"));
  }
  auto& failed = std::get<ApiFailed>(outcome);
  if (net::is_unconfirmed(failed.error)) {
    VLOG_WARN(kTarget, "{} unconfirmed: {}", path, failed.error.chain());
    co_return kit::fail(net::no_answer(uncertain_message(path)));
  }
  VLOG_WARN(kTarget, "{} unreachable: {}", path, failed.error.chain());
  co_return kit::fail("连不上服务器，检查一下网络再试");
}

std::vector<std::string> api_bases_from(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (value && kit::valid_utf8(*value)) {
    std::string_view rest = *value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = kit::trim_trailing_slashes(kit::trim_unicode(rest.substr(0, comma)));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) out.emplace_back(kDefaultApiBase);
  return out;
}

std::vector<std::string> api_bases() {
  // Read on each call, so a changed variable takes effect at the next request.
  const char* v = std::getenv("VIRELO_API");
  return api_bases_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string uncertain_message(std::string_view path) {
  // Matching the ending covers both the account and the login variant, such as
  // "/v1/account/email/start" and "/v1/auth/email/start".
  if (path.ends_with("/email/start"))
    return "网络不太稳，不确定验证码发出去没有。收到了就直接填；没收到，等倒计时走完再点重发";
  if (path.ends_with("/email/verify")) return "网络不太稳，没等到结果。请再点一次；要是提示验证码过期了，就重新获取一个";
  return "网络不太稳，没等到结果。先刷新看看办成了没有，没有再试一次";
}

}  // namespace backend
