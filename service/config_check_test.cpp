#include "service/config_check.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using kit::Json;

TEST(ConfigPaths, RefusesPathsOutsideTheServiceDirectory) {
  struct Case {
    const char* config;
    const char* error;  // "" = accepted
  };
  const Case cases[] = {
      {R"({"route":{"rule_set":[{"type":"local","tag":"x","path":"rulesets/x.srs"}]}})", ""},
      {R"({"route":{"rule_set":[{"type":"local","tag":"x","path":"/etc/x.srs"}]}})",
       "配置中不允许绝对路径：path = /etc/x.srs"},
      {R"({"experimental":{"cache_file":{"cache_path":"C:x"}}})", "配置中不允许绝对路径：cache_path = C:x"},
      {R"({"a":{"download_path":"a/../b"}})", "配置中不允许绝对路径：download_path = a/../b"},
      {R"({"a":{"path":"\\share"}})", "配置中不允许绝对路径：path = \\share"},
      {R"({"a":{"path":""}})", ""},
      {R"({"a":{"path":5,"output":null,"x_path":true}})", ""},  // neither strings nor arrays: pass
      // An array of paths is judged string by string, nested arrays included.
      {R"({"a":{"x_path":["/etc/passwd"]}})", "配置中不允许绝对路径：x_path = /etc/passwd"},
      {R"({"a":{"path":["rulesets/a.srs","rulesets/b.srs",""]}})", ""},
      {R"({"a":{"path":["rulesets/a.srs","../b.srs"]}})", "配置中不允许绝对路径：path = ../b.srs"},
      {R"({"a":{"output":[["ok.log"],["C:\\x"]]}})", "配置中不允许绝对路径：output = C:\\x"},
      {R"({"a":{"path":[5,null,{"name":"/not-a-path-key"}]}})", ""},
      {R"({"a":{"path":[{"output":"/var/log/x"}]}})", "配置中不允许绝对路径：output = /var/log/x"},
      {R"({"a":{"path":{"output":"/var/log/x"}}})", "配置中不允许绝对路径：output = /var/log/x"},  // searched below
      {R"({"log":{"output":"/var/log/core.log"}})", "配置中不允许绝对路径：output = /var/log/core.log"},
      {R"({"experimental":{"clash_api":{"external_ui":"/"}}})", "配置中不允许绝对路径：external_ui = /"},
      {R"({"experimental":{"clash_api":{"external_ui":"ui"}}})", ""},
      {R"({"certificate":{"acme":{"data_directory":"/root"}}})", "配置中不允许绝对路径：data_directory = /root"},
      {R"({"x":{"working_directory":"../up"}})", "配置中不允许绝对路径：working_directory = ../up"},
      // An HTTP path of a transport and a program to match are not files of the service.
      {R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","path":"/ws"}}]})", ""},
      {R"({"route":{"rules":[{"process_path":"/Applications/X.app/Contents/MacOS/X","outbound":"direct"}]}})", ""},
      {R"({"route":{"rules":[{"process_path":["/usr/bin/curl"]}]}})", ""},
      // Only directly inside "transport": a "path" deeper below is checked again.
      {R"({"transport":{"tls":{"path":"/etc/k"}}})", "配置中不允许绝对路径：path = /etc/k"},
      {R"({"outbounds":[{"path":"/ws"}]})", "配置中不允许绝对路径：path = /ws"},
      // Members are visited in byte order of their keys: "a_path" before "b".
      {R"({"b":{"path":"/2"},"a_path":"/1"})", "配置中不允许绝对路径：a_path = /1"},
      {R"([{"path":"/x"}])", "配置中不允许绝对路径：path = /x"},
      {R"("just a string")", ""},
  };
  for (const auto& c : cases) {
    auto st = service::check_config_paths(Json::parse(c.config));
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.config << ": " << st.error().chain();
    } else {
      ASSERT_FALSE(st) << c.config;
      EXPECT_EQ(st.error().chain(), c.error) << c.config;
    }
  }
}

TEST(ConfigPaths, ApiListensOnLoopbackOnly) {
  struct Case {
    const char* config;
    bool ok;
  };
  const Case cases[] = {
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})", true},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.53:9090"}}})", true},
      {R"({"experimental":{"clash_api":{"external_controller":"localhost:9090"}}})", true},
      {R"({"experimental":{"clash_api":{"external_controller":"[::1]:9090"}}})", true},
      {R"({"experimental":{"clash_api":{"external_controller":""}}})", true},  // API off
      {R"({"experimental":{"clash_api":{}}})", true},
      {R"({"inbounds":[]})", true},
      {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":":9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":"[::]:9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":"192.168.1.2:9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":"example.com:9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":"::1:9090"}}})", false},
      {R"({"experimental":{"clash_api":{"external_controller":9090}}})", false},
      {R"({"experimental":{"v2ray_api":{"listen":"0.0.0.0:8080"}}})", false},
      {R"({"experimental":{"v2ray_api":{"listen":"127.0.0.1:8080"}}})", true},
  };
  for (const auto& c : cases) {
    auto st = service::check_api_listen(Json::parse(c.config));
    EXPECT_EQ(st.has_value(), c.ok) << c.config;
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("配置中的 API 地址必须是本机回环地址：")) << c.config;
    }
  }
}

TEST(RuleSetNames, KeepEveryFileInsideTheFolder) {
  const std::pair<std::string, bool> cases[] = {
      {"geoip-cn.srs", true},
      {"x.srs", true},
      {"a!b@c_d-e.f.srs", true},
      {std::string(68, 'a') + ".srs", true},   // 72 bytes
      {std::string(69, 'a') + ".srs", false},  // 73 bytes
      {".srs", false},                         // 4 bytes but starts with "."
      {".a.srs", false},
      {"a..srs", false},
      {"a/b.srs", false},
      {"a b.srs", false},
      {"a.SRS", false},
      {"a.json", false},
      {"中.srs", false},
      {"a\\b.srs", false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(service::valid_rule_set_name(name), ok) << name;
}

TEST(RuleSetData, StrictBase64) {
  using namespace std::string_literals;
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // none = refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"AA==", "\0"s, ""},  // one byte: two symbols and two "="
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=", "fooba", ""},
      {"", "", ""},  // decodes; the handler refuses it as empty
      {"AA", {}, "Invalid padding"},
      {"AA=", {}, "Invalid padding"},
      {"Zm9v=", {}, "Invalid padding"},
      {"AB==", {}, "Invalid last symbol 66, offset 1."},
      {"Zm9vYmF=", {}, "Invalid last symbol 70, offset 6."},
      {"A", {}, "Invalid input length: 1"},
      {"Zm9vY", {}, "Invalid input length: 5"},
      {"Zm 9v", {}, "Invalid symbol 32, offset 2."},
      {"Zm9-", {}, "Invalid symbol 45, offset 3."},
      {"AA==AA==", {}, "Invalid symbol 61, offset 2."},
      {"A=AA", {}, "Invalid symbol 61, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = service::decode_base64_strict(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
  }
}

}  // namespace
