#include "app/update.h"

#include <atomic>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/proxy_link.h"
#include "kit/log.h"
#include "kit/paths.h"

namespace app {

namespace {

constexpr const char* kTarget = "virelo_desktop_lib::update";
constexpr std::string_view kUpdatePath = "/v1/update/{{target}}/{{arch}}/{{current_version}}";

// One installation at a time: a second one could mix two downloads into one program tree.
struct InstallGuard {
  explicit InstallGuard(std::atomic<bool>& installing) : installing(installing), owned(!installing.exchange(true)) {}
  ~InstallGuard() {
    if (owned) installing.store(false);
  }
  std::atomic<bool>& installing;
  bool owned;
};

std::optional<std::string> local_proxy_url(AppState& state) {
  return state.conn.with([](const proxy::ConnectionState& c) -> std::optional<std::string> {
    if (c.phase != proxy::ConnectionPhase::connected) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}", c.mixed_port);
  });
}

// The plug-in error's own text, then each cause not already part of it, joined with "：".
std::string error_text(const kit::Error& e) {
  std::string out;
  for (const auto& m : e.messages()) {
    if (out.empty()) out = m;
    else if (out.find(m) == std::string::npos) out += "：" + m;
  }
  return out;
}

void store_unless_installing(AppState& state, const UpdateStatus& fresh) {
  state.update.with([&](UpdateStatus& u) {
    if (!u.installing) u = fresh;
  });
}

template <typename F>
void change_status(AppState& state, F&& f) {
  state.update.with([&](UpdateStatus& u) { f(u); });
}

UpdateStatus offered(const shell::Release& r) {
  UpdateStatus s;
  s.available = true;
  s.version = r.version;
  s.notes = r.notes;
  if (r.pub_date) s.date = release_date_text(*r.pub_date);
  return s;
}

}  // namespace

std::optional<std::string> update_endpoint_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  std::string text(endpoint);
  if (!u || text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return text + std::string(kUpdatePath);
}

std::optional<std::string> release_date_text(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction += t[at++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string offset;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = "+00:00:00";
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && t[at + 3] == ':') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = fmt::format("{}{:02}:{:02}:00", t[at], *oh, *om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *y, *mo, *d, *h, *mi, *s, fraction, offset);
}

std::string update_status_json(const UpdateStatus& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto opt = [](const auto& v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  o["available"] = s.available;
  o["version"] = opt(s.version);
  o["notes"] = opt(s.notes);
  o["date"] = opt(s.date);
  o["installing"] = s.installing;
  o["stage"] = opt(s.stage);
  o["downloaded"] = s.downloaded;
  o["total"] = opt(s.total);
  o["error"] = opt(s.error);
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

shell::UpdaterSettings updater_settings(const AppHandle& app) {
  shell::UpdaterSettings s;
  s.config = app.info.updater;
  s.current_version = app.info.version;
  s.install_dir = app.info.program_dir.empty() ? platform::executable_dir() : app.info.program_dir;
  return s;
}

kit::Result<shell::Updater> build_updater(AppHandle& app, std::chrono::seconds limit, std::optional<std::string> proxy) {
  shell::UpdaterBuilder builder(updater_settings(app));
  auto account = app.state->account.snapshot();
  if (!account) return kit::fail("尚未导入激活码");
  std::vector<std::string> urls;
  for (const auto& e : account->endpoints)
    if (auto u = update_endpoint_url(e)) urls.push_back(std::move(*u));
  if (urls.empty()) return kit::fail("没有可用的更新地址");
  if (auto set = builder.endpoints(std::move(urls)); !set) return kit::fail(std::move(set.error()).context("更新地址无效"));
  builder.timeout(limit);
  if (proxy) builder.proxy(*proxy);
  auto built = builder.build();
  if (!built) return kit::fail(std::move(built.error()).context("初始化更新器失败"));
  return built;
}

kit::asio::awaitable<kit::Result<UpdateStatus>> check_for_update(AppHandle& app) {
  std::vector<std::optional<std::string>> routes{std::nullopt};
  if (auto p = local_proxy_url(*app.state)) routes.push_back(std::move(p));
  std::string last;
  for (const auto& proxy : routes) {
    auto updater = build_updater(app, std::chrono::seconds{20}, proxy);
    if (!updater) co_return kit::fail(std::move(updater.error()));
    auto shared = std::make_shared<shell::Updater>(std::move(*updater));
    auto job = [shared] { return shared->check(); };
    auto checked = co_await app.runtime.blocking(std::move(job));
    if (checked) {
      if (!*checked) co_return UpdateStatus{};
      co_return offered(**checked);
    }
    last = error_text(checked.error());
    VLOG_WARN(kTarget, "update check failed (via_tunnel={}): {}", proxy.has_value(), last);
  }
  co_return kit::fail(fmt::format("检查更新失败：{}", last));
}

kit::asio::awaitable<CommandResult> cmd_check_update(AppHandle& app, CommandArgs /*args*/) {
  auto check = check_for_update(app);
  auto status = co_await std::move(check);
  if (!status) co_return reject(status.error());
  store_unless_installing(*app.state, *status);
  co_return JsonText{update_status_json(*status)};
}

kit::asio::awaitable<CommandResult> cmd_install_update(AppHandle& app, CommandArgs /*args*/) {
  auto guard = std::make_shared<InstallGuard>(app.state->installing_update);
  if (!guard->owned) co_return reject(std::string("正在安装更新"));
  AppState& state = *app.state;
  auto proxy = local_proxy_url(state);
  auto built = build_updater(app, std::chrono::seconds{300}, proxy);
  if (!built) co_return reject(built.error());
  auto updater = std::make_shared<shell::Updater>(std::move(*built));

  auto check_job = [updater] { return updater->check(); };
  auto checked = co_await app.runtime.blocking(std::move(check_job));
  if (!checked) co_return reject(fmt::format("检查更新失败：{}", checked.error().message()));
  if (!*checked) co_return reject(std::string("已经是最新版本"));
  auto release = std::make_shared<shell::Release>(std::move(**checked));

  VLOG_INFO(kTarget, "downloading update {}", release->version);
  change_status(state, [](UpdateStatus& u) {
    u.installing = true;
    u.stage = "download";
    u.downloaded = 0;
    u.total.reset();
    u.error.reset();
  });
  auto shared_state = app.state;
  auto download_job = [updater, release, shared_state] {
    auto on_chunk = [shared_state](std::size_t len, std::optional<std::uint64_t> total) {
      change_status(*shared_state, [&](UpdateStatus& u) {
        u.downloaded += len;
        if (total) u.total = *total;
      });
    };
    auto on_finish = [shared_state] {
      VLOG_INFO(kTarget, "update downloaded");
      change_status(*shared_state, [](UpdateStatus& u) { u.stage = "verify"; });
    };
    return updater->download(*release, on_chunk, on_finish);
  };
  auto archive = co_await app.runtime.blocking(std::move(download_job));
  if (!archive) {
    std::string text = fmt::format("下载更新失败：{}", error_text(archive.error()));
    change_status(state, [&](UpdateStatus& u) {
      u.installing = false;
      u.stage.reset();
      u.error = text;
    });
    co_return reject(text);
  }

  change_status(state, [](UpdateStatus& u) { u.stage = "install"; });
  auto disconnect = disconnect_proxy(app);
  co_await std::move(disconnect);
  VLOG_INFO(kTarget, "installing update {}", release->version);
  auto install_job = [updater, path = *archive] { return updater->install(path); };
  auto installed = co_await app.runtime.blocking(std::move(install_job));
  if (!installed) {
    std::string text = fmt::format("安装更新失败：{}", error_text(installed.error()));
    change_status(state, [&](UpdateStatus& u) {
      u.installing = false;
      u.stage.reset();
      u.error = text;
    });
    co_return reject(text);
  }
  VLOG_INFO(kTarget, "update {} installed, restarting", release->version);
  change_status(state, [](UpdateStatus& u) { u.stage = "restart"; });
  app.shell.restart_app();
  // The real shell does not come back from a restart; a port that does gets this answer.
  co_return reject(std::string("正在重新启动"));
}

namespace {

kit::asio::awaitable<void> update_check_loop(AppHandle* app) {
  auto first = app->clock.sleep_for(std::chrono::seconds{20});
  co_await std::move(first);
  for (;;) {
    if (app->state->account.snapshot()) {
      auto check = check_for_update(*app);
      auto status = co_await std::move(check);
      if (status) {
        if (status->available) VLOG_INFO(kTarget, "update available: {}", status->version.value_or(""));
        store_unless_installing(*app->state, *status);
      } else {
        VLOG_WARN(kTarget, "update check failed: {}", status.error().chain());
        std::string text = status.error().message();
        change_status(*app->state, [&](UpdateStatus& u) { u.error = text; });
      }
    }
    auto wait = app->clock.sleep_for(std::chrono::hours{6});
    co_await std::move(wait);
  }
}

}  // namespace

void start_update_check_loop(AppHandle& app) { app.runtime.spawn(update_check_loop(&app)); }

CommandRows update_command_rows(AppHandle& app) {
  AppHandle* a = &app;
  CommandRows rows;
  rows.push_back(async_row("check_update", [a](CommandArgs args) { return cmd_check_update(*a, std::move(args)); }));
  rows.push_back(async_row("install_update", [a](CommandArgs args) { return cmd_install_update(*a, std::move(args)); }));
  return rows;
}

}  // namespace app
