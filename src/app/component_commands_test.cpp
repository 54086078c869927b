#include "app/component_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/test_app.h"
#include "backend/enrolment.h"
#include "kit/system_info.h"
#include "backend/testing/components_fixture.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(EngineCommands, StatusAndInstallThroughTheDispatcher) {
  backend::testing::run_tls();
  auto tb = backend::testing::Testbed::start_https(backend::testing::run_tls());
  ASSERT_TRUE(tb) << tb.error().chain();
  testing::TestApp t;
  t.state().account.set(backend::parse_enrolment_code((*tb)->info().code).value());
  fs::create_directories(t.dir.path() / "src");
  json files = json::array();
  for (auto name : {"codex", "codex-code-mode-host", "node"}) {
    std::ofstream(t.dir.path() / "src" / name) << "bytes of " << name;
    files.push_back({{"name", name}, {"path", (t.dir.path() / "src" / name).string()}});
  }
  (*tb)->set_components({{"engine", {{"version", "2.0.0"}, {"files", files}}}});

  auto status = t.call("assistant_engine_status");
  ASSERT_TRUE(status) << status.error();
  auto s = json::parse(status->text);
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["missing"].size(), 3u);

  // While connected, the install's second attempt would go through the mixed port; direct works here.
  auto installed = t.call("assistant_engine_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->text, "null");
  std::size_t progress = 0;
  for (const auto& e : t.shell.events_snapshot())
    if (e.name == "assistant://engine-progress") ++progress;
  EXPECT_GE(progress, 6u);  // at least the opening and one piece per file
  status = t.call("assistant_engine_status");
  EXPECT_EQ(json::parse(status->text)["complete"], true);

  // Failures answer with the whole chain.
  (*tb)->set_faults({{"/v1/assistant/engine/" + std::string(backend::kManifestPlatform), {{"no_signature", true}}}});
  fs::remove(t.dir.path() / "engine" / "node");
  EXPECT_EQ(t.call("assistant_engine_install"), std::unexpected(std::string("引擎清单没有签名，已拒绝")));
  (*tb)->set_faults({{"/files/engine/2/node", {{"status", 500}}}});
  EXPECT_EQ(t.call("assistant_engine_install"), std::unexpected(std::string("下载 node 失败: 下载失败：HTTP 500")));
}

}  // namespace
}  // namespace app
