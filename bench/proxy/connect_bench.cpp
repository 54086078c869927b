// Time from `connect` to phase "connected" in system-proxy mode: rule sets, configuration,
// the core's check and version, its start, the wait for its API, the mode switch and the
// system proxy through the stand-in networksetup. Each iteration disconnects (untimed).
// Target: under 500 ms.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/core_process.h"
#include "proxy/proxy.h"
#include "standin_root.h"

namespace {

namespace fs = std::filesystem;
using kit::Json;

Json fragment() {
  return {
      {"outbounds",
       Json::array({
           {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"AUTO", "node-a"}}, {"default", "node-a"}},
           {{"type", "urltest"}, {"tag", "AUTO"}, {"outbounds", {"node-a"}}},
           {{"type", "http"}, {"tag", "node-a"}, {"server", "127.0.0.1"}, {"server_port", 9}},
       })},
      {"route",
       {{"rules", Json::array({{{"clash_mode", "global"}, {"outbound", "PROXY"}}})},
        {"rule_set", Json::array({{{"type", "remote"}, {"tag", "geosite-cn"}, {"format", "binary"},
                                   {"url", "https://rules.invalid/geosite-cn.srs"}}})},
        {"final", "PROXY"}}},
      {"virelo_test", Json::object()},
  };
}

void BM_ConnectToConnected(benchmark::State& state) {
  standin::testing::PrivateRoot root;
  ::setenv("VIRELO_MACOS_ROOT", root.dir().c_str(), 1);
  fs::path base = root.dir() / "bench";
  fs::create_directories(base / "data");
  fs::create_directories(base / "program");
  fs::copy_file(SING_BOX_PATH, base / "program" / "sing-box");

  kit::Runtime rt(2, 4);
  proxy::ConnectionCell conn;
  proxy::CoreSlot core;
  kit::AsyncMutex control;
  auto env = std::make_shared<proxy::ProxyEnv>();
  env->data_dir = base / "data";
  env->runtime = &rt;
  env->connection = &conn;
  env->core_slot = &core;
  env->control_lock = &control;
  env->log_ring = std::make_shared<proxy::MemoryLogRing>();
  env->settings = [] { return proxy::ProxySettings{0, false, proxy::ProxyMode::rule}; };
  env->profile = [] { return std::optional<proxy::ProfileView>(proxy::ProfileView{std::nullopt, Json{{"singbox", fragment()}}}); };
  env->program_dir = base / "program";
  env->app_version = "bench";

  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // connect_proxy runs on the runtime's threads. This thread is not one of them, so blocking in
    // get below cannot hold the coroutine up.
    auto f = boost::asio::co_spawn(rt.executor(), proxy::connect_proxy(env), boost::asio::use_future);
    auto st = f.get();
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
      state.SkipWithError(st.error().chain().c_str());
      // SkipWithError only marks the run as failed; leaving the loop is up to this break.
      break;
    }
    // Seconds here, milliseconds in ms: a connect of 0.25 s is stored as 250. UseManualTime makes
    // this the reported time.
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    state.PauseTiming();
    // Waiting for the future keeps the next connect from starting while this disconnect still
    // runs.
    boost::asio::co_spawn(rt.executor(), proxy::disconnect_proxy(env), boost::asio::use_future).get();
    state.ResumeTiming();
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["min_ms"] = ms.front();
    // With ten samples this is index 5, the upper of the two middle values.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  // conn, core and control were declared after rt and so are destroyed before it, while env points
  // to them. The runtime is stopped here, while they still exist.
  rt.shutdown();
  ::unsetenv("VIRELO_MACOS_ROOT");
}

BENCHMARK(BM_ConnectToConnected)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
