#include "proxy/proxy.h"

#include "kit/fs.h"
#include "kit/log.h"
#include "proxy/clash.h"
#include "proxy/connect_steps.h"
#include "proxy/connection.h"
#include "proxy/core_process.h"
#include "proxy/install.h"
#include "proxy/log_target.h"
#include "proxy/monitor.h"
#include "proxy/rulesets.h"
#include "proxy/types.h"

namespace proxy {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kServiceLimit = 30s;
constexpr auto kPollPeriod = 5s;  // well inside the service's 90 s lease

struct ServiceCore {
  bool answered = false;  // the status request succeeded
  bool running = false;
};

// Takes the running core over: the state says connected in TUN mode, the tray follows and the
// monitor watches the new generation. session.json stays for a later start.
asio::awaitable<void> reattach(ProxyHandle h, Session session) {
  auto guard = co_await h->control_lock->lock();
  // A connect from the tray or the front end may have won the lock while the service was
  // asked. Its connection stands; an old TUN core must then not run on beside a local one
  // (the status poll would keep its lease alive for good).
  auto [phase, tun] = h->connection->with([](const ConnectionState& s) { return std::pair{s.phase, s.tun_active}; });
  if (phase == ConnectionPhase::connected) {
    VLOG_INFO(kLogTarget, "a connection was made meanwhile; not re-attaching");
    if (!tun) {
      if (h->service.stop) {
        auto stop = [h] { return h->service.stop(kServiceLimit); };
        (void)co_await h->runtime->blocking(std::move(stop));
      }
      std::error_code ec;
      fs::remove(session_path(h->data_dir), ec);
    }
    co_return;
  }
  auto ask_version = [h]() -> std::optional<std::string> {
    if (!h->service.version) return std::nullopt;
    auto v = h->service.version(kServiceLimit);
    if (!v) return std::nullopt;
    return v->singbox_version;
  };
  auto core_version = co_await h->runtime->blocking(std::move(ask_version));
  const auto generation =
      mark_connected(*h->connection, session.mixed_port, session.api_port, session.api_secret, true, core_version);
  VLOG_INFO(kLogTarget, "re-attached to running TUN session (api :{})", session.api_port);
  if (h->refresh_tray) h->refresh_tray();
  h->runtime->spawn(monitor_connection(h, generation, monitor_hooks(h)));
}

// Returns true when it re-attached.
asio::awaitable<bool> handle_session(ProxyHandle h) {
  const fs::path path = session_path(h->data_dir);
  auto text = kit::read_file(path);
  if (!text) co_return false;  // no session: nothing to say
  auto session = parse_session(*text);
  if (!session) {
    VLOG_WARN(kLogTarget, "ignoring corrupt {}: {}", path.string(), session.error().chain());
    co_return false;
  }

  auto ask_status = [h]() -> ServiceCore {
    if (!h->service.core_running) return {};
    auto r = h->service.core_running(kServiceLimit);
    if (!r) return {};
    return {true, *r};
  };
  ServiceCore core = co_await h->runtime->blocking(std::move(ask_status));
  if (core.running) {
    const ClashClient api{session->api_secret, session->api_port};
    auto version = co_await clash_version(api);
    if (version) {
      co_await reattach(h, *session);
      co_return true;
    }
  }

  VLOG_INFO(kLogTarget, "stale TUN session found, cleaning up");
  if (core.running && h->service.stop) {
    auto stop = [h] { return h->service.stop(kServiceLimit); };
    (void)co_await h->runtime->blocking(std::move(stop));
  }
  std::error_code ec;
  fs::remove(path, ec);
  co_return false;
}

}  // namespace

asio::awaitable<void> startup_connect(ProxyHandle h, bool auto_connect) {
  (void)co_await handle_session(h);
  if (!auto_connect) co_return;
  // After a re-attach the phase is "connected" and this returns at once.
  auto connected = co_await connect_proxy(h);
  if (!connected) VLOG_WARN(kLogTarget, "auto-connect failed: {}", connected.error().chain());
}

asio::awaitable<void> poll_service_status(ProxyHandle h, ServiceChannel channel, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) co_return;
    auto query = [&channel] { return query_service_status(channel); };
    ServiceStatus status = co_await h->runtime->blocking(std::move(query));
    h->connection->with([&](ConnectionState& s) { s.service = status; });
    if (stop && stop->load()) co_return;
    co_await h->clock->sleep_for(kPollPeriod);
  }
}

}  // namespace proxy
