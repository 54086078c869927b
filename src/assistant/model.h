// The desktop program's own calls to the model service: a conversation title, the model list,
// the price list and a skill's picture. Each call reads the endpoint once, at its start, and
// sends directly (never through a proxy); http is accepted for loopback hosts only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/records.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"

namespace assistant {

struct ModelLimits {
  std::chrono::milliseconds title{60000};
  std::chrono::milliseconds models{20000};  // per attempt
  std::chrono::milliseconds pricing{20000};
  std::chrono::milliseconds avatar{180000};
  // Pauses before the second and the third model-list attempt.
  std::vector<std::chrono::milliseconds> models_retry{std::chrono::milliseconds{1000}, std::chrono::milliseconds{3000}};
};

struct ModelEndpoint {
  std::string base;  // base_url without trailing "/"
  std::string key;   // api_key trimmed
  bool managed = false;

  static ModelEndpoint from(const AssistantConfig& a);
};

struct ModelEnv {
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = nullptr;
  std::string app_version;
  ModelLimits limits;
};

// "Virelo/{version} ({system}; {processor})", naming the real system and processor.
std::string user_agent_text(std::string_view app_version);
bool is_chat_model(std::string_view id);
// Appends the text of every part of a "message" output item.
void message_output_text(const kit::Json& item, std::string& out);
// The title request's body for `text` (its first 1000 characters).
kit::Json title_body(std::string_view text);

boost::asio::awaitable<kit::Result<std::string>> assistant_title(ModelEnv env, ModelEndpoint ep, std::string text);
boost::asio::awaitable<kit::Result<std::vector<std::string>>> assistant_list_models(ModelEnv env, ModelEndpoint ep);
boost::asio::awaitable<kit::Result<kit::Json>> assistant_pricing(ModelEnv env, ModelEndpoint ep);

// What the picture of a skill is drawn from (the stored skill's fields).
struct AvatarFacts {
  std::string title;
  std::string summary;
  std::vector<std::string> triggers;
  std::string name;
  std::string look;
};
std::string avatar_prompt(const AvatarFacts& skill);
// The picture as "avatar.png" takes it: the decoded bytes through normalize_avatar.
boost::asio::awaitable<kit::Result<std::string>> generate_avatar(ModelEnv env, ModelEndpoint ep, AvatarFacts skill);

}  // namespace assistant
