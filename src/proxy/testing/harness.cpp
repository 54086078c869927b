#include "proxy/testing/harness.h"

#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/http.h"
#include "proxy/connect_steps.h"

namespace proxy::testing {

namespace fs = std::filesystem;
using kit::Json;
using namespace std::chrono_literals;

std::uint16_t own_mixed_port() {
  // Below the kernel's ephemeral range (32768 and up here): the core binds the mixed port and
  // the API port above it some milliseconds after the connect sequence found them free, and a
  // port from that range can meanwhile become the source port of any parallel test's outgoing
  // connection. Chosen at random, so parallel tests rarely pick the same one, and checked the
  // way the connect sequence checks, so that it takes exactly these two.
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(20000, 31998);
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(in(pick));
    const auto above = static_cast<std::uint16_t>(port + 1);
    if (pick_free_port(port) == port && pick_free_port(above) == above) return port;
  }
  return 40000;
}

FileServer::FileServer(std::string body)
    : body_(std::move(body)), listener_([this](int c) {
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }) {
  port_ = listener_.port();
}

FileServer::~FileServer() = default;

FetchFn CurlFetch::fn() const {
  auto proxies = this->proxies;
  auto mu = this->mu;
  return [proxies, mu](const std::string& url, const std::string& ua, const std::optional<std::string>& proxy,
                       std::chrono::milliseconds limit) -> kit::Result<FetchReply> {
    {
      std::lock_guard lock(*mu);
      proxies->push_back(proxy);
    }
    net::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", ua}};
    req.proxy = proxy;
    req.timeout = limit;
    auto reply = net::http_send_blocking(req);
    if (!reply) return kit::fail(reply.error());
    return FetchReply{reply->status, std::move(reply->body)};
  };
}

Json test_fragment(std::uint16_t node_port, const Json& controls) {
  Json f = {
      {"outbounds",
       Json::array({
           {{"type", "selector"}, {"tag", "PROXY"}, {"outbounds", {"AUTO", "node-a"}}, {"default", "node-a"}},
           {{"type", "urltest"}, {"tag", "AUTO"}, {"outbounds", {"node-a"}}},
           {{"type", "http"}, {"tag", "node-a"}, {"server", "127.0.0.1"}, {"server_port", node_port}},
       })},
      {"route",
       {{"rules", Json::array({{{"clash_mode", "global"}, {"outbound", "PROXY"}}, {{"clash_mode", "direct"}, {"outbound", "direct"}}})},
        {"final", "PROXY"}}},
      {"virelo_test", controls},
  };
  return f;
}

ProxyHarness::ProxyHarness(bool fake_clock) : ring_(std::make_shared<MemoryLogRing>()) {
  capture_logs();
  data_dir_ = dir_.path() / "data";
  program_dir_ = dir_.path() / "program";
  fs::create_directories(data_dir_);
  fs::create_directories(program_dir_);
  // A private copy (not a link): the leftover-core clean-up matches by executable path, and
  // parallel tests must never match each other's cores.
  fs::copy_file(SING_BOX_PATH, core_path());
  fs::permissions(core_path(), fs::perms::owner_all);
  ::setenv("VIRELO_MACOS_ROOT", root_.dir().c_str(), 1);
  if (fake_clock) fake_ = std::make_unique<kit::FakeClock>();
  runtime_ = std::make_unique<kit::Runtime>(2, 4);

  auto env = std::make_shared<ProxyEnv>();
  env->data_dir = data_dir_;
  env->runtime = runtime_.get();
  env->clock = fake_ ? static_cast<kit::Clock*>(fake_.get()) : &kit::real_clock();
  env->connection = &connection_;
  env->core_slot = &core_;
  env->control_lock = &control_;
  env->log_ring = ring_;
  env->settings = [this] { return settings; };
  env->profile = [this] { return profile; };
  env->blocked_message = [](const std::string& reason) { return "blocked: " + reason; };
  env->refresh_tray = [this] { ++tray_; };
  env->app_version = "1.1.1";
  env->program_dir = program_dir_;
  handle_ = env;
}

ProxyHarness::~ProxyHarness() {
  // Leave nothing running: the connection torn down, then the runtime's tasks gone.
  if (runtime_) {
    auto task = teardown_connection(handle_);
    auto f = boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
    if (fake_) {
      while (f.wait_for(20ms) != std::future_status::ready) fake_->advance(1s);
      // Wake what still sleeps on the fake clock (the monitor of the old generation, a pending
      // rule-set refresh) so it ends before the runtime and the clock go away.
      auto end = std::chrono::steady_clock::now() + 30s;
      while (fake_->sleepers() > 0 && std::chrono::steady_clock::now() < end) {
        fake_->advance(10s);
        std::this_thread::sleep_for(20ms);
      }
    } else {
      f.wait_for(60s);
    }
    runtime_->shutdown();
  }
  ::unsetenv("VIRELO_MACOS_ROOT");
}

std::optional<pid_t> ProxyHarness::core_pid() {
  return core_.with([](std::optional<kit::Process>& p) -> std::optional<pid_t> {
    if (!p) return std::nullopt;
    return p->pid();
  });
}

kit::Status ProxyHarness::connect() { return run_to_completion(*runtime_, connect_proxy(handle_)); }

void ProxyHarness::disconnect() {
  if (fake_) {
    auto f = boost::asio::co_spawn(runtime_->executor(), disconnect_proxy(handle_), boost::asio::use_future);
    while (f.wait_for(20ms) != std::future_status::ready) fake_->advance(200ms);
    f.get();
    return;
  }
  run_to_completion(*runtime_, disconnect_proxy(handle_));
}

kit::Status ProxyHarness::connect_pumping(std::chrono::milliseconds step, std::chrono::milliseconds pause,
                                          bool after_core_output) {
  auto f = boost::asio::co_spawn(runtime_->executor(), connect_proxy(handle_), boost::asio::use_future);
  auto end = std::chrono::steady_clock::now() + 150s;
  while (f.wait_for(5ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "connect did not finish";
      std::abort();
    }
    if (after_core_output && ring_->size() == 0 && std::chrono::steady_clock::now() < end - 120s) continue;
    if (fake_->sleepers() > 0) {
      fake_->advance(step);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  return f.get();
}

Json ProxyHarness::networksetup_services() {
  Json state = root_.read_state("networksetup.json");
  Json out = Json::array();
  if (!state.is_object() || !state.contains("services")) return out;
  for (const auto& s : state["services"])
    if (s.value("enabled", true)) out.push_back(s);
  return out;
}

}  // namespace proxy::testing
