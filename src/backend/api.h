// The backend request engine: every JSON call to the backend's "/v1/" API. Each endpoint is
// tried in turn, directly and then, while a proxy connection is up, through the local proxy.
// A request that must not reach the server twice (send_once) stops as soon as it may have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/account.h"
#include "backend/context.h"
#include "kit/error.h"

namespace backend {

// The base used when VIRELO_API names none.
inline constexpr std::string_view kDefaultApiBase = "https://api.virelo.app:8443";

struct ApiValue {
  nlohmann::json value;  // null for an empty body
};
struct ApiRefused {
  std::uint16_t status = 0;
  std::optional<std::string> message;  // the body's "message" when it is a string
};
struct ApiFailed {
  kit::Error error;
};
using ApiOutcome = std::variant<ApiValue, ApiRefused, ApiFailed>;

// GET without a body, POST ("application/json") with one. `path` begins with "/v1/"; with an
// account, "Authorization" and "X-Virelo-Device" are sent. The routes are fixed at the start.
asio::awaitable<ApiOutcome> api_request(BackendContext ctx, std::optional<std::string> body,
                                        std::vector<std::string> endpoints, std::string path,
                                        std::optional<Account> account, bool send_once);

// api_call, which the application hands other subsystems, is declared in backend.h.

// Before there is an account (e-mail login): the bases of api_bases(), no account, always
// send_once. Errors: the server's message or "服务器暂时出了点问题，稍后再试"; a no_answer with
// uncertain_message(path); "连不上服务器，检查一下网络再试".
asio::awaitable<kit::Result<nlohmann::json>> public_api_call(BackendContext ctx, std::string path,
                                                             nlohmann::json body);

// VIRELO_API split at ",", each piece trimmed and stripped of trailing "/", empty ones
// dropped; kDefaultApiBase when nothing is left.
std::vector<std::string> api_bases();
std::vector<std::string> api_bases_from(std::optional<std::string_view> value);

// The text telling the user that the outcome of the call to `path` is unknown.
std::string uncertain_message(std::string_view path);

}  // namespace backend
