#include "service/run_loop.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/line.h"
#include "ipc/service_dir.h"
#include "kit/codec.h"
#include "service/core_control.h"
#include "service/dir_safety.h"
#include "service/lease.h"
#include "service/service_log.h"

#ifndef VIRELO_SERVICE_CLIENT_GROUP
#define VIRELO_SERVICE_CLIENT_GROUP "staff"
#endif

namespace service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kPoll = std::chrono::milliseconds{200};
constexpr int kBindRetryWaits = 25;  // 25 x 200 ms between bind attempts
constexpr int kBacklog = 128;

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log_line(fmt::format("connection task failed: {}", x.what()));
  } catch (...) {
    log_line("connection task failed");
  }
}

// Up to and including the first line feed, the end of the stream or the size limit. None
// when the connection failed or the bytes are not UTF-8.
asio::awaitable<std::optional<std::string>> read_request_line(tcp::socket& socket) {
  ipc::LineAccumulator acc;
  std::array<char, ipc::kReadBuffer> buf;
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    if (n > 0 && acc.feed(std::string_view(buf.data(), n))) break;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  if (!ipc::valid_utf8(acc.line())) co_return std::nullopt;
  co_return acc.take();
}


std::optional<gid_t> client_gid() {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(client_group_name().c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::string client_group_name() { return VIRELO_SERVICE_CLIENT_GROUP; }

ipc::Response error_response(std::string text) { return ipc::Response::failure(std::move(text)); }

std::string make_token() { return kit::random_hex(16); }

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;  // the length is public: every token has 32 characters
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

kit::Status write_token(const fs::path& path, std::string_view token) {
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kit::fail(kit::errno_error("create " + tmp.string(), errno));
  auto failed = [&](kit::Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return kit::fail(std::move(e));
  };
  // Owner and mode are final before a byte of the token is in the file. The owner change can
  // only fail when the service does not run as root; the file then stays its own, mode 0640.
  if (auto gid = client_gid()) (void)::fchown(fd, ::geteuid() == 0 ? 0 : static_cast<uid_t>(-1), *gid);
  if (::fchmod(fd, 0640) != 0) return failed(kit::errno_error("chmod " + tmp.string(), errno));
  std::string_view left = token;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(kit::errno_error("write " + tmp.string(), errno));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failed(kit::errno_error("fsync " + tmp.string(), errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return kit::fail(kit::errno_error("close " + tmp.string(), e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return kit::fail(kit::errno_error("rename " + tmp.string(), e));
  }
  return {};
}

// g++ 12 may release the captures of a lambda built inside a co_await expression twice;
// every awaited operation is therefore built as a named local first.
asio::awaitable<void> handle_connection(kit::Runtime& rt, std::shared_ptr<ServiceState> state, tcp::socket socket,
                                        std::chrono::milliseconds read_limit) {
  asio::steady_timer deadline(socket.get_executor(), read_limit);
  auto read_or_deadline = read_request_line(socket) || deadline.async_wait(asio::use_awaitable);
  auto got = co_await std::move(read_or_deadline);
  std::optional<std::string> line;
  if (got.index() == 0) line = std::move(std::get<0>(got));

  ipc::Response reply;
  std::optional<ipc::Request> request;
  if (!line) {
    reply = error_response("读取请求超时");
  } else {
    auto env = ipc::parse_envelope(ipc::trim_whitespace(*line));
    if (!env) reply = error_response("请求格式错误: " + env.error().chain());
    else if (!tokens_equal(env->token, state->token)) reply = error_response("token 不匹配");
    else request = std::move(env->req);
  }
  if (request) {
    auto job = [state, req = std::move(*request)] { return handle_request(*state, req); };
    try {
      auto run = rt.blocking(std::move(job));
      reply = co_await std::move(run);
    } catch (const std::exception& e) {
      reply = error_response(std::string("internal: ") + e.what());
    } catch (...) {
      reply = error_response("internal: handler failed");
    }
  }
  std::string out;
  try {
    out = ipc::write_response(reply);
  } catch (...) {
    out = "{\"ok\":false}";
  }
  out += '\n';
  // The reply's fate does not change what was done: a client gone before it is not an error.
  auto write = asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  co_await std::move(write);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(kit::Runtime& rt, tcp::acceptor listener, std::shared_ptr<ServiceState> state,
                                  std::chrono::milliseconds read_limit) {
  for (;;) {
    // Each connection runs on a strand of its own, so its read and its deadline never race.
    asio::any_io_executor strand = asio::make_strand(rt.io());
    auto accept = listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accept);
    if (ec) {
      log_line(fmt::format("accept error: {}", ec.message()));
      asio::steady_timer pause(listener.get_executor(), kPoll);
      auto wait = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      continue;
    }
    auto task = handle_connection(rt, state, std::move(socket), read_limit);
    asio::co_spawn(strand, std::move(task), log_exception);
  }
}

kit::Status run_service(kit::Runtime& rt, const std::atomic<bool>& shutdown, const std::atomic<int>& signal_number,
                        RunOptions options) {
  auto fatal = [](kit::Error e) {
    log_line("fatal: " + e.chain());
    return kit::fail(std::move(e));
  };
  const fs::path dir = ipc::service_dir();
  if (::geteuid() == 0) {
    if (auto st = check_service_dir_safe(dir); !st) return fatal(std::move(st.error()));
  }
  if (auto st = create_dirs(dir / "work", 0755); !st) return fatal(std::move(st.error()).context("create service dir"));

  auto state = std::make_shared<ServiceState>(dir, make_token(), *options.clock);
  std::string core_version = query_singbox_version(dir).value_or("missing");
  log_line(fmt::format("virelo-service {} starting, dir {}, sing-box {}", ipc::kServiceVersion, dir.string(),
                       core_version));

  tcp::acceptor listener(rt.io());
  for (;;) {
    boost::system::error_code bec;
    listener.open(tcp::v4(), bec);
    if (!bec) listener.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) listener.bind({asio::ip::make_address_v4(ipc::kHost), ipc::kPort}, bec);
    if (!bec) listener.listen(kBacklog, bec);
    if (!bec) break;
    boost::system::error_code ignored;
    listener.close(ignored);
    log_line(fmt::format("bind {}:{} failed: {}; retrying", ipc::kHost, ipc::kPort, bec.message()));
    for (int i = 0; i < kBindRetryWaits; ++i) {
      if (shutdown.load(std::memory_order_acquire)) return {};
      std::this_thread::sleep_for(kPoll);
    }
  }

  // Only now that the port is ours: a token written earlier could be handed by the client to
  // whoever held the port meanwhile.
  const fs::path token_file = dir / "token";
  if (auto st = write_token(token_file, state->token); !st)
    return fatal(std::move(st.error()).context("write " + token_file.string()));

  log_line(fmt::format("listening on {}:{}", ipc::kHost, ipc::kPort));
  rt.spawn(accept_loop(rt, std::move(listener), state, options.read_limit));
  rt.spawn(lease_watchdog(rt, state));

  while (!shutdown.load(std::memory_order_acquire)) std::this_thread::sleep_for(kPoll);
  log_line(fmt::format("shutting down (signal {})", signal_number.load(std::memory_order_acquire)));
  std::lock_guard control(state->control_mu);
  stop_core(*state);
  return {};
}

}  // namespace service
