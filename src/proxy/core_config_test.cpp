#include "proxy/core_config.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "proxy/testing/logs.h"

namespace proxy {
namespace {

namespace fs = std::filesystem;
using kit::Json;

const fs::path kTestdata = PROXY_TESTDATA;
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

Json read_json(const fs::path& p) {
  auto j = kit::read_json_file(p);
  EXPECT_TRUE(j) << p;
  return j ? *j : Json();
}

// The built configuration, with the per-run data directory replaced by "@DATA@", against the
// golden file. VIRELO_UPDATE_GOLDEN=1 rewrites the golden file instead.
void expect_golden(const Json& config, const fs::path& data_dir, const std::string& golden_name) {
  std::string text = kit::pretty_json(config);
  for (auto pos = text.find(data_dir.string()); pos != std::string::npos; pos = text.find(data_dir.string()))
    text.replace(pos, data_dir.string().size(), "@DATA@");
  const fs::path golden = kTestdata / golden_name;
  if (const char* u = std::getenv("VIRELO_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    ASSERT_TRUE(kit::write_atomic(golden, text, 0644));
    return;
  }
  auto want = kit::read_file(golden);
  ASSERT_TRUE(want) << golden;
  EXPECT_EQ(text, *want) << "golden " << golden_name;
}

class CoreConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "rulesets");
    // geosite-cn has a copy, geoip-cn has an empty one (counts as missing).
    std::ofstream(dir_.path() / "rulesets" / "geosite-cn.srs") << "SRS\x01payload";
    std::ofstream(dir_.path() / "rulesets" / "geoip-cn.srs");
    std::ofstream(dir_.path() / "rulesets" / "geosite-google.srs") << "{}";
  }
  CoreConfigParams params(bool tun) const { return {tun, kSecret, dir_.path(), 17890, 17891}; }
  testing::TempDir dir_;
};

TEST_F(CoreConfig, SystemProxyModeMatchesGolden) {
  auto cfg = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(false));
  ASSERT_TRUE(cfg);
  expect_golden(*cfg, dir_.path(), "config_sysproxy.json");
}

TEST_F(CoreConfig, TunModeMatchesGolden) {
  auto cfg = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(true));
  ASSERT_TRUE(cfg);
  expect_golden(*cfg, dir_.path(), "config_tun.json");
}

TEST_F(CoreConfig, LocalisesOnlyRemoteSetsWithANonEmptyCopy) {
  auto cfg = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(false));
  ASSERT_TRUE(cfg);
  const Json& sets = (*cfg)["route"]["rule_set"];
  EXPECT_EQ(sets[0]["type"], "local");
  EXPECT_EQ(sets[0]["path"], (dir_.path() / "rulesets" / "geosite-cn.srs").string());
  EXPECT_EQ(sets[0]["format"], "binary");
  EXPECT_FALSE(sets[0].contains("url"));
  EXPECT_FALSE(sets[0].contains("download_detour"));
  EXPECT_FALSE(sets[0].contains("update_interval"));
  EXPECT_EQ(sets[1]["type"], "remote");  // empty copy
  EXPECT_EQ(sets[2]["type"], "local");   // source format, copy present: localised like any other
  EXPECT_EQ(sets[3]["type"], "remote");  // tag with ".."
  EXPECT_EQ(sets[4]["path"], "/etc/own.json");

  auto tun = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(true));
  EXPECT_EQ((*tun)["route"]["rule_set"][0]["path"], "rulesets/geosite-cn.srs");
}

TEST_F(CoreConfig, GeneratedMembersReplaceTheFragments) {
  auto cfg = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(true));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["log"], Json({{"level", "info"}, {"timestamp", true}}));
  const Json& inb = (*cfg)["inbounds"];
  ASSERT_EQ(inb.size(), 2u);
  EXPECT_EQ(inb[0]["type"], "mixed");
  EXPECT_EQ(inb[0]["listen"], "127.0.0.1");
  EXPECT_EQ(inb[0]["listen_port"], 17890);
  EXPECT_EQ(inb[1]["type"], "tun");
  const Json& api = (*cfg)["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "127.0.0.1:17891");
  EXPECT_EQ(api["secret"], kSecret);
  EXPECT_EQ(api["default_mode"], "Rule");
  EXPECT_EQ((*cfg)["experimental"]["cache_file"], Json({{"enabled", true}, {"path", "cache.db"}}));
  EXPECT_EQ((*cfg)["route"]["final"], "PROXY");
  EXPECT_EQ((*cfg)["route"]["auto_detect_interface"], true);
  // A "direct" outbound was appended once.
  int direct = 0;
  for (const auto& o : (*cfg)["outbounds"]) direct += o.value("tag", "") == "direct";
  EXPECT_EQ(direct, 1);

  auto sys = build_core_config(read_json(kTestdata / "singbox_fragment.json"), params(false));
  EXPECT_EQ((*sys)["inbounds"].size(), 1u);
}

TEST(CoreConfigEdges, TableOfFragments) {
  struct Case {
    const char* name;
    Json fragment;
    Json want_outbounds;  // null: not checked
    Json want_route;      // null: not checked
  } cases[] = {
      {"no outbounds", Json::object(), Json::parse(R"([{"tag":"direct","type":"direct"}])"),
       Json::parse(R"({"auto_detect_interface":true,"final":"PROXY"})")},
      {"direct of another type", Json::parse(R"({"outbounds":[{"tag":"direct","type":"block"}]})"),
       Json::parse(R"([{"tag":"direct","type":"block"}])"), nullptr},
      {"final kept", Json::parse(R"({"route":{"final":"AUTO","auto_detect_interface":false}})"), nullptr,
       Json::parse(R"({"auto_detect_interface":false,"final":"AUTO"})")},
      {"outbounds not an array", Json::parse(R"({"outbounds":"x","route":[1]})"), Json("x"), Json::parse("[1]")},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto cfg = build_core_config(c.fragment, {false, kSecret, dir.path(), 1, 2});
    ASSERT_TRUE(cfg) << c.name;
    if (!c.want_outbounds.is_null()) {
      EXPECT_EQ((*cfg)["outbounds"], c.want_outbounds) << c.name;
    }
    if (!c.want_route.is_null()) {
      EXPECT_EQ((*cfg)["route"], c.want_route) << c.name;
    }
  }
}

TEST(CoreConfigEdges, FragmentNotAnObject) {
  for (const Json& bad : {Json::array(), Json("x"), Json(nullptr), Json(3)}) {
    auto cfg = build_core_config(bad, {});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "singbox 段不是对象");
  }
}

}  // namespace
}  // namespace proxy
