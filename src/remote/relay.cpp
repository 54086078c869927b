/*
 * Keeps one WebSocket link to a relay alive and turns what arrives on it into changes of the
 * remote state. start_relay spawns run_relay, which calls attempt again after a pause that grows
 * with repeated failures. attempt gathers address and credentials, and run_connection dials,
 * upgrades, then runs a reader, a writer, a ping loop and a silence watch side by side. These
 * coroutines share a Link on the task's strand and so need no lock for it, while runtime_mu and
 * config_mu guard what other threads also touch. Outgoing envelopes go from relay_send into the
 * queue that run_connection publishes, and relay_writer sends them in turn.
 */
#include "remote/relay.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"
#include "net/transport.h"
#include "remote/channel.h"

namespace remote {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes co_await yield a tuple that starts with the error code, so a failed network step is a
// value to test and not an exception that would unwind the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// --- the queue and the task --------------------------------------------------------------------

// The channel's capacity only bounds how many frames may wait; nothing is set aside for them.
RelayQueue::RelayQueue(asio::any_io_executor ex) : channel_(ex, 1u << 24) {}

// try_send returns at once, with false when the channel is closed or its capacity is used up, so
// callers may hold a lock while pushing.
bool RelayQueue::push(std::string text) { return channel_.try_send(boost::system::error_code{}, std::move(text)); }

void RelayQueue::close() { channel_.close(); }

asio::awaitable<std::optional<std::string>> RelayQueue::next() {
  auto [ec, text] = co_await channel_.async_receive(kTuple);
  // An error from the channel is the end of the stream for the caller; relay_writer leaves its
  // loop on it.
  if (ec) co_return std::nullopt;
  co_return std::move(text);
}

std::optional<std::string> RelayQueue::try_next() {
  std::optional<std::string> out;
  // The handler runs inside try_receive, before it returns, which is why capturing the local by
  // reference works; with nothing waiting it isn't called and the result stays empty.
  channel_.try_receive([&out](boost::system::error_code ec, std::string text) {
    if (!ec) out = std::move(text);
  });
  return out;
}

void RelayTask::abort() {
  // The flag is set before the post, so a coroutine that wakes ahead of the posted handler already
  // sees the stop. The socket is closed on the strand because close_socket is assigned and cleared
  // there, and the captured self keeps the task alive until the handler has run.
  stopped_.store(true);
  asio::post(strand, [self = shared_from_this()] {
    if (self->close_socket) self->close_socket();
  });
}

// --- address -----------------------------------------------------------------------------------

kit::Result<std::string> relay_url(const Remote& remote) {
  if (remote.env.getenv) {
    // An override that isn't valid UTF-8, or is blank after trimming, counts as unset and the
    // account decides. A usable one is returned without adding "/v1/remote" and without looking at
    // its scheme, which relay_address checks later.
    if (auto v = remote.env.getenv("VIRELO_RELAY"); v && kit::valid_utf8(*v)) {
      std::string_view t = kit::trim_unicode(*v);
      if (!t.empty()) return std::string(kit::trim_trailing_slashes(t));
    }
  }
  std::optional<RelayAccount> account = remote.env.account ? remote.env.account() : std::nullopt;
  if (!account) return kit::fail("还没有导入激活码");
  if (account->endpoints.empty()) return kit::fail("没有控制面地址");
  std::string endpoint(kit::trim_trailing_slashes(account->endpoints.front()));
  std::string base;
  // The scheme match is case-sensitive here, unlike the one in relay_address, and 8 and 7 are the
  // lengths of the two prefixes cut off.
  if (endpoint.starts_with("https://"))
    base = "wss://" + endpoint.substr(8);
  else if (endpoint.starts_with("http://"))
    base = "ws://" + endpoint.substr(7);
  else
    return kit::fail(fmt::format("控制面地址不对：{}", endpoint));
  return base + "/v1/remote";
}

namespace {
// Lets unique_ptr release the curl handle on each early return of relay_address.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Copies one part out of the parsed URL. curl allocates the string, so it has to go back through
// curl_free; a part the URL lacks comes back as nullopt, which lets callers supply a default.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}
}  // namespace

kit::Result<RelayAddress> relay_address(const std::string& url) {
  RelayAddress a;
  std::string as_http;
  if (url.size() > 6 && kit::ascii_iequals(url.substr(0, 6), "wss://")) {
    a.tls = true;
    as_http = "https://" + url.substr(6);
  } else if (url.size() > 5 && kit::ascii_iequals(url.substr(0, 5), "ws://")) {
    as_http = "http://" + url.substr(5);
  } else {
    return kit::fail(kit::Error("not a ws:// or wss:// address").context("中继地址不对"));
  }
  // The transport's own rule, read by curl's parser: plain text to loopback alone.
  if (!net::url_allowed(as_http))
    return kit::fail(kit::Error("ws:// only to 127.0.0.1, localhost or [::1]").context("中继地址不对"));
  net::curl_global_once();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, as_http.c_str(), 0) != CURLUE_OK)
    return kit::fail(kit::Error("unreadable address").context("中继地址不对"));
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return kit::fail(kit::Error("no host").context("中继地址不对"));
  // curl reports an IPv6 host with its brackets, but the resolver and the certificate check need
  // the bare address: "[::1]" becomes "::1". run_connection puts the brackets back for the Host
  // header.
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  a.host = *host;
  a.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(a.tls ? "443" : "80");
  a.target = url_part(u.get(), CURLUPART_PATH).value_or("/");
  if (auto q = url_part(u.get(), CURLUPART_QUERY)) a.target += "?" + *q;
  return a;
}

// --- senders -----------------------------------------------------------------------------------

bool relay_send(Remote& remote, const kit::Json& envelope) {
  std::lock_guard lock(remote.runtime_mu);
  if (!remote.runtime.relay_queue) return false;
  return remote.runtime.relay_queue->push(kit::compact_json(envelope));
}

void send_to_phone(Remote& remote, const std::string& phone, const kit::Json& message) {
  (void)relay_send(remote, kit::Json{{"m", message}, {"t", "to"}, {"to", phone}});
}

namespace {
// True while `task` is the recorded relay task; call with the runtime lock held.
bool current(const Remote& r, const RelayTask* task) {
  // Both halves matter: a task may be aborted while still recorded, or replaced by a newer one
  // without having noticed yet.
  return !task->stopped() && r.runtime.relay_task.get() == task;
}
}  // namespace

void set_relay_status(Remote& remote, RelayStatus status, const RelayTask* from) {
  {
    std::lock_guard lock(remote.runtime_mu);
    // Checked under the same lock as the write, otherwise a task could pass the test, be replaced,
    // and then overwrite its successor's status.
    if (from && !current(remote, from)) return;
    // An unchanged status sends no event. Callers that changed something else in the runtime have
    // to call emit_remote_status themselves, as the "ready" branch below does.
    if (remote.runtime.relay_status == status) return;
    remote.runtime.relay_status = std::move(status);
  }
  emit_remote_status(remote);
}

// --- envelopes ---------------------------------------------------------------------------------

void handle_relay_text(const std::shared_ptr<Remote>& remote, std::string_view text) {
  auto parsed = kit::parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  const kit::Json& env = *parsed;
  auto t_it = env.find("t");
  if (t_it == env.end() || !t_it->is_string()) return;
  const std::string t = t_it->get<std::string>();
  Remote& r = *remote;
  if (t == "ready") {
    // Collects the phones the relay still holds as paired but this side doesn't know, so that a
    // removal made while the link was down reaches the relay now.
    std::vector<std::string> revoke;
    const auto paired = json_string_array(env, "paired");
    {
      std::lock_guard rl(r.runtime_mu);
      auto room = env.find("room");
      r.runtime.room = room != env.end() && room->is_string() ? std::optional(room->get<std::string>()) : std::nullopt;
      r.runtime.online = json_string_array(env, "phones");
      // runtime_mu is taken before config_mu; code that needs both must keep this order or risk a
      // deadlock.
      std::lock_guard cl(r.config_mu);
      // An id is revoked once at most, and just when it is well formed, absent from the configured
      // phones and not waiting in pair_requests. The last exception keeps a phone in the middle of
      // pairing from being thrown out.
      for (const auto& id : paired)
        if (valid_phone_id(id) && !find_phone(r.config.phones, id) && !r.runtime.pair_requests.contains(id) &&
            std::find(revoke.begin(), revoke.end(), id) == revoke.end())
          revoke.push_back(id);
    }
    // Sent after the locks are released, because relay_send takes runtime_mu itself.
    for (const auto& id : revoke) {
      VLOG_INFO(kLogTarget, "remote: 补发移除手机 {}", id);
      relay_send(r, kit::Json{{"phone", id}, {"t", "revoke"}});
    }
    set_relay_status(r, RelayStatus::online());
    // set_relay_status stays silent when the link was already online, so this call is what
    // announces a changed room or phone list after a repeated "ready".
    emit_remote_status(r);
  } else if (t == "phones") {
    const auto online = json_string_array(env, "online");
    std::vector<std::string> dropped;
    {
      std::lock_guard rl(r.runtime_mu);
      // Ids are gathered first and erased in a second loop, since erasing from the map while
      // iterating over it would invalidate the iterator in use.
      for (const auto& [id, s] : r.runtime.sessions)
        if (std::find(online.begin(), online.end(), id) == online.end()) dropped.push_back(id);
      for (const auto& id : dropped) {
        r.runtime.sessions.erase(id);
        r.runtime.handshakes.erase(id);
      }
      r.runtime.online = online;
    }
    // The events go out after the lock's scope has ended, one for each session that was dropped.
    for (const auto& id : dropped) emit_session(r, id, false);
    emit_remote_status(r);
  } else if (t == "offline") {
    auto to = env.find("to");
    if (to != env.end() && to->is_string()) session_down(r, to->get<std::string>());
  } else if (t == "from") {
    auto from = env.find("from");
    auto m = env.find("m");
    if (from == env.end() || !from->is_string() || m == env.end()) return;
    const std::string pid = from->get<std::string>();
    // The sender id is checked before the message is handed on, so handle_phone_message sees
    // well-formed ids from here.
    if (!valid_phone_id(pid)) return;
    handle_phone_message(remote, pid, *m);
  }
}

// --- the connection ----------------------------------------------------------------------------

namespace {

// One connection's shared flags, for the watchdogs that may end it from the side.
struct Link {
  bool done = false;
  bool opened = false;
  std::optional<std::string> why;  // set by a watchdog before it closes the socket
  kit::SteadyTime last_message{};
  std::function<void()> close;
};

bool legal_header_value(std::string_view v) {
  // Reading the bytes as unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and be refused. Tab is the one control character let through.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

void configure_trust(ssl::context& ctx) {
  ctx.set_verify_mode(ssl::verify_peer);
#if defined(VIRELO_TEST_TLS)
  // A test build trusts the per-run CA of the test relay, as the HTTP transport does.
  if (const char* ca = std::getenv("VIRELO_TEST_CA_FILE"); ca && *ca) {
    boost::system::error_code ec;
    ctx.load_verify_file(ca, ec);
    // If the file can't be loaded, control falls through to the system's default trust paths.
    if (!ec) return;
  }
#endif
  ctx.set_default_verify_paths();
}

template <typename Ws>
asio::awaitable<void> relay_writer(std::shared_ptr<Ws> ws, std::shared_ptr<RelayQueue> queue, std::shared_ptr<Link> link) {
  // The single place that writes messages to the stream. Beast allows one write at a time, so
  // pings and envelopes share the queue instead of writing directly. The text lives in this frame
  // until its write completes, as asio::buffer doesn't copy.
  while (auto text = co_await queue->next()) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(*text), kTuple);
    if (ec) co_return;
  }
  // The queue can be closed while the link is still up; then the relay gets a proper close frame.
  // When the link is already done, the socket is being closed and there is nobody to say goodbye
  // to.
  if (!link->done) {
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, kTuple);
  }
}

asio::awaitable<void> relay_ping_loop(kit::Clock* clock, std::shared_ptr<RelayQueue> queue, std::shared_ptr<Link> link) {
  for (;;) {
    // Sleeps before the first push, so the first ping leaves 25 s after opening. A finished link
    // is noticed on waking, up to 25 s late, which is harmless because the loop then returns
    // without sending.
    co_await clock->sleep_for(kPingEvery);
    if (link->done || !queue->push("{\"t\":\"ping\"}")) co_return;
  }
}

// Ends the connection when the relay has said nothing for 70 s.
asio::awaitable<void> silence_watch(kit::Clock* clock, std::shared_ptr<Link> link) {
  for (;;) {
    if (link->done) co_return;
    // Recomputed on each wake. With a message at 30 s, the sleep that began at 0 ends at 70, finds
    // the new deadline of 100 and sleeps on.
    auto deadline = link->last_message + kSilenceLimit;
    if (clock->now() >= deadline) {
      // The reason is set before the close, because closing makes the pending read fail and
      // read_loop then reports why in place of the socket error.
      link->why = "中继好久没有回应，重新连接";
      if (link->close) link->close();
      co_return;
    }
    co_await clock->sleep_until(deadline);
  }
}

// One limit of 20 s over name lookup, TCP connect, TLS and the upgrade together, as it is spawned
// before the first of them. Once opened is set it does nothing, and silence_watch takes over.
asio::awaitable<void> connect_watch(kit::Clock* clock, std::shared_ptr<Link> link) {
  co_await clock->sleep_for(kConnectLimit);
  if (!link->opened && !link->done) {
    link->why = "连中继超时";
    if (link->close) link->close();
  }
}

struct Request {
  RelayAddress address;
  std::string token, device, agent;
};

// Reads until the link ends; the error says how it ended.
template <typename Ws>
asio::awaitable<kit::Error> read_loop(std::shared_ptr<Remote> remote, std::shared_ptr<Ws> ws, std::shared_ptr<Link> link,
                                      kit::Clock* clock) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    // Tested before the error code, since a watchdog's close would otherwise show up as a mere
    // aborted read.
    if (link->why) co_return kit::Error(*link->why);
    if (ec == websocket::error::closed) {
      const auto& reason = ws->reason();
      std::string detail =
          reason.code == websocket::close_code::none ? "" : fmt::format("{} {}", static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
      co_return kit::Error(fmt::format("中继断开了连接 {}", detail));
    }
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == ssl::error::stream_truncated)
      co_return kit::Error("和中继的连接断了");
    if (ec) co_return kit::Error(fmt::format("和中继的连接断了：{}", ec.message()));
    // Set ahead of the text check, so a binary message also counts as a sign of life although it
    // is then skipped.
    link->last_message = clock->now();
    if (!ws->got_text()) continue;
    handle_relay_text(remote, beast::buffers_to_string(buffer.data()));
  }
}

template <typename Ws>
asio::awaitable<kit::Error> run_connection(std::shared_ptr<Remote> remote, std::shared_ptr<RelayTask> task,
                                           std::shared_ptr<Ws> ws, const Request& req, std::shared_ptr<Link> link) {
  Remote& r = *remote;
  kit::Clock* clock = r.env.clock;
  auto ex = task->strand;
  tcp::resolver resolver(ex);
  // After this and each later network step, why is looked at first, so that a timeout is reported
  // as a timeout and not as whatever error the closed socket gave.
  auto [rec, results] = co_await resolver.async_resolve(req.address.host, req.address.port, kTuple);
  if (link->why) co_return kit::Error(*link->why);
  if (rec) co_return kit::Error(fmt::format("连不上中继：{}", rec.message()));
  auto& lowest = beast::get_lowest_layer(*ws);
  auto [cec, ep] = co_await lowest.async_connect(results, kTuple);
  if (link->why) co_return kit::Error(*link->why);
  if (cec) co_return kit::Error(fmt::format("连不上中继：{}", cec.message()));
  // Compiled for the TLS stream alone; the plain stream has no TLS layer to configure.
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    auto& tls = ws->next_layer();
    // Server name indication carries host names and not IP addresses, so it is left out for a
    // literal address.
    if (!is_ip_literal(req.address.host)) SSL_set_tlsext_host_name(tls.native_handle(), req.address.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
    // verify_peer checks the certificate chain; this adds that the certificate must be issued for
    // the very host dialled, matched as an address or as a name. It has to be set before the
    // handshake.
    if (is_ip_literal(req.address.host))
      X509_VERIFY_PARAM_set1_ip_asc(param, req.address.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, req.address.host.c_str(), 0);
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (link->why) co_return kit::Error(*link->why);
    if (tec) co_return kit::Error(fmt::format("连不上中继：{}", tec.message()));
  }
  // Capturing req by reference works because connect_with keeps it in its own frame until this
  // coroutine has returned, and the decorator runs while the upgrade request is built.
  ws->set_option(websocket::stream_base::decorator([&req](websocket::request_type& q) {
    q.set(beast::http::field::authorization, "Bearer " + req.token);
    q.set("X-Device", req.device);
    q.set(beast::http::field::user_agent, req.agent);
  }));
  // Rebuilds the authority for the Host header, leaving out a scheme's default port: "::1" with
  // port 4000 gives "[::1]:4000", and relay.example with TLS on 443 stays "relay.example".
  std::string host_header = req.address.host.find(':') != std::string::npos ? "[" + req.address.host + "]" : req.address.host;
  if (!((req.address.tls && req.address.port == "443") || (!req.address.tls && req.address.port == "80")))
    host_header += ":" + req.address.port;
  websocket::response_type response;
  auto [hec] = co_await ws->async_handshake(response, host_header, req.address.target, kTuple);
  if (link->why) co_return kit::Error(*link->why);
  // The relay answered with something other than an upgrade. The status number goes into the text,
  // and run_relay looks for 401 there to choose its pause.
  if (hec == websocket::error::upgrade_declined)
    co_return kit::Error(fmt::format("中继拒绝了连接（HTTP {}）", response.result_int()));
  if (hec) co_return kit::Error(fmt::format("连不上中继：{}", hec.message()));
  link->opened = true;
  // No read time limit of Beast's own: silence is measured on the clock.
  lowest.expires_never();
  ws->set_option(websocket::stream_base::timeout{std::chrono::steady_clock::duration::max(),
                                                 std::chrono::steady_clock::duration::max(), false});

  auto queue = std::make_shared<RelayQueue>(ex);
  {
    std::lock_guard lock(r.runtime_mu);
    // Check and publication share one lock, so an aborted or replaced task can't put its queue in
    // place of a newer one.
    if (!current(r, task.get())) co_return kit::Error("stopped");
    r.runtime.relay_queue = queue;
  }
  // Has to precede silence_watch, which would otherwise count its 70 s from the default time
  // value.
  link->last_message = clock->now();
  asio::co_spawn(ex, relay_writer(ws, queue, link), asio::detached);
  asio::co_spawn(ex, relay_ping_loop(clock, queue, link), asio::detached);
  asio::co_spawn(ex, silence_watch(clock, link), asio::detached);
  auto reading = read_loop(remote, ws, link, clock);
  kit::Error ended = co_await std::move(reading);
  // The order matters: with done set first, the writer woken by the closing queue skips its close
  // frame, and closing the socket then fails a write still under way.
  link->done = true;
  queue->close();
  if (link->close) link->close();
  co_return ended;
}

// Lets an abort or a watchdog close this stream's socket while the connection runs.
template <typename Ws>
asio::awaitable<kit::Error> connect_with(std::shared_ptr<Remote> remote, std::shared_ptr<RelayTask> task,
                                         std::shared_ptr<Ws> ws, Request req, std::shared_ptr<Link> link) {
  // A weak pointer, so a watchdog asleep with the link, or the task itself, doesn't keep a
  // finished stream and its socket alive.
  std::weak_ptr<Ws> weak = ws;
  link->close = [weak] {
    if (auto w = weak.lock()) beast::get_lowest_layer(*w).close();
  };
  task->close_socket = link->close;
  auto running = run_connection(remote, task, ws, req, link);
  kit::Error e = co_await std::move(running);
  link->done = true;
  // Cleared on the strand, so an abort arriving between two attempts finds nothing to close.
  task->close_socket = nullptr;
  co_return e;
}

asio::awaitable<kit::Error> attempt(std::shared_ptr<Remote> remote, std::shared_ptr<RelayTask> task) {
  Remote& r = *remote;
  auto base = relay_url(r);
  if (!base) co_return base.error();
  const std::string url = *base + "/desktop";
  // Needed even when VIRELO_RELAY supplied the address, because the token comes from the account.
  std::optional<RelayAccount> account = r.env.account ? r.env.account() : std::nullopt;
  if (!account) co_return kit::Error("还没有导入激活码");
  Request req;
  {
    std::lock_guard lock(r.config_mu);
    req.device = r.config.desktop_id;
  }
  auto address = relay_address(url);
  if (!address) co_return address.error();
  req.address = *address;
  req.token = account->token;
  req.agent = fmt::format("Virelo/{}", r.env.app_version);
  // These values go into the upgrade request as headers, where a line break would end the header
  // early. The context names the value at fault, and no socket has been opened yet.
  if (!legal_header_value("Bearer " + req.token)) co_return kit::Error("invalid header value").context("token");
  if (!legal_header_value(req.device)) co_return kit::Error("invalid header value").context("设备 id");
  if (!legal_header_value(req.agent)) co_return kit::Error("invalid header value").context("UA");

  // OpenSSL 3 needs no process-wide crypto provider installed before a client is built.
  auto link = std::make_shared<Link>();
  // Runs beside the connection, holding the link and not the stream.
  asio::co_spawn(task->strand, connect_watch(r.env.clock, link), asio::detached);
  if (req.address.tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    configure_trust(*ctx);
    using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_shared<Ws>(beast::tcp_stream(task->strand), *ctx);
    // (Named, not built inside the co_await: g++ 12 destroys such temporaries twice.)
    auto ended = connect_with(remote, task, std::move(ws), req, link);
    co_return co_await std::move(ended);
  }
  using Ws = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_shared<Ws>(beast::tcp_stream(task->strand));
  auto ended = connect_with(remote, task, std::move(ws), req, link);
  co_return co_await std::move(ended);
}

asio::awaitable<void> run_relay(std::shared_ptr<Remote> remote, std::shared_ptr<RelayTask> task) {
  Remote& r = *remote;
  kit::Clock* clock = r.env.clock;
  std::int64_t backoff = 1;
  while (!task->stopped() && !r.stopping) {
    {
      std::lock_guard lock(r.runtime_mu);
      if (!current(r, task.get())) co_return;
    }
    set_relay_status(r, RelayStatus::connecting(), task.get());
    const auto started = clock->now();
    auto trying = attempt(remote, task);
    kit::Error error = co_await std::move(trying);
    // An aborted task returns without touching the runtime. The same question is asked again under
    // the lock below, as the abort may come in between.
    if (task->stopped()) co_return;
    // Tear-down: nothing of this link outlives it.
    std::vector<std::string> dropped;
    {
      std::lock_guard lock(r.runtime_mu);
      if (!current(r, task.get())) co_return;
      auto& rt = r.runtime;
      // Closing wakes a writer still waiting on the queue; the reset makes relay_send return false
      // until the next connection opens.
      if (rt.relay_queue) rt.relay_queue->close();
      rt.relay_queue.reset();
      rt.room.reset();
      rt.online.clear();
      rt.handshakes.clear();
      for (const auto& [id, s] : rt.sessions) dropped.push_back(id);
      rt.sessions.clear();
    }
    for (const auto& id : dropped) emit_session(r, id, false);
    const std::string text = error.chain();
    VLOG_WARN(kLogTarget, "remote relay: {}", text);
    set_relay_status(r, RelayStatus::failed(text), task.get());
    // 401 is recognised by its digits in the error text, so rewording the refusal message in
    // run_connection would change this pause. Other failures wait for the current back-off.
    std::int64_t wait = text.find("401") != std::string::npos ? 60 : backoff;
    // An attempt that lasted over 60 s counts as a working link: a pause of 8 is cut to 2, and the
    // next one starts from 1. Shorter attempts double the value, giving pauses of 1, 2, 4, 8, 16,
    // 30 and 30 s.
    if (clock->now() - started > std::chrono::seconds{60}) {
      wait = std::min<std::int64_t>(wait, 2);
      backoff = 1;
    } else {
      backoff = std::min<std::int64_t>(backoff * 2, 30);
    }
    co_await clock->sleep_for(std::chrono::seconds{wait});
  }
}

}  // namespace

void start_relay(const std::shared_ptr<Remote>& remote) {
  std::shared_ptr<RelayTask> task;
  {
    std::lock_guard lock(remote->runtime_mu);
    // Test and assignment under one lock keep two callers from starting two tasks. A recorded task
    // blocks a new start even after its abort, until relay_task is cleared.
    if (remote->runtime.relay_task) return;
    task = std::make_shared<RelayTask>(remote->env.runtime->executor());
    remote->runtime.relay_task = task;
  }
  asio::co_spawn(task->strand, run_relay(remote, task), asio::detached);
}

}  // namespace remote
