#include "kit/json.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace {

struct Case {
  const char* text;
  bool ok;
  const char* error_part;
};

TEST(Json, StrictParseTable) {
  const Case cases[] = {
      {R"({"a":1})", true, ""},
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"x":{"a":1,"a":1}})", false, "duplicate key"},
      {R"([{"a":1},{"a":2}])", true, ""},  // same key in sibling objects is fine
      {R"({"a":1} x)", false, "parse error"},
      {R"({"a":1,})", false, "parse error"},
      {"", false, "parse error"},
      {R"("\ud800")", false, "parse error"},  // lone surrogate
      {R"({"a":/*c*/1})", false, "parse error"},
      {"[1,2,3]", true, ""},
  };
  for (const auto& c : cases) {
    auto r = kit::parse_json(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.text << " -> " << r.error().message();
    }
  }
}

TEST(Json, NulBytesTable) {
  using namespace std::string_literals;
  struct NulCase {
    std::string text;
    const char* error_part;  // empty: accepted
  } cases[] = {
      {"{\"a\":1}\0"s, "unexpected NUL byte at line 1, column 8"},
      {"{\"a\":1}\0{\"b\":2}"s, "unexpected NUL byte at line 1, column 8"},
      {"{\"a\":1}\0 trailing garbage"s, "unexpected NUL byte"},
      {"{\"a\":1}  \0"s, "unexpected NUL byte at line 1, column 10"},
      {"[1,\n2]\0x"s, "unexpected NUL byte at line 2, column 3"},
      {"\0{\"a\":1}"s, "parse error"},
      {"{\"a\":\0 1}"s, "parse error"},
      {"{\"a\":\"x\0y\"}"s, "parse error"},  // raw NUL inside a string
      {"{\"a\":\"x\\u0000y\"}"s, ""},     // the escaped form is a string like any other
  };
  for (const auto& c : cases) {
    auto r = kit::parse_json(c.text);
    if (!*c.error_part) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)["a"].get<std::string>(), "x\0y"s);
      continue;
    }
    ASSERT_FALSE(r) << c.text.size();
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
}

// The document check answers exactly as nlohmann's parser does, on the edges of the grammar
// and on many damaged copies of a document that uses all of it.
TEST(Json, DocumentCheckAgreesWithTheParser) {
  using namespace std::string_literals;
  const std::string edges[] = {
      "", " ", "1", "-0", "-", "01", "1.", ".5", "1e", "1e+", "1E-7", "-12.5e+3", "1e400", "-1e400", "1e-400",
      std::string(300, '9'), std::string(400, '9'), "18446744073709551616", "-9223372036854775809",
      "true", "tru", "nulll", "\"\"", "\"a", "\"\\x\"", "\"\\u12\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\t\"", "\"\x7f\"", "\"é\"", "\"\xc3\"", "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"",
      "[]", "[", "]", "[1,]", "[,1]", "[1 2]", "{}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", "{\"a\":1}}",
      "[[[[]]]]", std::string(5000, '[') + std::string(5000, ']'), "\xef\xbb\xbf{}", " {\"a\" : [ 1 , {\"b\":null} ] } \n",
      "{\"a\":1} x", "[1]\r\n\t",
  };
  for (const auto& t : edges) EXPECT_EQ(kit::is_json_document(t), kit::Json::accept(t)) << t.substr(0, 40);

  const std::string sample =
      "{\"name\":\"维洛通 line\",\"list\":[1,-0.5e10,1E+2,123456789012345678901234,true,false,null,\"\\u00e9\\ud83d\\ude00\\n\"],"
      "\"nested\":{\"a\":{\"b\":[[],{}]},\"c\":\"\xf0\x9f\x98\x80 \\\"q\\\" \\\\ /\"}, \"n\" : 0 }";
  ASSERT_TRUE(kit::is_json_document(sample));
  const std::string alphabet = "{}[]\":,\\u0123456789eE+-. tfnrl\x01\x1f\x7f\x80\xbf\xc3\xed\xf0\xff"s;
  std::mt19937 rng(20261227);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int disagreements = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = sample;
    for (std::size_t edits = 1 + pick(3); edits > 0 && !t.empty(); --edits) {
      const std::size_t at = pick(t.size());
      switch (pick(4)) {
        case 0: t[at] = alphabet[pick(alphabet.size())]; break;
        case 1: t.erase(at, 1); break;
        case 2: t.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        default: t.resize(at); break;
      }
    }
    if (t.find('\0') != std::string::npos) continue;
    if (kit::is_json_document(t) != kit::Json::accept(t) && ++disagreements <= 5) ADD_FAILURE() << "disagree on: " << t;
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(Json, DepthLimitRefusesDeepNestingWithoutCrashing) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = kit::parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting deeper than 64"), std::string::npos);
  std::string ok(10, '[');
  ok += std::string(10, ']');
  EXPECT_TRUE(kit::parse_json(ok));
}

TEST(Json, DuplicatesAllowedWhenAsked) {
  auto r = kit::parse_json(R"({"a":1,"a":2})", {.max_depth = 64, .reject_duplicate_keys = false});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
}

// Callers word the refusals their own readers and peers have always seen.
std::string duplicate_wording(std::string_view key) { return "twice: " + std::string(key); }
std::string depth_wording(std::size_t max) { return "deeper than " + std::to_string(max) + " levels"; }
std::string syntax_wording(std::string text) { return "bad: " + text.substr(0, 11); }

TEST(Json, RefusalsTakeTheCallersWording) {
  const kit::JsonLimits limits{.max_depth = 3,
                               .wording = {.duplicate_key = duplicate_wording,
                                           .too_deep = depth_wording,
                                           .syntax = syntax_wording}};
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "twice: a"},
      {"[[[[]]]]", "deeper than 3 levels"},
      {"[1,]", "bad: parse error"},
  };
  for (const auto& c : cases) {
    auto r = kit::parse_json(c.text, limits);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // A wording left empty keeps the reader's own.
  auto plain = kit::parse_json(R"({"a":1,"a":2})", {.max_depth = 3, .wording = {.too_deep = depth_wording}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "duplicate key \"a\"");
  EXPECT_TRUE(kit::parse_json("[[[]]]", limits));
}

TEST(Json, MemberReadersTellIntegerFromFloatAndNameTheKey) {
  auto j = *kit::parse_json(R"({"i":3,"f":1.0,"big":18446744073709551615,"s":"x","b":true,"n":null,"o":{},"a":[]})");
  EXPECT_EQ(*kit::get_int(j, "i"), 3);
  EXPECT_EQ(kit::get_int(j, "f").error().message(), "f must be a integer");
  EXPECT_FALSE(kit::get_int(j, "big"));
  EXPECT_EQ(kit::get_int(j, "missing").error().message(), "missing is missing");
  EXPECT_EQ(*kit::get_string(j, "s"), "x");
  EXPECT_EQ(kit::get_string(j, "i").error().message(), "i must be a string");
  EXPECT_EQ(kit::get_string(j, "n").error().message(), "n must be a string");
  EXPECT_TRUE(*kit::get_bool(j, "b"));
  EXPECT_FALSE(kit::get_optional_string(j, "missing")->has_value());
  EXPECT_FALSE(kit::get_optional_string(j, "i"));
  EXPECT_TRUE(kit::get_object(j, "o"));
  EXPECT_FALSE(kit::get_object(j, "a"));
  EXPECT_TRUE(kit::get_array(j, "a"));
}

TEST(Json, PrettyWriterUsesTwoSpacesAndFinalNewline) {
  kit::Json j = {{"b", 1}, {"a", {{"x", "中文"}}}};
  EXPECT_EQ(kit::pretty_json(j), "{\n  \"a\": {\n    \"x\": \"中文\"\n  },\n  \"b\": 1\n}\n");
  EXPECT_EQ(kit::compact_json(j), R"({"a":{"x":"中文"},"b":1})");
}

TEST(Json, MalformedFileGivesErrorNamingTheFile) {
  kit::testing::TempDir tmp("kit-json");
  const auto& dir = tmp.path();
  auto file = dir / "settings.json";
  ASSERT_TRUE(kit::write_atomic(file, "{\"mode\": "));
  auto r = kit::read_json_file(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), file.string());
  EXPECT_NE(r.error().chain().find("parse error"), std::string::npos);
  auto missing = kit::read_json_file(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("absent.json"), std::string::npos);
}

}  // namespace
