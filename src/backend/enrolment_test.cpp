#include "backend/enrolment.h"

#include <gtest/gtest.h>

#include "kit/codec.h"

namespace {

std::string packed(const nlohmann::json& payload) { return "VR1." + kit::base64url_encode(payload.dump()); }

// Percent-encodes every byte that is not unreserved.
std::string encode_all(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const std::string kKey32 = kit::base64_encode(std::string(32, '\x11'));
const std::string kKey31 = kit::base64_encode(std::string(31, '\x11'));

TEST(Enrolment, QueryParamTable) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"x?code=abc", "code", "abc"},
      {"x?a=1&code=ab%3D&code=second", "code", "ab%3D"},
      {"x?code", "code", std::nullopt},            // a piece without "=" is skipped
      {"x?code=", "code", ""},
      {"x?Code=1", "code", std::nullopt},
      {"x?a=1#code=2", "code", std::nullopt},     // the fragment does not count
      {"x?code=a=b", "code", "a=b"},              // the first "=" separates
      {"no query", "code", std::nullopt},
      {"x?y?code=1", "code", std::nullopt},       // only the text after the first "?"
  };
  for (const auto& c : cases) EXPECT_EQ(backend::query_param(c.text, c.key), c.value) << c.text;
}

TEST(Enrolment, PercentDecodeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb%2fc", "a/b/c"},
      {"%E4%B8%AD", "中"},
      {"%FF", "\xef\xbf\xbd"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"100%", "100%"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::percent_decode(c.in), c.out) << c.in;
}

TEST(Enrolment, AcceptedForms) {
  nlohmann::json full = {{"api", {"https://a.example:8443/", "https://b.example"}},
                         {"token", "tok"},
                         {"pk", kKey32},
                         {"name", "组织"},
                         {"extra", 1}};
  const std::string code = packed(full);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> endpoints;
    std::string token;
    std::optional<std::string> pk, display_name;
  } cases[] = {
      {"packed", code, {"https://a.example:8443", "https://b.example"}, "tok", kKey32, "组织"},
      {"packed with white space around", " \n" + code + "\r\n ", {"https://a.example:8443", "https://b.example"}, "tok", kKey32, "组织"},
      {"packed with padding", code + "==", {"https://a.example:8443", "https://b.example"}, "tok", kKey32, "组织"},
      {"scheme link with encoded packed code", "virelo://import?code=" + encode_all(code) + "#x",
       {"https://a.example:8443", "https://b.example"}, "tok", kKey32, "组织"},
      {"links nested four deep", "virelo://x?code=" + encode_all("virelo://x?code=" + encode_all("virelo://x?code=" + encode_all("virelo://x?code=" + encode_all(code)))),
       {"https://a.example:8443", "https://b.example"}, "tok", kKey32, "组织"},
      {"web link", "https://backend.example:8443/join?token=abc", {"https://backend.example:8443"}, "abc", std::nullopt, std::nullopt},
      {"web link, encoded token", "http://127.0.0.1:9000?token=a%20b%2Bc", {"http://127.0.0.1:9000"}, "a b+c", std::nullopt, std::nullopt},
      {"web link, empty token", "https://h.example/?token=", {"https://h.example"}, "", std::nullopt, std::nullopt},
      {"api filter", packed({{"api", {5, "ftp://x", " https://ok.example/// ", nlohmann::json::object()}}, {"token", "t"}}),
       {"https://ok.example"}, "t", std::nullopt, std::nullopt},
      {"empty pk and non-string name", packed({{"api", {"https://a"}}, {"token", "t"}, {"pk", ""}, {"name", 3}}),
       {"https://a"}, "t", std::nullopt, std::nullopt},
      {"pk of the wrong type is no key", packed({{"api", {"https://a"}}, {"token", "t"}, {"pk", 7}, {"name", ""}}),
       {"https://a"}, "t", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto a = backend::parse_enrolment_code(c.text);
    ASSERT_TRUE(a) << c.name << ": " << a.error().chain();
    EXPECT_EQ(a->endpoints, c.endpoints) << c.name;
    EXPECT_EQ(a->token, c.token) << c.name;
    EXPECT_EQ(a->public_key, c.pk) << c.name;
    EXPECT_EQ(a->name, c.display_name) << c.name;
    EXPECT_FALSE(a->etag) << c.name;
    EXPECT_EQ(a->device_id.size(), 32u) << c.name;
  }
}

TEST(Enrolment, RefusedCodes) {
  auto nest = [](std::string inner, int links) {
    for (int i = 0; i < links; ++i) inner = "virelo://x?code=" + encode_all(inner);
    return inner;
  };
  const std::string good = packed({{"api", {"https://a"}}, {"token", "t"}});
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "激活码为空"},
      {"blank", " \t\n ", "激活码为空"},
      {"scheme link without code", "virelo://import?token=1", "链接中没有 code 参数"},
      {"scheme link without a query", "virelo://import", "链接中没有 code 参数"},
      {"scheme link with an empty code", "virelo://x?code=", "激活码为空"},
      {"five nested links", nest(good, 5), "无法识别的激活码格式"},
      {"too short", "VR1", "无法识别的激活码格式"},
      {"prefix in the wrong case", "vr1." + good.substr(4), "无法识别的激活码格式"},
      {"scheme in capitals", "HTTPS://h/?token=1", "无法识别的激活码格式"},
      {"unknown text", "hello world", "无法识别的激活码格式"},
      {"not base64url", "VR1.@@@@", "激活码不是有效的 base64url"},
      {"standard alphabet", "VR1." + kit::base64_encode(std::string("\xfb\xff", 2)), "激活码不是有效的 base64url"},
      {"not JSON", "VR1." + kit::base64url_encode(std::string("not json")), "激活码内容不是 JSON"},
      {"a NUL and more after the document",
       "VR1." + kit::base64url_encode(nlohmann::json({{"api", {"https://a"}}, {"token", "t"}}).dump() + std::string("\0{}", 3)),
       "激活码内容不是 JSON"},
      {"not an object", packed(nlohmann::json::array({1})), "激活码缺少 api 地址"},
      {"api a single string", packed({{"api", "https://a"}, {"token", "t"}}), "激活码缺少 api 地址"},
      {"api without usable address", packed({{"api", {"ftp://a", 3}}, {"token", "t"}}), "激活码缺少 api 地址"},
      {"no token", packed({{"api", {"https://a"}}}), "激活码缺少 token"},
      {"empty token", packed({{"api", {"https://a"}}, {"token", ""}}), "激活码缺少 token"},
      {"token not a string", packed({{"api", {"https://a"}}, {"token", 1}}), "激活码缺少 token"},
      {"pk not base64", packed({{"api", {"https://a"}}, {"token", "t"}, {"pk", "!!!!"}}), "激活码中的公钥无效"},
      {"pk unpadded", packed({{"api", {"https://a"}}, {"token", "t"}, {"pk", kKey32.substr(0, 43)}}), "激活码中的公钥无效"},
      {"pk of 31 bytes", packed({{"api", {"https://a"}}, {"token", "t"}, {"pk", kKey31}}), "激活码中的公钥长度错误"},
      {"web link without token", "https://h.example/join?code=1", "链接中没有 token 参数"},
      {"web link without host", "https:///join?token=1", "链接缺少主机名"},
      {"web link with an empty host before the query", "http://?token=1", "链接缺少主机名"},
  };
  for (const auto& c : cases) {
    auto a = backend::parse_enrolment_code(c.text);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(), c.error) << c.name;
  }
}

TEST(Enrolment, UnencodedNestingCountsToo) {
  const std::string good = packed({{"api", {"https://a"}}, {"token", "t"}});
  std::string four = "virelo://x?code=virelo://x?code=virelo://x?code=virelo://x?code=" + good;
  EXPECT_TRUE(backend::parse_enrolment_code(four));
  auto five = backend::parse_enrolment_code("virelo://x?code=" + four);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "无法识别的激活码格式");
}

TEST(Enrolment, DeepNestingDoesNotRecurseFurther) {
  // A long paste of links refuses at the fifth link instead of recursing through all of them.
  // Unencoded nesting reads the same way ("code" takes the rest of the query) and grows only
  // linearly, so thousands of levels fit in a paste.
  std::string text = "VR1.x";
  std::string prefix;
  for (int i = 0; i < 5000; ++i) prefix += "virelo://x?code=";
  text = prefix + text;
  auto a = backend::parse_enrolment_code(text);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "无法识别的激活码格式");
}

}  // namespace
