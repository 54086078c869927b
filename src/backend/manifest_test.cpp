/*
 * Tests the manifest code from both ends: the pure functions are called directly with tables of
 * cases, and fetch_manifest runs as a coroutine against the fixture's test backend, whose answers
 * are bent by injected faults. Expected texts are compared exactly, so changing a user-facing
 * message in the code breaks a case here. The fetch tests also count requests, which shows whether
 * a failure ended the search or moved on to the next endpoint.
 */
#include "backend/manifest.h"

#include <gtest/gtest.h>

#include "kit/ed25519.h"
#include "kit/system_info.h"
#include "backend/testing/components_fixture.h"

namespace {

using nlohmann::json;
using backend::EngineFile;

// Exactly 64 digits, so taking one away or adding one lands just outside the accepted length.
const std::string kHex(64, 'a');

// A file that passes every rule with no compression set. Cases start from it and break one thing,
// so the expected error can only come from that change.
EngineFile plain(std::string name = "codex") { return {std::move(name), "https://h/x", kHex, 10, {}, {}, {}}; }

TEST(ValidateManifest, Rules) {
  struct Case {
    const char* what;
    EngineFile file;
    std::string error;  // "" when accepted
  };
  // Sets the three compression members together, since the rules for the last two apply only when
  // the first has a value.
  auto gz = [](std::optional<std::string> c, std::optional<std::string> dsha, std::optional<std::uint64_t> dsize) {
    EngineFile f = plain();
    f.compression = std::move(c);
    f.download_sha256 = std::move(dsha);
    f.download_size = dsize;
    return f;
  };
  // Applies one edit to a fresh valid file; being generic, it takes a different lambda for each
  // case.
  auto with = [](auto change) {
    EngineFile f = plain();
    change(f);
    return f;
  };
  // Limits are tested on both sides: 72 and 73 bytes for the name, 63 and 65 digits for the
  // digest. Where several gzip rules could be involved, the other members are kept valid so that
  // one rule alone decides.
  Case cases[] = {
      {"plain file", plain(), ""},
      {"name of 72 bytes", plain(std::string(72, 'n')), ""},
      {"name of 73 bytes", plain(std::string(73, 'n')), "引擎清单里的文件名不合法：" + std::string(73, 'n')},
      {"empty name", plain(""), "引擎清单里的文件名不合法："},
      {"leading dot", plain(".codex"), "引擎清单里的文件名不合法：.codex"},
      {"two dots inside", plain("a..b"), "引擎清单里的文件名不合法：a..b"},
      {"one dot inside", plain("a.b"), ""},
      {"slash", plain("a/b"), "引擎清单里的文件名不合法：a/b"},
      {"backslash", plain("a\\b"), "引擎清单里的文件名不合法：a\\b"},
      {"63 digits", with([](EngineFile& f) { f.sha256.pop_back(); }), "引擎清单里的校验值不合法：codex"},
      {"65 digits", with([](EngineFile& f) { f.sha256 += 'a'; }), "引擎清单里的校验值不合法：codex"},
      {"letter past f", with([](EngineFile& f) { f.sha256[3] = 'g'; }), "引擎清单里的校验值不合法：codex"},
      {"upper-case digits", with([](EngineFile& f) { f.sha256 = std::string(64, 'F'); }), ""},
      {"scheme in capitals", with([](EngineFile& f) { f.url = "HTTPS://h/x"; }), "引擎下载地址必须是 https：HTTPS://h/x"},
      {"plain http", with([](EngineFile& f) { f.url = "http://127.0.0.1/x"; }), "引擎下载地址必须是 https：http://127.0.0.1/x"},
      {"no compression, stray fields unread", gz(std::nullopt, "zz", 0), ""},
      {"gzip complete", gz("gzip", kHex, 5), ""},
      {"gzip in capitals", gz("GZIP", kHex, 5), "不认识的压缩方式 GZIP（codex）"},
      {"other compression", gz("zstd", kHex, 5), "不认识的压缩方式 zstd（codex）"},
      {"gzip without digest", gz("gzip", std::nullopt, 5), "压缩包的校验值不合法：codex"},
      {"gzip with short digest", gz("gzip", std::string(63, 'a'), 5), "压缩包的校验值不合法：codex"},
      {"gzip without size", gz("gzip", kHex, std::nullopt), "压缩包的大小缺失：codex"},
      {"gzip with size 0", gz("gzip", kHex, 0), "压缩包的大小缺失：codex"},
  };
  for (const auto& c : cases) {
    auto r = backend::validate_manifest({c.file});
    // The streamed r.error() is evaluated only when the expectation fails, so it is not read from
    // a successful result.
    if (c.error.empty()) EXPECT_TRUE(r) << c.what << ": " << r.error().chain();
    else {
      // ASSERT rather than EXPECT, because the next line reads the error and needs one to exist.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  auto empty = backend::validate_manifest({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "引擎清单是空的");
  // The first broken file decides.
  auto first = backend::validate_manifest({plain("ok"), plain(".x"), plain("a/b")});
  // "ok" passes and ".x" is second, so the loop returns before it reaches "a/b".
  EXPECT_EQ(first.error().message(), "引擎清单里的文件名不合法：.x");
}

TEST(ManifestJson, ReadsStrictlyAndWritesInOrder) {
  // The raw string is closed right after the opening quote of the sha256 value, so that kHex can
  // be spliced in, and then reopened with the closing quote.
  const std::string file = R"({"name":"codex","url":"https://h/x","sha256":")" + kHex + R"(","size":10})";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"minimal", R"({"platform":"p","version":"1","files":[)" + file + "]}", true},
      {"extra keys", R"({"platform":"p","version":"1","extra":1,"files":[)" + file + "]}", true},
      {"nulls for optionals",
       R"({"platform":"p","version":"1","files":[{"name":"a","url":"u","sha256":"s","size":1,"compression":null,"download_sha256":null,"download_size":null}]})",
       true},
      {"trailing white space", R"({"platform":"p","version":"1","files":[]} )" "\n", true},
      {"no version", R"({"platform":"p","files":[]})", false},
      {"no size", R"({"platform":"p","version":"1","files":[{"name":"a","url":"u","sha256":"s"}]})", false},
      {"negative size", R"({"platform":"p","version":"1","files":[{"name":"a","url":"u","sha256":"s","size":-1}]})", false},
      {"fractional size", R"({"platform":"p","version":"1","files":[{"name":"a","url":"u","sha256":"s","size":1.5}]})", false},
      {"repeated key", R"({"platform":"p","platform":"q","version":"1","files":[]})", false},
      {"trailing text", R"({"platform":"p","version":"1","files":[]}x)", false},
      {"files not an array", R"({"platform":"p","version":"1","files":{}})", false},
  };
  // Only acceptance is compared, not the message. Several accepted texts carry values such as the
  // url "u" or an empty file list, which validate_manifest would refuse: parsing judges shape
  // alone.
  for (const auto& c : cases) EXPECT_EQ(backend::manifest_from_text(c.text).has_value(), c.ok) << c.what;

  // One file leaves all optional members empty and the other fills all three, so the round trip
  // below covers both forms.
  backend::Manifest m{"p", "2", {plain(), plain("b")}};
  m.files[1].compression = "gzip";
  m.files[1].download_sha256 = kHex;
  m.files[1].download_size = 7;
  std::string text = backend::manifest_to_json(m);
  // The expected prefix is 40 characters long: 16 for the platform member with its opening brace
  // and comma, 14 for the version, 10 for the start of the files. It pins both the order and the
  // absence of spaces.
  EXPECT_EQ(text.substr(0, 40), R"({"platform":"p","version":"2","files":[{)");
  EXPECT_NE(text.find(R"("size":10,"compression":null,"download_sha256":null,"download_size":null})"), std::string::npos);
  EXPECT_EQ(backend::manifest_from_text(text).value(), m);
}

TEST(ManifestUrl, TrailingSlashesGo) {
  const std::string want = "https://a.example/v1/assistant/engine/" + std::string(backend::kManifestPlatform);
  EXPECT_EQ(backend::manifest_url("https://a.example", backend::kAssistantEngine), want);
  EXPECT_EQ(backend::manifest_url("https://a.example/", backend::kAssistantEngine), want);
  EXPECT_EQ(backend::manifest_url("https://a.example//", backend::kAssistantEngine), want);
  EXPECT_EQ(backend::manifest_url("https://a.example", backend::kVoiceComponent),
            "https://a.example/v1/voice/engine/" + std::string(backend::kManifestPlatform));
}

TEST(ManifestPlatform, IsTheBuildsOwn) {
  // macOS's name on a Mac build, this machine's processor on Linux.
  if (kit::system_name() == "macos") EXPECT_EQ(backend::kManifestPlatform, "aarch64-apple-darwin");
  else EXPECT_EQ(backend::kManifestPlatform, kit::processor_name() + "-unknown-linux-gnu");
}

// The base SetUp must run first, because the lines after it already use the test backend. Each
// test then starts with an engine component of version 3.1.0 that holds one file.
class FetchManifest : public backend::testing::ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    auto src = source("codex", "binary bytes");
    tb_->set_components({{"engine", {{"version", "3.1.0"}, {"files", json::array({{{"name", "codex"}, {"path", src.string()}}})}}}});
    path_ = "/v1/assistant/engine/" + std::string(backend::kManifestPlatform);
  }
  // Runs the coroutine to its end and hands back its result, so the tests can stay ordinary
  // functions.
  kit::Result<backend::Manifest> fetch(const backend::ComponentKind& kind = backend::kAssistantEngine) {
    return backend::testing::run_sync(rt_, backend::fetch_manifest(env_.backend, kind));
  }
  // Counts requests to the engine path only; a fetch of the voice component does not show up here.
  std::size_t hits() { return tb_->requests_to(path_).size(); }
  std::string path_;
};

TEST_F(FetchManifest, SignedManifestWithOneUserAgent) {
  auto m = fetch();
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->version, "3.1.0");
  EXPECT_EQ(m->platform, backend::kManifestPlatform);
  ASSERT_EQ(m->files.size(), 1u);
  // "binary bytes" is 12 bytes long.
  EXPECT_EQ(m->files[0].size, 12u);
  EXPECT_TRUE(m->files[0].url.starts_with("https://127.0.0.1:"));
  auto log = tb_->requests_to(path_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["user-agent"], kit::user_agent("1.1.1"));
  // The manifest request carries neither credentials nor a device header; its origin is proved by
  // the signature on the answer.
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_FALSE(log[0]["headers"].contains("x-virelo-device"));
}

// Two endpoints that lead to the same backend make the request count telling: 2 means the search
// went on, 1 that it stopped. In the first case the fault applies once, so the second address gets
// the good answer, and its trailing slash must be trimmed for the path to match.
TEST_F(FetchManifest, Outcomes) {
  const std::string base = tb_->info().base;
  const std::string label_fail = "引擎清单签名校验失败";
  struct Case {
    const char* what;
    json faults;
    std::vector<std::string> endpoints;
    std::string error;  // whole chain; "" for success
    std::size_t requests;
  } cases[] = {
      {"500 then 200", {{path_, {{"status", 500}, {"times", 1}}}}, {base, base + "/"}, "", 2},
      {"404 stops", {{path_, {{"status", 404}}}}, {base, base},
       "服务端还没有为 " + std::string(backend::kManifestPlatform) + " 发布引擎，请联系管理员", 1},
      {"500 everywhere", {{path_, {{"status", 500}}}}, {base, base}, "HTTP 500", 2},
      {"bad signature is not retried", {{path_, {{"bad_signature", true}, {"times", 1}}}}, {base, base},
       label_fail + ": " + std::string(kit::kSignatureRejected), 1},
      {"no signature", {{path_, {{"no_signature", true}}}}, {base, base}, "引擎清单没有签名，已拒绝", 1},
      {"header name in any case", {{path_, {{"signature_header", "x-VIRELO-Signature"}}}}, {base}, "", 1},
      {"one trailing byte more", {{path_, {{"append", "\n"}}}}, {base, base},
       label_fail + ": " + std::string(kit::kSignatureRejected), 1},
      {"no endpoints", json::object(), {}, "没有可用的服务端地址", 0},
  };
  for (const auto& c : cases) {
    // The expected counts are per case, so requests from the case before must not remain.
    tb_->reset();
    tb_->set_faults(c.faults);
    account_->endpoints = c.endpoints;
    auto m = fetch();
    if (c.error.empty()) EXPECT_TRUE(m) << c.what << ": " << m.error().chain();
    else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().chain(), c.error) << c.what;
    }
    EXPECT_EQ(hits(), c.requests) << c.what;
  }
}

TEST_F(FetchManifest, NothingSentWithoutAccountOrKey) {
  // Gives the error chain, or "<ok>" on an unexpected success, so that a wrong outcome shows up as
  // a plain text mismatch.
  auto none = [this] {
    auto m = fetch(backend::kVoiceComponent);
    return m ? std::string("<ok>") : m.error().chain();
  };
  auto saved = account_;
  account_.reset();
  EXPECT_EQ(none(), "请先导入激活码");
  account_ = saved;
  account_->public_key.reset();
  EXPECT_EQ(none(), "激活码里没有公钥，无法验证语音组件来源");
  // Looks at the whole log rather than one path, so it covers both refused fetches above.
  EXPECT_TRUE(tb_->log().empty());

  // A key that is present but cannot be decoded passes the early presence check. The request
  // therefore goes out once, and the failure comes from the signature step.
  account_->public_key = "not base64!";
  auto bad = fetch();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().chain().starts_with("引擎清单签名校验失败: 公钥编码错误")) << bad.error().chain();
  EXPECT_EQ(hits(), 1u);
}

TEST_F(FetchManifest, ParseAndRuleFailures) {
  tb_->set_components({{"voice", {{"raw", R"({"platform":"p","files":[]})"}}}});
  auto m = fetch(backend::kVoiceComponent);
  ASSERT_FALSE(m);
  // message() is the outermost text alone; the parse error for the missing version lies beneath it
  // in the chain.
  EXPECT_EQ(m.error().message(), "语音组件清单格式不对");
  // Well-formed JSON this time, so parsing succeeds and the empty list is refused by
  // validate_manifest. That error is passed on without added context, which is why the whole chain
  // is the bare rule text.
  tb_->set_components({{"voice", {{"raw", R"({"platform":"p","version":"1","files":[]})"}}}});
  m = fetch(backend::kVoiceComponent);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), "引擎清单是空的");  // the rule texts name the engine for both
}

}  // namespace
