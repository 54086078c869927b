/*
 * Turns one-shot HTTP calls to the model service into plain results: a title, a sorted list of
 * model ids, the raw price JSON or the bytes of a picture. The calls share no state; each takes
 * copies of a ModelEnv and a ModelEndpoint and refuses an empty key before it sends anything. A
 * reply then passes the same gates in order: transport, 2xx status, parsable JSON, expected
 * fields. A failure at one of them becomes a kit::fail whose message is shown in Chinese. Only the
 * model list tries again after a failure.
 */
#include "assistant/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/http.h"
#include "assistant/skills.h"
#include "kit/system_info.h"
#include "kit/codec.h"
#include "kit/text.h"

namespace assistant {

namespace {

constexpr const char* kTitleModel = "gpt-6-luna";
constexpr const char* kTitleInstructions =
    "你给一段对话起标题。只看用户的第一句话，用它的语言写一个标题：中文不超过 12 个字，英文不超过 6 个词。说清楚要做的事或主题，保留里面的关键名称（产品、平台、人、地方）。不要标点、引号、表情，不要「帮我」「请」「一下」「我想」这类词，不要解释，只输出标题本身。";
constexpr std::size_t kTitleChars = 1000;

net::Headers bearer(const ModelEndpoint& ep) { return {{"Authorization", "Bearer " + ep.key}}; }

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Common path of the list, price and picture calls. The request is taken by value because it is
// altered here and then moved on; a transport failure is passed back untouched for the caller to
// word.
boost::asio::awaitable<kit::Result<net::HttpReply>> send(ModelEnv& env, net::HttpRequest request) {
  // No proxy: the system proxy may point at our own core, and the service is reached directly.
  request.proxy.reset();
  auto reply = co_await net::http_send(*env.runtime, std::move(request));
  co_return reply;
}

}  // namespace

ModelEndpoint ModelEndpoint::from(const AssistantConfig& a) {
  ModelEndpoint ep;
  ep.base = a.base_url;
  while (ep.base.ends_with('/')) ep.base.pop_back();
  ep.key = std::string(kit::trim_unicode(a.api_key));
  ep.managed = a.managed;
  return ep;
}

std::string user_agent_text(std::string_view app_version) {
  return fmt::format("Virelo/{} ({}; {})", app_version, kit::system_name(), kit::processor_name());
}

// A deny list matched as substrings of the lowercased id, so "X-Image-1" is dropped while an id
// with none of these words passes, known or not.
bool is_chat_model(std::string_view id) {
  std::string lower = kit::ascii_lower(id);
  for (const char* word : {"image", "audio", "realtime", "embedding", "whisper", "tts", "moderation", "transcribe"})
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

// Takes any part that has a string `text`, whatever the part's own type. It appends to `out` and
// does not clear it, which lets the title call gather several items into one string.
void message_output_text(const kit::Json& item, std::string& out) {
  if (!item.is_object() || !item.contains("type") || item["type"] != "message") return;
  if (!item.contains("content") || !item["content"].is_array()) return;
  for (const auto& part : item["content"]) {
    if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
  }
}

kit::Json title_body(std::string_view text) {
  kit::Json content = kit::Json::array();
  // The cut to kTitleChars happens before the tags are added, so the closing tag is present
  // however long the message is.
  content.push_back({{"type", "input_text"}, {"text", fmt::format("<message>\n{}\n</message>", kit::utf8_prefix(text, kTitleChars))}});
  kit::Json body;
  body["model"] = kTitleModel;
  body["instructions"] = kTitleInstructions;
  body["reasoning"] = {{"effort", "none"}};
  body["input"] = kit::Json::array({{{"role", "user"}, {"content", content}}});
  body["store"] = false;
  body["stream"] = false;
  return body;
}

// The parameters are values because the coroutine suspends during the request; references could
// outlive the caller's objects. An endpoint that isn't managed is refused even when it has a key.
boost::asio::awaitable<kit::Result<std::string>> assistant_title(ModelEnv env, ModelEndpoint ep, std::string text) {
  if (!ep.managed || ep.key.empty()) co_return kit::fail("不是 Virelo 提供的接入，不起标题");
  net::Headers headers = bearer(ep);
  headers.emplace_back("User-Agent", user_agent_text(env.app_version));
  std::string body = title_body(text).dump();
  std::string url = ep.base + "/responses";
  std::optional<std::string> no_proxy;  // direct: never through the application's own proxy
  auto limit = env.limits.title;
  auto reply = co_await net::http_post_json(*env.runtime, std::move(url), std::move(headers), std::move(body),
                                                std::move(no_proxy), limit);
  // std::move is only a cast here: the argument with message() is evaluated before context() runs,
  // so the error is still intact when it is read.
  if (!reply) co_return kit::fail(std::move(reply.error()).context(fmt::format("起标题失败：{}", reply.error().message())));
  if (!success(reply->status)) co_return kit::fail(fmt::format("起标题失败：HTTP {}", reply->status));
  auto json = kit::parse_json(reply->body);
  if (!json) co_return kit::fail(std::move(json.error()).context("回的不是 JSON"));
  std::string collected;
  // A missing or oddly shaped `output` isn't reported separately; it leaves `collected` empty and
  // ends in the empty-title failure below.
  if (json->is_object() && json->contains("output") && (*json)["output"].is_array())
    for (const auto& item : (*json)["output"]) message_output_text(item, collected);
  std::string title(kit::trim_unicode(collected));
  if (title.empty()) co_return kit::fail("没起出标题");
  co_return title;
}

// Transport errors, 5xx statuses and unparsable bodies are tried again; other statuses outside 2xx
// end the call at once. With the default limits there are 1 + 2 = 3 attempts with pauses of 1 s
// and 3 s, so three attempts that use their full 20 s take about 64 s.
boost::asio::awaitable<kit::Result<std::vector<std::string>>> assistant_list_models(ModelEnv env, ModelEndpoint ep) {
  if (ep.key.empty()) co_return kit::fail("还没有填写 API Key");
  kit::Error last("获取模型列表失败");
  std::optional<kit::Json> answer;
  const std::size_t attempts = 1 + env.limits.models_retry.size();
  for (std::size_t attempt = 0; attempt < attempts && !answer; ++attempt) {
    if (attempt > 0) {
      // Attempt 0 has no pause, so attempt 1 reads entry 0 and attempt 2 entry 1. The attempt
      // count is derived from this vector's size, which keeps the index in range.
      auto pause = env.limits.models_retry[attempt - 1];
      co_await env.clock->sleep_for(pause);
    }
    net::HttpRequest request;
    request.url = ep.base + "/models";
    request.headers = bearer(ep);
    request.timeout = env.limits.models;
    auto reply = co_await send(env, std::move(request));
    if (!reply) {
      std::string cause = reply.error().message();
      last = std::move(reply.error()).context(fmt::format("获取模型列表失败：{}", cause));
      continue;
    }
    if (reply->status >= 500 && reply->status <= 599) {
      last = kit::Error(fmt::format("获取模型列表失败：HTTP {}", reply->status));
      continue;
    }
    // Reached by statuses such as 401 or 404, where repeating the same request with the same key
    // would hardly change the answer.
    if (!success(reply->status)) co_return kit::fail(fmt::format("获取模型列表失败：HTTP {}", reply->status));
    auto json = kit::parse_json(reply->body);
    if (!json) {
      std::string cause = json.error().message();
      last = std::move(json.error()).context(fmt::format("模型列表没读完整：{}", cause));
      continue;
    }
    answer = std::move(*json);
  }
  // `last` was overwritten by each failed attempt, so the caller sees the latest cause and not the
  // first.
  if (!answer) co_return kit::fail(std::move(last));
  std::vector<std::string> ids;
  // Valid JSON without a `data` array yields an empty list, which counts as success.
  if (answer->is_object() && answer->contains("data") && (*answer)["data"].is_array()) {
    for (const auto& m : (*answer)["data"])
      if (m.is_object() && m.contains("id") && m["id"].is_string() && is_chat_model(m["id"].get<std::string>()))
        ids.push_back(m["id"].get<std::string>());
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  co_return ids;
}

// One attempt only. The JSON is handed over unchecked, so its shape is the caller's concern.
boost::asio::awaitable<kit::Result<kit::Json>> assistant_pricing(ModelEnv env, ModelEndpoint ep) {
  if (ep.key.empty()) co_return kit::fail("还没有填写 API Key");
  net::HttpRequest request;
  request.url = ep.base + "/pricing";
  request.headers = bearer(ep);
  request.timeout = env.limits.pricing;
  auto reply = co_await send(env, std::move(request));
  if (!reply) co_return kit::fail(std::move(reply.error()).context(fmt::format("获取价目表失败：{}", reply.error().message())));
  if (!success(reply->status)) co_return kit::fail(fmt::format("获取价目表失败：HTTP {}", reply->status));
  auto json = kit::parse_json(reply->body);
  if (!json) co_return kit::fail(std::move(json.error()).context("价目表不是 JSON"));
  co_return std::move(*json);
}

// Optional facts shrink to an empty string or a default phrase, so the sentence reads on without
// gaps. Triggers "a" and "b" give "（关键词：a、b）"; of eight triggers only the first six are used.
std::string avatar_prompt(const AvatarFacts& skill) {
  std::string summary = kit::trim_unicode(skill.summary).empty() ? skill.title : skill.summary;
  std::string keywords;
  for (std::size_t i = 0; i < skill.triggers.size() && i < 6; ++i) {
    if (i) keywords += "、";
    keywords += skill.triggers[i];
  }
  std::string keyword_part = keywords.empty() ? "" : fmt::format("（关键词：{}）", keywords);
  std::string name(kit::trim_unicode(skill.name));
  std::string name_part = name.empty() ? "" : fmt::format("名字叫{}。", name);
  std::string look(kit::trim_unicode(skill.look));
  std::string look_part = look.empty() ? "发型和服装要有这个专业的感觉" : fmt::format("外形按这个来：{}", look);
  return fmt::format(
      "「{}」这个场景负责人的头像，这位负责的是：{}{}。{}豆包那种头像风格：可爱日系插画，线条圆润柔和，大眼睛，淡彩配色，扁平带轻微渐变的上色，纯色浅底。只画一个人物，胸像，脸和上半身占画面主体，正面略侧，表情亲切自信。{}。只用一两件最能代表这个专业的小物件点明身份，拿在手里或戴在身上就行；不要桌子、不要场景、不要堆很多东西，整体简洁，缩小看也认得出。画面里不要出现任何文字、水印或 logo。",
      skill.title, summary, keyword_part, name_part, look_part);
}

boost::asio::awaitable<kit::Result<std::string>> generate_avatar(ModelEnv env, ModelEndpoint ep, AvatarFacts skill) {
  if (ep.key.empty()) co_return kit::fail("还没有填写 API Key");
  kit::Json body{{"model", "gpt-image-2"}, {"prompt", avatar_prompt(skill)}, {"n", 1}, {"size", "1024x1024"}, {"quality", "medium"}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = ep.base + "/images/generations";
  request.headers = bearer(ep);
  request.body = net::HttpBody{"application/json", body.dump()};
  request.timeout = env.limits.avatar;
  auto reply = co_await send(env, std::move(request));
  if (!reply) co_return kit::fail(std::move(reply.error()).context(fmt::format("生成头像失败：{}", reply.error().message())));
  if (!success(reply->status)) {
    // An error body may be binary or very long, so it is quoted only when it is valid UTF-8, and
    // then at most 200 characters of it.
    std::string text = kit::valid_utf8(reply->body) ? kit::utf8_prefix(reply->body, 200) : "";
    co_return kit::fail(fmt::format("生成头像失败：HTTP {} {}", reply->status, text));
  }
  auto json = kit::parse_json(reply->body);
  if (!json) co_return kit::fail(std::move(json.error()).context("生图响应不是 JSON"));
  // Points into `json`, which therefore has to stay alive and unchanged until the decoding below
  // is done. Only the first entry is read, since the request asks for one picture.
  const kit::Json* b64 = nullptr;
  if (json->is_object() && json->contains("data") && (*json)["data"].is_array() && !(*json)["data"].empty()) {
    const auto& first = (*json)["data"][0];
    if (first.is_object() && first.contains("b64_json") && first["b64_json"].is_string()) b64 = &first["b64_json"];
  }
  if (!b64) co_return kit::fail("生图响应里没有图片");
  auto bytes = kit::base64_decode(b64->get<std::string>());
  if (!bytes) co_return kit::fail(kit::Error("invalid base64").context("图片数据不是合法的 base64"));
  // The service's picture is outside input: its size is checked before it is decoded.
  auto stored = normalize_avatar(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!stored) co_return kit::fail(std::move(stored.error()));
  co_return std::move(*stored);
}

}  // namespace assistant
