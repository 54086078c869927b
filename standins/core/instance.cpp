#include "instance.h"

#include <csignal>

#include "delay.h"
#include "log.h"

namespace core {

Instance::Instance(Config config)
    : config_(std::move(config)), router_(config_), signals_(io_, SIGTERM, SIGINT) {}

Instance::~Instance() {
  for (auto& in : inbounds_) in->close();
  if (api_) api_->close();
}

int Instance::run() {
  const auto started = std::chrono::steady_clock::now();
  const TestControls* test = config_.test ? &*config_.test : nullptr;
  LogOptions log = config_.log;
  if (test && test->quiet) log.disabled = true;
  if (!config_.log_output.empty()) {
    std::FILE* f = std::fopen(config_.log_output.c_str(), "a");
    if (!f) {
      log_fatal("open log output " + config_.log_output + ": cannot open");
      return 1;
    }
    log.out = f;
    log.own_out = true;
  }
  configure_log(log);

  if (config_.cache.enabled) cache_.open(config_.cache.path, config_.cache.cache_id);
  if (auto loaded = router_.load_rule_sets(); !loaded) {
    log_fatal(loaded.error());
    return 1;
  }
  if (auto mode = cache_.mode(); mode && !router_.find_mode(*mode).empty()) router_.set_mode(router_.find_mode(*mode));
  outbounds_ = std::make_unique<Outbounds>(io_, config_, cache_);
  for (const auto& o : config_.outbounds)
    if (!o.supported) log_warn("outbound/", o.type, "[", o.tag, "]: protocol not carried by this core; connections through it fail");

  for (const auto& c : config_.inbounds) {
    if (c.type == "mixed" || c.type == "http" || c.type == "socks") {
      auto in = std::make_unique<Inbound>(io_, c, router_, *outbounds_, tracker_, test);
      if (auto ok = in->listen(); !ok) {
        log_fatal(ok.error());
        return 1;
      }
      inbounds_.push_back(std::move(in));
    } else if (c.type == "tun") {
      log_warn("inbound/tun[", c.tag, "]: no TUN device created on this machine; traffic enters through the mixed inbound only");
    } else {
      log_warn("inbound/", c.type, "[", c.tag, "]: inbound type not served by this core");
    }
  }
  if (config_.clash_api) {
    api_ = std::make_unique<ClashApi>(io_, *config_.clash_api, test, router_, *outbounds_, tracker_, cache_);
    // The port is bound at once even when the API opens late, so a port that is taken fails
    // the start, and nothing can take it during the delay (a client's own port, say).
    if (auto bound = api_->bind(); !bound) {
      log_fatal(bound.error());
      return 1;
    }
    if (test && test->api_delay_ms > 0) {
      asio::co_spawn(io_, open_api_later(test->api_delay_ms), asio::detached);
    } else if (auto ok = api_->listen(); !ok) {
      log_fatal(ok.error());
      return 1;
    } else {
      api_->start();
    }
  }
  for (auto& in : inbounds_) in->start();
  for (const auto& rs : config_.route.rule_sets)
    if (rs.type == "remote") asio::co_spawn(io_, download_rule_set(rs), asio::detached);
  outbounds_->start();
  wait_signal();
  if (test && test->chatter_ms > 0) asio::co_spawn(io_, chatter(test->chatter_ms), asio::detached);
  if (test && test->exit_after_ms) asio::co_spawn(io_, exit_later(*test->exit_after_ms), asio::detached);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.2fs", static_cast<double>(ms) / 1000.0);
  log_info("sing-box started (", took, ")");
  io_.run();
  return exit_code_;
}

void Instance::wait_signal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    if (signo == SIGTERM && config_.test && config_.test->ignore_sigterm) {
      log_warn("ignoring SIGTERM (test control)");
      wait_signal();
      return;
    }
    shutdown(0);
  });
}

void Instance::shutdown(int code) {
  if (stopping_) return;
  stopping_ = true;
  exit_code_ = code;
  for (auto& in : inbounds_) in->close();
  if (api_) api_->close();
  tracker_.close_all();
  boost::system::error_code ec;
  signals_.cancel(ec);
  io_.stop();
}

asio::awaitable<void> Instance::open_api_later(int delay_ms) {
  asio::steady_timer timer(io_, std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(asio::use_awaitable);
  if (stopping_) co_return;
  if (auto ok = api_->listen(); !ok) {
    log_fatal(ok.error());
    shutdown(1);
    co_return;
  }
  api_->start();
}

asio::awaitable<void> Instance::download_rule_set(RuleSetConf conf) {
  std::string via = conf.download_detour.empty() ? outbounds_->default_tag() : conf.download_detour;
  auto body = co_await http_get(*outbounds_, via, conf.url, std::chrono::seconds(30));
  if (!body) {
    log_error("initialize rule-set[", conf.tag, "]: download ", conf.url, ": ", body.error());
    co_return;
  }
  auto rules = parse_rule_set_bytes(*body, conf.format);
  if (!rules) {
    log_error("initialize rule-set[", conf.tag, "]: ", rules.error());
    co_return;
  }
  router_.set_rules(conf.tag, std::move(*rules));
  log_info("rule-set[", conf.tag, "]: downloaded from ", conf.url);
}

asio::awaitable<void> Instance::chatter(int every_ms) {
  asio::steady_timer timer(io_);
  for (int n = 1;; ++n) {
    timer.expires_after(std::chrono::milliseconds(every_ms));
    co_await timer.async_wait(asio::use_awaitable);
    log_info("still working (", n, ")");
  }
}

asio::awaitable<void> Instance::exit_later(int after_ms) {
  asio::steady_timer timer(io_, std::chrono::milliseconds(after_ms));
  co_await timer.async_wait(asio::use_awaitable);
  const auto& t = *config_.test;
  std::string line = t.exit_message.empty() ? "exiting after " + std::to_string(after_ms) + " ms (test control)" : t.exit_message;
  if (!t.quiet) log_fatal(line);
  shutdown(t.exit_code);
}

}  // namespace core
