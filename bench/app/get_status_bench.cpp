// get_status is asked every second by every open main window: the whole call, from the
// dispatcher's name lookup to the answer text, should stay well under 20 µs.
#include <benchmark/benchmark.h>

#include "app/dispatcher.h"
#include "app/status.h"
#include "fake_shell.h"
#include "kit/testing/testing.h"
#include "test_profiles.h"

namespace {

using namespace app;

// A busy state: connected with a profile, 40 nodes with delays, an update on offer.
std::shared_ptr<AppState> busy_state(const std::filesystem::path& dir) {
  auto st = std::make_shared<AppState>(dir, std::make_shared<LogRing>(), nullptr);
  backend::ProfileMeta meta;
  meta.name = "维洛通 line";
  meta.user_id = "u-1234";
  meta.expires_at = "2030-01-01T00:00:00Z";
  meta.last_sync = 1700000000;
  meta.update_interval = 3600;
  meta.endpoints = {"https://api-1.example", "https://api-2.example"};
  meta.node_count = 40;
  meta.min_version = "1.0.0";
  st->profile.set(backend::CachedProfile{meta, "{}", kit::Json::object()});
  st->conn.with([](proxy::ConnectionState& c) {
    c.phase = proxy::ConnectionPhase::connected;
    c.node = "AUTO";
    c.auto_now = "香港 HK-07";
    for (int i = 0; i < 40; ++i)
      c.nodes.push_back({"节点 Node-" + std::to_string(i), i % 5 ? std::optional<std::uint32_t>(40 + i) : std::nullopt});
    c.up_speed = 123456;
    c.down_speed = 7654321;
    c.up_total = 1ull << 34;
    c.down_total = 1ull << 36;
    c.mixed_port = 17890;
    c.sysproxy = true;
    c.core_version = "sing-box 1.9.0";
    c.service = {true, true, "1.1.1", false, false};
  });
  st->update.with([](app::UpdateStatus& u) {
    u.available = true;
    u.version = "1.2.0";
    u.notes = "修复了一些问题";
  });
  return st;
}

void BM_StatusReply(benchmark::State& s) {
  kit::testing::TempDir dir;
  auto st = busy_state(dir.path());
  for (auto _ : s) benchmark::DoNotOptimize(status_reply(*st, "1.1.1"));
}
BENCHMARK(BM_StatusReply);

void BM_DispatchGetStatus(benchmark::State& s) {
  kit::testing::TempDir dir;
  app::testing::FakeShell shell;
  kit::Runtime runtime(1, 1);
  AppHandle handle{busy_state(dir.path()), shell, runtime, AppInfo{"Virelo", "1.1.1", "com.virelo.desktop"}};
  std::size_t bytes = 0;
  for (auto _ : s) {
    dispatch_command(handle, CommandCall{"get_status", kit::Json::object(), "main",
                                         [&](CommandResult r) { bytes += r->text.size(); }});
  }
  benchmark::DoNotOptimize(bytes);
  s.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(s.iterations());
  runtime.shutdown();
}
BENCHMARK(BM_DispatchGetStatus);

void BM_DispatchGetStatusIdle(benchmark::State& s) {
  kit::testing::TempDir dir;
  app::testing::FakeShell shell;
  kit::Runtime runtime(1, 1);
  AppHandle handle{std::make_shared<AppState>(dir.path(), std::make_shared<LogRing>(), nullptr), shell, runtime,
                   AppInfo{"Virelo", "1.1.1", "com.virelo.desktop"}};
  for (auto _ : s)
    dispatch_command(handle, CommandCall{"get_status", kit::Json::object(), "main",
                                         [](CommandResult r) { benchmark::DoNotOptimize(r); }});
  runtime.shutdown();
}
BENCHMARK(BM_DispatchGetStatusIdle);

}  // namespace
