#include "kit/net.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

template <class Socket>
error_code open_on(Socket& s, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

error_code open_cloexec(tcp::socket& socket, const tcp& protocol) { return open_on(socket, protocol); }
error_code open_cloexec(tcp::acceptor& acceptor, const tcp& protocol) { return open_on(acceptor, protocol); }

error_code listen_cloexec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, int backlog) {
  error_code ec = open_cloexec(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor,
                                                                    asio::any_io_executor executor) {
  error_code ec;
  // Non-blocking, so that a wake-up whose connection another waiter took (or that was
  // aborted by the peer) sends us back to waiting instead of blocking a worker.
  acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, tcp::socket(executor)};
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(executor);
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::tuple{error_code(e, boost::system::system_category()), tcp::socket(executor)};
    auto ready = acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto [wec] = co_await std::move(ready);
    if (wec) co_return std::tuple{wec, tcp::socket(executor)};
  }
}

}  // namespace kit::net
