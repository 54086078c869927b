// get_status is asked every second by every open main window: the whole call, from the
// dispatcher's name lookup to the answer text, should stay well under 20 µs.
#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "app/dispatcher.h"
#include "app/status.h"
#include "assistant/assistant.h"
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

// One get_status call as a window makes it: dispatched, then waited for until its answer has
// come back through the resolver. Without the wait the loop would time only the hand-off to
// the runtime, and the answers would pile up behind it unseen.
void time_get_status(benchmark::State& s, const std::shared_ptr<AppState>& state) {
  app::testing::FakeShell shell;
  kit::Runtime runtime(1, 1);
  AppHandle handle{state, shell, runtime, AppInfo{"Virelo", "1.1.1", "com.virelo.desktop"}};
  handle.assistant = assistant::make_assistant_state();
  handle.keep_awake = assistant::make_keep_awake();
  // The rows as the application joins them at start: without them no name is found and the
  // call would return at once, unanswered.
  if (auto joined = install_commands(handle); !joined) {
    s.SkipWithError(joined.error().chain().c_str());
    runtime.shutdown();
    return;
  }
  std::atomic<std::uint64_t> answered{0};
  // Written by the resolver before `answered` moves, read after it.
  std::size_t bytes = 0;
  std::string failure;
  std::uint64_t sent = 0;
  for (auto _ : s) {
    ++sent;
    const bool known = dispatch_command(handle, CommandCall{"get_status", kit::Json::object(), "main", [&](CommandResult r) {
                                           if (r) bytes += r->text.size();
                                           else failure = r.error();
                                           answered.fetch_add(1, std::memory_order_release);
                                           answered.notify_one();
                                         }});
    if (!known) {
      s.SkipWithError("get_status is not among the commands");
      break;
    }
    for (auto seen = answered.load(std::memory_order_acquire); seen < sent; seen = answered.load(std::memory_order_acquire))
      answered.wait(seen, std::memory_order_acquire);
  }
  if (!failure.empty()) s.SkipWithError(("get_status failed: " + failure).c_str());
  if (s.iterations() > 0) s.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(s.iterations());
  runtime.shutdown();
}

void BM_DispatchGetStatus(benchmark::State& s) {
  kit::testing::TempDir dir;
  time_get_status(s, busy_state(dir.path()));
}
// The caller mostly waits for the worker that answers: wall time is the figure.
BENCHMARK(BM_DispatchGetStatus)->UseRealTime();

void BM_DispatchGetStatusIdle(benchmark::State& s) {
  kit::testing::TempDir dir;
  time_get_status(s, std::make_shared<AppState>(dir.path(), std::make_shared<LogRing>(), nullptr));
}
BENCHMARK(BM_DispatchGetStatusIdle)->UseRealTime();

}  // namespace
