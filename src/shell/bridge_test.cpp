/*
 * Checks the bridge's rules through plain function calls, with no window or web view. Page
 * addresses and permissions go through is_app_page and decide_call, message shapes through
 * parse_call_message, and answers through a Resolver whose sink records or counts them. The
 * single-threaded resolver tests look at the recorded answers right after the call, so they also
 * require the sink to run before resolve, reject or the last copy's destructor returns. The page
 * key tests belong with the message tests: a message without a key parses, and it is the key
 * comparison that turns it down.
 */
#include "shell/bridge.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Bridge, AppPages) {
  EXPECT_TRUE(is_app_page("virelo-app://localhost/"));
  EXPECT_TRUE(is_app_page("virelo-app://localhost/index.html?x=1#y"));
  EXPECT_TRUE(is_app_page("virelo-app://localhost"));
  // The host has to match as a whole: "localhost.evil" begins with localhost but is another host.
  EXPECT_FALSE(is_app_page("virelo-app://localhost.evil/"));
  EXPECT_FALSE(is_app_page("virelo-app://localhost:8080/"));
  // In a URL the part before "@" is user information, so the host here is 127.0.0.1.
  EXPECT_FALSE(is_app_page("virelo-app://localhost@127.0.0.1/"));
  EXPECT_FALSE(is_app_page("virelo-app://other/"));
  EXPECT_FALSE(is_app_page("http://127.0.0.1:4000/"));
  // The app's origin appears only in the path here; the scheme and host at the front decide.
  EXPECT_FALSE(is_app_page("http://localhost/virelo-app://localhost/"));
  EXPECT_FALSE(is_app_page(""));
  // With or without a leading slash, the page name gives an address with exactly one slash after
  // the host.
  EXPECT_EQ(page_url("index.html"), "virelo-app://localhost/index.html");
  EXPECT_EQ(page_url("/index.html"), "virelo-app://localhost/index.html");
  EXPECT_EQ(page_url("http://127.0.0.1:9/x"), "http://127.0.0.1:9/x");
}

// The decision uses the application's real permission table.
TEST(Bridge, Decisions) {
  const std::string app = "virelo-app://localhost/index.html";
  const std::string remote = "http://127.0.0.1:4000/";
  // Refused rows state a kind too, since the kind follows from the "plugin:" prefix alone. The
  // label rows probe the edges of the rule: "session-" has no id after the dash, and "mainx"
  // merely begins with "main", so both are refused.
  struct Case {
    const char* cmd;
    std::string uri;
    const char* label;
    bool allowed;
    CallKind kind;
  } cases[] = {
      {"get_status", app, "main", true, CallKind::app},
      {"get_status", app, "session-abc", true, CallKind::app},
      {"anything_unknown", app, "main", true, CallKind::app},  // the dispatcher rejects it by name
      {"get_status", remote, "main", false, CallKind::app},
      {"get_status", "", "main", false, CallKind::app},
      {"get_status", app, "automation-1", false, CallKind::app},
      {"get_status", app, "session-", false, CallKind::app},
      {"get_status", app, "mainx", false, CallKind::app},
      {"plugin:event|listen", app, "main", true, CallKind::builtin},
      {"plugin:event|emit_to", app, "session-x_1", true, CallKind::builtin},
      {"plugin:window|start_dragging", app, "session-abc", true, CallKind::builtin},
      {"plugin:window|set_badge_count", app, "main", true, CallKind::builtin},
      {"plugin:path|resolve_directory", app, "main", true, CallKind::builtin},
      {"plugin:window|set_size", app, "main", false, CallKind::builtin},
      {"plugin:window|create", app, "main", false, CallKind::builtin},
      {"plugin:notification|notify", app, "main", false, CallKind::builtin},
      {"plugin:autostart|enable", app, "main", false, CallKind::builtin},
      {"plugin:updater|check", app, "main", false, CallKind::builtin},
      {"plugin:event|listen", remote, "main", false, CallKind::builtin},
      {"plugin:event|listen", app, "other", false, CallKind::builtin},
  };
  for (const auto& c : cases) {
    CallDecision d = decide_call(c.cmd, c.uri, c.label);
    EXPECT_EQ(d.allowed, c.allowed) << c.cmd << " " << c.uri << " " << c.label << ": " << d.error;
    EXPECT_EQ(d.kind, c.kind) << c.cmd;
    // The error text and the verdict must agree: empty when the call may run, filled when it may
    // not.
    EXPECT_EQ(d.error.empty(), c.allowed) << c.cmd;
  }
  // The two refusals are worded differently: a built-in that is not granted is named by its key
  // alone, while a wrong page is named as the reason.
  EXPECT_EQ(decide_call("plugin:window|set_size", app, "main").error, "plugin:window|set_size not allowed");
  EXPECT_EQ(decide_call("get_status", remote, "main").error, "command get_status is not allowed from this page");
}

TEST(Bridge, TextAnswersKeepTheirBytes) {
  // Declared before the resolvers because their sinks hold it by reference, and a resolver that
  // dies unanswered would still write to it.
  std::vector<Answer> answers;
  Resolver r("get_status", [&](Answer a) { answers.push_back(std::move(a)); });
  // The members are deliberately out of alphabetical order. A trip through a key-sorting JSON
  // object would give error, mode, phase, and the comparison below would fail.
  r.resolve_text(JsonText{R"({"phase":"idle","error":null,"mode":"rule"})"});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->text, R"({"phase":"idle","error":null,"mode":"rule"})");
  // A value answer becomes compact text.
  Resolver v("v", [&](Answer a) { answers.push_back(std::move(a)); });
  v.resolve(kit::Json{{"width", 2}});
  EXPECT_EQ(answers.at(1)->text, R"({"width":2})");
}

// The inner scope ends both copies before the count is taken, so the test also shows that
// destroying an answered resolver adds no second answer.
TEST(Bridge, ResolverAnswersOnce) {
  std::vector<Answer> answers;
  {
    Resolver r("cmd", [&](Answer a) { answers.push_back(std::move(a)); });
    Resolver copy = r;
    EXPECT_FALSE(r.answered());
    // The copy answers first with 42, so the later reject through r and the second resolve are
    // both dropped. Asking r, not the copy, shows that the state is shared.
    copy.resolve(42);
    r.reject("late");
    copy.resolve(1);
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(answers[0]->text, "42");
}

TEST(Bridge, DroppedResolverRejects) {
  std::vector<Answer> answers;
  { Resolver r("open_url", [&](Answer a) { answers.push_back(std::move(a)); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(), "command open_url ended without an answer");
}

// In each round threads 1 and 3 resolve while 0 and 2 reject, each through its own copy of r.
// Fifty rounds must give exactly 50 sink calls: a double answer would raise the count and a lost
// one would lower it.
TEST(Bridge, ResolverRacesSettleOnce) {
  std::atomic<int> count{0};
  for (int round = 0; round < 50; ++round) {
    Resolver r("race", [&](Answer) { count++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([r, t] { t % 2 ? r.resolve(t) : r.reject("x"); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(count.load(), 50);
}

TEST(Bridge, Messages) {
  auto ok = parse_call_message(kit::Json{{"cmd", "open_url"}, {"args", {{"url", "https://x"}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "open_url");
  EXPECT_EQ(std::get<kit::Json>(ok->payload)["url"], "https://x");

  // The page's plumbing sends the arguments as their JSON text.
  auto text = parse_call_message(kit::Json{{"cmd", "open_url"}, {"json", R"({"url":"https://x","n":[1,2]})"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<kit::Json>(text->payload), (kit::Json{{"url", "https://x"}, {"n", {1, 2}}}));

  // Missing arguments become an object, not null, so a handler can look up members without a
  // special case.
  auto no_args = parse_call_message(kit::Json{{"cmd", "get_status"}});
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(std::get<kit::Json>(no_args->payload).is_object());

  // Four base64 characters without padding carry three bytes, here 0, 1 and 2.
  auto bytes = parse_call_message(kit::Json{{"cmd", "upload"}, {"bytes", "AAEC"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 1, 2}));

  // In order: not an object, a cmd that is no string, an empty cmd, no cmd, bytes that are not
  // base64, json text that does not parse, and json given as an object where text is required.
  for (const kit::Json& bad : {kit::Json("x"), kit::Json{{"cmd", 1}}, kit::Json{{"cmd", ""}}, kit::Json::object(),
                               kit::Json{{"cmd", "a"}, {"bytes", "!!"}}, kit::Json{{"cmd", "a"}, {"json", "{oops"}},
                               kit::Json{{"cmd", "a"}, {"json", kit::Json::object()}}})
    EXPECT_FALSE(parse_call_message(bad)) << bad.dump();
}

TEST(Bridge, PlumbingCarriesTheLabelAndKeyAsJson) {
  // Both values contain a quote, which would end the script's string literal early if it were
  // pasted in unescaped.
  std::string script = plumbing_script("session-a\"b", "k\"1");
  EXPECT_NE(script.find("label: \"session-a\\\"b\""), std::string::npos);
  EXPECT_NE(script.find("var key = \"k\\\"1\";"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
}

TEST(Bridge, MessagesCarryThePageKey) {
  auto keyed = parse_call_message(kit::Json{{"cmd", "get_status"}, {"key", "abc"}});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->key, "abc");
  // A missing key is no parse error; it comes out empty, and page_key_matches then refuses it. A
  // key of the wrong type, as below, fails the parse instead.
  auto bare = parse_call_message(kit::Json{{"cmd", "get_status"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, "");
  EXPECT_FALSE(parse_call_message(kit::Json{{"cmd", "get_status"}, {"key", 7}}));
}

TEST(Bridge, PageKeys) {
  // 32 bytes at two hex digits each make 64 characters.
  std::string key = new_page_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, new_page_key());
  struct Case {
    std::string expected, given;
    bool match;
  };
  // The near misses are one character short, one too long, and the right length with other
  // content. The last row matters for a window whose own key is empty: a message without a key
  // must not match it.
  for (const Case& c : std::vector<Case>{{key, key, true},
                                         {key, "", false},
                                         {key, key.substr(0, 63), false},
                                         {key, key + "0", false},
                                         {key, std::string(64, 'f'), false},
                                         {"", "", false}})
    EXPECT_EQ(page_key_matches(c.expected, c.given), c.match) << c.expected << " / " << c.given;
}

}  // namespace
}  // namespace shell
