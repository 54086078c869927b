#include "app/settings.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(Settings, DefaultsWhenEmptyObject) {
  auto s = settings_from_text("{}");
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(*s, Settings{});
  EXPECT_FALSE(s->autostart);
  EXPECT_TRUE(s->auto_connect);
  EXPECT_EQ(s->mode, ProxyMode::rule);
  EXPECT_EQ(s->mixed_port, 17890);
  EXPECT_FALSE(s->tun);
  EXPECT_EQ(s->assistant.model, "gpt-6.1-sol");
  EXPECT_TRUE(s->assistant.base_url.starts_with("https://"));
  EXPECT_TRUE(s->assistant.base_url.ends_with("/v1"));
  EXPECT_TRUE(s->computer.enabled && s->computer.full_tools && s->computer.pointer && s->computer.real_browser);
  EXPECT_TRUE(s->computer.allowed_apps.empty() && s->computer.blocked_apps.empty());
  EXPECT_FALSE(s->computer.confirm_destructive);
}

TEST(Settings, RoundTripThroughTheFileForm) {
  Settings s;
  s.autostart = true;
  s.auto_connect = false;
  s.mode = ProxyMode::global;
  s.mixed_port = 0;
  s.tun = true;
  s.assistant.base_url = "https://models.example/v1";
  s.assistant.api_key = "sk-secret";
  s.assistant.model = "m";
  s.assistant.cwd = "/home/u/项目";
  s.assistant.projects = {"/a", "/b"};
  s.assistant.managed = true;
  s.assistant.opt_out = true;
  s.computer.enabled = false;
  s.computer.allowed_apps = {{"com.apple.Safari", "Safari"}};
  s.computer.blocked_apps = {{"com.apple.Terminal", "终端"}};
  s.computer.confirm_destructive = true;

  std::string text = settings_file_text(s);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << "the key never goes to the file";
  EXPECT_NE(text.find("\"api_key\": \"\""), std::string::npos);
  EXPECT_NE(text.find("项目"), std::string::npos) << "non-ASCII written as UTF-8";
  EXPECT_NE(text.back(), '\n');
  auto back = settings_from_text(text);
  ASSERT_TRUE(back) << back.error().chain();
  Settings expected = s;
  expected.assistant.api_key = "";
  EXPECT_EQ(*back, expected);
}

TEST(Settings, FileFormLayout) {
  Settings s;
  s.computer.allowed_apps = {{"a.b", "AB"}};
  std::string expected =
      "{\n"
      "  \"autostart\": false,\n"
      "  \"auto_connect\": true,\n"
      "  \"mode\": \"rule\",\n"
      "  \"mixed_port\": 17890,\n"
      "  \"tun\": false,\n"
      "  \"assistant\": {\n"
      "    \"base_url\": \"" + std::string(assistant::kDefaultAssistantBaseUrl) + "\",\n"
      "    \"api_key\": \"\",\n"
      "    \"model\": \"gpt-6.1-sol\",\n"
      "    \"cwd\": \"\",\n"
      "    \"projects\": [],\n"
      "    \"managed\": false,\n"
      "    \"opt_out\": false\n"
      "  },\n"
      "  \"computer\": {\n"
      "    \"enabled\": true,\n"
      "    \"full_tools\": true,\n"
      "    \"pointer\": true,\n"
      "    \"real_browser\": true,\n"
      "    \"allowed_apps\": [\n"
      "      {\n"
      "        \"id\": \"a.b\",\n"
      "        \"name\": \"AB\"\n"
      "      }\n"
      "    ],\n"
      "    \"blocked_apps\": [],\n"
      "    \"confirm_destructive\": false\n"
      "  }\n"
      "}";
  EXPECT_EQ(settings_file_text(s), expected);
}

TEST(Settings, FrontEndFormIsCompactWithoutTheKey) {
  Settings s;
  s.assistant.api_key = "sk-secret";
  std::string text = settings_for_front_end(s).dump();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"autostart":false,"auto_connect":true,"mode":"rule","mixed_port":17890,"tun":false,"assistant":{)"));
}

struct Rejected {
  const char* text;
  const char* error;
};
void PrintTo(const Rejected& r, std::ostream* os) { *os << r.text; }

class SettingsRejected : public ::testing::TestWithParam<Rejected> {};

TEST_P(SettingsRejected, WholeDocumentRefused) {
  auto s = settings_from_text(GetParam().text);
  ASSERT_FALSE(s) << GetParam().text;
  EXPECT_NE(s.error().chain().find(GetParam().error), std::string::npos) << s.error().chain();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRejected,
    ::testing::Values(
        Rejected{R"({"mode": "Rule"})", "unknown variant `Rule`, expected `rule` or `global`"},
        Rejected{R"({"mixed_port": 70000})", "invalid value: integer `70000`, expected u16"},
        Rejected{R"({"mixed_port": -1})", "invalid value: integer `-1`, expected u16"},
        Rejected{R"({"mixed_port": 17890.0})", "invalid type: floating point `17890.0`, expected u16"},
        Rejected{R"({"mixed_port": "17890"})", "invalid type: string \"17890\", expected u16"},
        Rejected{R"({"tun": null})", "invalid type: null, expected a boolean"},
        Rejected{R"({"tun": true, "tun": false})", "duplicate field `tun`"},
        Rejected{R"({"assistant": {"model": "a", "model": "b"}})", "duplicate field `model`"},
        Rejected{R"({"assistant": "x"})", "invalid type: string \"x\", expected struct AssistantConfig"},
        Rejected{R"({"computer": {"enabled": true, "full_tools": true, "pointer": true, "real_browser": true,
                    "allowed_apps": [], "blocked_apps": []}})",
                 "missing field `confirm_destructive`"},
        Rejected{R"({"computer": {"full_tools": true, "real_browser": true, "allowed_apps": [], "blocked_apps": [],
                    "confirm_destructive": false}})",
                 "missing field `enabled`"},
        Rejected{R"({"computer": {"enabled": true, "full_tools": true, "pointer": true, "real_browser": true,
                    "allowed_apps": [{"id": "a"}], "blocked_apps": [], "confirm_destructive": false}})",
                 "missing field `name`"},
        Rejected{R"({"computer": 1})", "invalid type: integer `1`, expected struct ComputerConfig"},
        Rejected{R"(null)", "invalid type: null, expected struct Settings"},
        Rejected{R"({} {})", "parse error"},
        Rejected{R"({} x)", "parse error"},
        Rejected{"", "parse error"}));

TEST(Settings, AcceptedEdgeCases) {
  auto only_tun = settings_from_text(R"({"tun": true})");
  ASSERT_TRUE(only_tun);
  Settings expected;
  expected.tun = true;
  EXPECT_EQ(*only_tun, expected);

  auto port0 = settings_from_text(R"({"mixed_port": 0})");
  ASSERT_TRUE(port0);
  EXPECT_EQ(port0->mixed_port, 0);

  auto empty_assistant = settings_from_text(R"({"assistant": {}})");
  ASSERT_TRUE(empty_assistant);
  EXPECT_EQ(empty_assistant->assistant, assistant::AssistantConfig{});

  auto unknown = settings_from_text(R"({"theme": "dark", "assistant": {"extra": 1}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, Settings{});
  EXPECT_EQ(settings_file_text(*unknown).find("theme"), std::string::npos);
}

TEST(Settings, KeepStoredKeyIfEmpty) {
  assistant::AssistantConfig stored;
  stored.api_key = "old";
  assistant::AssistantConfig incoming;
  assistant::keep_stored_key_if_empty(incoming, stored);
  EXPECT_EQ(incoming.api_key, "old");
  incoming.api_key = "new";
  assistant::keep_stored_key_if_empty(incoming, stored);
  EXPECT_EQ(incoming.api_key, "new");
}

}  // namespace
}  // namespace app
