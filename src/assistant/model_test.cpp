// The model-service client against the test model service on loopback.
#include <gtest/gtest.h>

#include "assistant/model.h"
#include "assistant/test_support.h"
#include "kit/system_info.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

using testing::ModelService;

// Every test gets its own loopback service, runtime and an endpoint pointing at that service;
// tests that need a refusal copy the endpoint and change one field.
class ModelClient : public ::testing::Test {
 protected:
  ModelClient() : rt(2, 2) {
    // env holds the address of rt, which is declared before it and so outlives it.
    env.runtime = &rt;
    env.clock = &kit::real_clock();
    env.app_version = "1.1.1";
    // service is the first member, so it is already built when its address is read here.
    ep.base = service.base();
    ep.key = "sk-model";
    ep.managed = true;
  }
  // Shutdown runs in the destructor body, before any member is destroyed, so env, ep and service
  // still exist while the runtime stops.
  ~ModelClient() override { rt.shutdown(); }

  // Drives a client coroutine to its end on rt and returns its result, so tests read as plain
  // calls. The task is moved in, so each call needs a fresh one.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return kit::testing::run_to_completion(rt, std::move(task));
  }
  std::vector<kit::Json> requests() { return service.log(); }

  ModelService service;
  kit::Runtime rt;
  ModelEnv env;
  ModelEndpoint ep;
};

// Both refusals carry the same message, and the log check at the end shows that neither reached
// the service.
TEST_F(ModelClient, TitlePreconditionsSendNothing) {
  ModelEndpoint own = ep;
  own.managed = false;
  EXPECT_EQ(run(assistant_title(env, own, "hi")).error().message(), "不是 Virelo 提供的接入，不起标题");
  ModelEndpoint blank = ep;
  blank.key = "";
  EXPECT_EQ(run(assistant_title(env, blank, "hi")).error().message(), "不是 Virelo 提供的接入，不起标题");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ModelClient, TitleRequestAndAnswer) {
  std::string text;
  // Gives 1500 characters but 3000 bytes, 750 of one byte and 750 of three, so a limit in bytes
  // and one in characters would cut at different places.
  for (int i = 0; i < 1500; ++i) text += (i % 2 ? "字" : "a");
  // The title arrives in two parts, the second of type "x". The expected 写个爬虫 needs both parts
  // joined and the outer spaces trimmed.
  service.scripts({{"/v1/responses", {{{"json", {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "  写个"}}, {{"type", "x"}, {"text", "爬虫  "}}}}}}}}}}}}});
  auto title = run(assistant_title(env, ep, text));
  ASSERT_TRUE(title) << title.error().chain();
  EXPECT_EQ(*title, "写个爬虫");
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v1/responses");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer sk-model");
  // Built from the same kit calls at run time, so the check does not depend on the machine.
  EXPECT_EQ(log[0]["headers"]["user-agent"],
            "Virelo/1.1.1 (" + kit::system_name() + "; " + kit::processor_name() + ")");
  auto body = kit::Json::parse(log[0]["body"].get<std::string>());
  // title_body gets the whole text, so the cut happens inside it. This comparison would still pass
  // if title_body itself changed, which is why single fields are checked below.
  EXPECT_EQ(body, title_body(text));
  std::string framed = body["input"][0]["content"][0]["text"];
  std::string first;
  // The first 1000 of the 1500 characters are 2000 bytes; a cut at 1000 bytes would keep only 500
  // characters.
  for (int i = 0; i < 1000; ++i) first += (i % 2 ? "字" : "a");
  EXPECT_EQ(framed, "<message>\n" + first + "\n</message>");
  EXPECT_EQ(body["model"], "gpt-6-luna");
  EXPECT_EQ(body["reasoning"]["effort"], "none");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["store"], false);
}

TEST_F(ModelClient, TitleFailures) {
  struct Case {
    kit::Json script;
    std::string error;
  } cases[] = {
      {{{"json", {{"output", {{{"type", "message"}, {"content", {{{"text", " \n "}}}}}}}}}}, "没起出标题"},
      {{{"status", 500}, {"text", "boom"}}, "起标题失败：HTTP 500"},
      {{{"text", "not json"}}, "回的不是 JSON"},
      {{{"json", {{"output", "nothing"}}}}, "没起出标题"},
  };
  // Whitespace alone counts as no title, as does an output that is not a list. The HTTP error
  // gives the status but leaves out the body "boom".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    service.scripts({{"/v1/responses", {c.script}}});
    EXPECT_EQ(run(assistant_title(env, ep, "hi")).error().message(), c.error);
  }
  service.scripts({{"/v1/responses", {{{"cut", true}}}}});
  // Only the prefix is compared, as the rest of the message comes from the transport.
  EXPECT_TRUE(run(assistant_title(env, ep, "hi")).error().message().starts_with("起标题失败："));
}

TEST_F(ModelClient, ModelsRetryAfterAServerErrorASecondLater) {
  // Only one answer is scripted, so the second attempt gets the service's default list, the three
  // ids expected at the end.
  service.scripts({{"/v1/models", {{{"status", 503}}}}});
  auto ids = run(assistant_list_models(env, ep));
  ASSERT_TRUE(ids) << ids.error().chain();
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The bound is 50 ms under a full second to allow for timing differences.
  EXPECT_GE(log[1]["time_ms"].get<std::int64_t>() - log[0]["time_ms"].get<std::int64_t>(), 950);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer sk-model");
  EXPECT_FALSE(log[0]["headers"].contains("user-agent"));
  EXPECT_EQ(*ids, (std::vector<std::string>{"gpt-6-luna", "gpt-6-mini", "gpt-6.1-sol"}));
}

TEST_F(ModelClient, ModelsUnauthorisedIsFinal) {
  // A second attempt would find the script used up and get the default list, so both the error and
  // the single logged request show that 401 is not retried.
  service.scripts({{"/v1/models", {{{"status", 401}, {"json", {{"error", "no"}}}}}}});
  EXPECT_EQ(run(assistant_list_models(env, ep)).error().message(), "获取模型列表失败：HTTP 401");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ModelClient, ModelsThreeFailuresTakeAboutFourSeconds) {
  // "times" repeats the cut for all three attempts; with fewer, a later attempt would succeed.
  service.scripts({{"/v1/models", {{{"cut", true}, {"times", 3}}}}});
  auto r = run(assistant_list_models(env, ep));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("获取模型列表失败：")) << r.error().chain();
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  // The span from first to third request covers both waits between attempts, and the bound leaves
  // 100 ms below four seconds.
  auto span = log[2]["time_ms"].get<std::int64_t>() - log[0]["time_ms"].get<std::int64_t>();
  EXPECT_GE(span, 3900);
  // A body that is not JSON is retried too, with its own text.
  service.scripts({{"/v1/models", {{{"text", "{"}, {"times", 3}}}}});
  EXPECT_TRUE(run(assistant_list_models(env, ep)).error().message().starts_with("模型列表没读完整："));
}

TEST_F(ModelClient, ModelFilterTable) {
  kit::Json data = kit::Json::array();
  // The expected result is sorted and holds gpt-a once. The image, whisper and embedding ids are
  // filtered out, and the numeric id and the bare string are skipped without failing the call.
  for (const char* id : {"gpt-b", "gpt-a", "gpt-a", "gpt-image-1", "Whisper-1", "text-Embedding-3"}) data.push_back({{"id", id}});
  data.push_back({{"id", 5}});
  data.push_back("loose");
  // One answer per call: the same entries sit first under "data", then under "models". The second
  // call must succeed with an empty list, since "models" is not read.
  service.scripts({{"/v1/models", {{{"json", {{"data", data}}}}, {{"json", {{"models", data}}}}}}});
  EXPECT_EQ(run(assistant_list_models(env, ep)).value(), (std::vector<std::string>{"gpt-a", "gpt-b"}));
  EXPECT_EQ(run(assistant_list_models(env, ep)).value(), std::vector<std::string>{});
  struct Case {
    const char* id;
    bool chat;
  } cases[] = {{"gpt-4o-REALTIME", false}, {"tts-1", false}, {"omni-moderation", false}, {"gpt-4o-transcribe", false},
               {"gpt-audio", false}, {"o3", true}, {"gpt-6.1-sol", true}};
  // Matching ignores case, as REALTIME here and Whisper-1 above show.
  for (const auto& c : cases) EXPECT_EQ(is_chat_model(c.id), c.chat) << c.id;
}

TEST_F(ModelClient, PricingPassesTheAnswerOn) {
  auto prices = run(assistant_pricing(env, ep));
  ASSERT_TRUE(prices) << prices.error().chain();
  EXPECT_EQ((*prices)["models"]["gpt-6-luna"]["output"], 8);
  // The order shows that pricing does not retry a 502: a second attempt inside the first call
  // would take the HTML answer and report bad JSON instead.
  service.scripts({{"/v1/pricing", {{{"status", 502}}, {{"text", "<html>"}}}}});
  EXPECT_EQ(run(assistant_pricing(env, ep)).error().message(), "获取价目表失败：HTTP 502");
  EXPECT_EQ(run(assistant_pricing(env, ep)).error().message(), "价目表不是 JSON");
  ModelEndpoint nokey = ep;
  nokey.key = "";
  EXPECT_EQ(run(assistant_pricing(env, nokey)).error().message(), "还没有填写 API Key");
  EXPECT_EQ(run(assistant_list_models(env, nokey)).error().message(), "还没有填写 API Key");
}

TEST_F(ModelClient, PlainHttpGoesToLoopbackOnly) {
  ModelEndpoint remote = ep;
  remote.base = "http://model.example.com/v1";
  auto r = run(assistant_pricing(env, remote));
  ASSERT_FALSE(r);
  // Searches the whole chain, because the refusal may lie beneath an outer message.
  EXPECT_NE(r.error().chain().find("只允许 https 地址"), std::string::npos) << r.error().chain();
}

TEST(AvatarPrompt, Table) {
  // Of eight keywords the prompt keeps six, so it stops at 保险 and 美食, the seventh, must be absent.
  // The two fields of spaces count as not given: no name sentence appears, and the looks fall back
  // to the general one.
  AvatarFacts base{"旅行规划", "", {"机票", "酒店", "签证", "行程", "预算", "保险", "美食", "天气"}, "  ", " "};
  const std::string p = avatar_prompt(base);
  EXPECT_TRUE(p.starts_with("「旅行规划」这个场景负责人的头像，这位负责的是：旅行规划（关键词：机票、酒店、签证、行程、预算、保险）。豆包那种头像风格"));
  EXPECT_EQ(p.find("美食"), std::string::npos);
  EXPECT_NE(p.find("表情亲切自信。发型和服装要有这个专业的感觉。只用一两件"), std::string::npos);
  // Here the description replaces the title as the duty, and without keywords the brackets vanish
  // too. Name and looks are trimmed, and the looks replace the general sentence on hair and
  // clothes.
  AvatarFacts named{"做账", "月底对账和报税", {}, " 小林 ", " 短发，戴眼镜 "};
  const std::string q = avatar_prompt(named);
  EXPECT_TRUE(q.starts_with("「做账」这个场景负责人的头像，这位负责的是：月底对账和报税。名字叫小林。豆包那种头像风格"));
  EXPECT_NE(q.find("表情亲切自信。外形按这个来：短发，戴眼镜。只用一两件"), std::string::npos);
  EXPECT_TRUE(q.ends_with("画面里不要出现任何文字、水印或 logo。"));
}

TEST_F(ModelClient, AvatarDrawsThroughTheImageApi) {
  auto png = run(generate_avatar(env, ep, AvatarFacts{"t", "s", {}, "", ""}));
  ASSERT_TRUE(png) << png.error().chain();
  // These eight bytes are the PNG signature, so the result is the decoded image and not its base64
  // text.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  auto body = kit::Json::parse(requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["model"], "gpt-image-2");
  EXPECT_EQ(body["size"], "1024x1024");
  EXPECT_EQ(body["quality"], "medium");
  EXPECT_EQ(body["n"], 1);
  EXPECT_EQ(body["prompt"], avatar_prompt(AvatarFacts{"t", "s", {}, "", ""}));
  // Unlike a title failure, an HTTP error here quotes the body, cut to 200 characters: 300 go in
  // and 200 come out. An empty image list and undecodable data have separate messages.
  struct Case {
    kit::Json script;
    std::string error;
  } cases[] = {
      {{{"status", 400}, {"text", std::string(300, 'e')}}, "生成头像失败：HTTP 400 " + std::string(200, 'e')},
      {{{"text", "nope"}}, "生图响应不是 JSON"},
      {{{"json", {{"data", kit::Json::array()}}}}, "生图响应里没有图片"},
      {{{"json", {{"data", {{{"b64_json", "@@@"}}}}}}}, "图片数据不是合法的 base64"},
  };
  for (const auto& c : cases) {
    service.scripts({{"/v1/images/generations", {c.script}}});
    EXPECT_EQ(run(generate_avatar(env, ep, AvatarFacts{"t", "s", {}, "", ""})).error().message(), c.error);
  }
}

}  // namespace
}  // namespace assistant

namespace assistant {
namespace {

// The three commands read the endpoint from the settings at their start.
TEST(ModelCommands, ThroughTheDispatcher) {
  ModelService service;
  testing::AssistantApp app;
  app.set_assistant([&](AssistantConfig& a) {
    // The stored address ends in a slash and the key has spaces around it; the calls must still
    // work, and the header check below expects the bare key.
    a.base_url = service.base() + "/";
    a.api_key = " sk-cmd ";
  });
  EXPECT_EQ(app.call("assistant_title", {{"text", "你好"}}).error(), "不是 Virelo 提供的接入，不起标题");
  EXPECT_EQ(app.call("assistant_list_models"), app::reply(kit::Json{"gpt-6-luna", "gpt-6-mini", "gpt-6.1-sol"}));
  auto prices = app.call("assistant_pricing");
  ASSERT_TRUE(prices) << prices.error();
  EXPECT_EQ(kit::Json::parse(prices->text)["markup"], 1.2);
  // The same app now accepts the title command, so a changed setting applies from the next call.
  app.set_assistant([](AssistantConfig& a) { a.managed = true; });
  EXPECT_EQ(app.call("assistant_title", {{"text", "帮我订机票"}}), app::reply(kit::Json("帮我订机票")));
  // The log spans the whole test, so this covers the list, pricing and title requests alike.
  for (const auto& r : service.log()) EXPECT_EQ(r["headers"]["authorization"], "Bearer sk-cmd");
  EXPECT_NE(app.call("assistant_title").error().find("text"), std::string::npos);
}

}  // namespace
}  // namespace assistant

namespace assistant {
namespace {

// A failed send is recorded as a test failure and yields an empty reply, so the caller's checks
// can go on without touching a missing value.
net::HttpReply post(const std::string& url, const kit::Json& body) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = net::HttpBody{"application/json", body.dump()};
  auto reply = net::http_send_blocking(r);
  EXPECT_TRUE(reply) << reply.error().chain();
  return reply ? *reply : net::HttpReply{};
}

// The test service's own switches, as later tests script whole turns with them.
TEST(TestModelService, ScriptsPlayInOrder) {
  ModelService service;
  // Three answers for three requests: raw chunks, a whole turn, and a turn cut off early.
  service.scripts({{"/v1/responses",
                    {{{"head_delay_ms", 300}, {"chunks", {"a", {{"data", "b"}, {"delay_ms", 50}}}}},
                     {{"turn", {{"text", "done"}, {"usage", {{"input_tokens", 1200}}}}}},
                     {{"turn", {{"text", "never whole"}}}, {"cut_after", 2}}}}});
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(post(service.base() + "/responses", {{"stream", true}}).body, "ab");
  // Only the 300 ms before the head is required; the 50 ms before the second chunk comes on top.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  auto turn = post(service.base() + "/responses", {{"stream", true}}).body;
  EXPECT_NE(turn.find("event: response.output_text.delta"), std::string::npos);
  EXPECT_NE(turn.find("\"input_tokens\":1200"), std::string::npos);
  EXPECT_TRUE(turn.ends_with("\n\n"));
  // Sent without post(), which would record the expected broken connection as a failure.
  net::HttpRequest cut;
  cut.method = "POST";
  cut.url = service.base() + "/responses";
  cut.body = net::HttpBody{"application/json", "{\"stream\":true}"};
  auto partial = net::http_send_blocking(cut);
  // Either outcome is accepted, an error or a partial body, as long as the closing event never
  // arrives.
  EXPECT_TRUE(!partial || partial->body.find("response.completed") == std::string::npos);
  // With no script left, a tool result gets the default answer that quotes it, and the shell
  // tool follows what the request offers.
  auto quoted = post(service.base() + "/responses",
                     {{"stream", true}, {"input", {{{"type", "function_call_output"}, {"call_id", "c"}, {"output", " hi \n"}}}}});
  EXPECT_NE(quoted.body.find("命令输出：hi"), std::string::npos);
  auto shell = post(service.base() + "/responses",
                    {{"stream", true}, {"tools", {{{"type", "function"}, {"name", "shell"}}}},
                     {"input", {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "[[exec:ls -l]]"}}}}}}}});
  // The quotes are escaped because the arguments travel as JSON text inside a JSON string.
  EXPECT_NE(shell.body.find(R"(\"command\":[\"bash\",\"-lc\",\"ls -l\"])"), std::string::npos) << shell.body;
  auto log = service.log();
  // Five requests were sent, and the one that was cut off counts too.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["script"], kit::Json({"chunks", "head_delay_ms"}));  // in the order sent
  EXPECT_EQ(log[3]["script"], nullptr);
}

}  // namespace
}  // namespace assistant
