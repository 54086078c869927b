#include "kit/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

// Runs one accept_cloexec on `io` to its end.
void accept_once(asio::io_context& io, tcp::acceptor& listener, Accepted& out) {
  auto body = [&]() -> asio::awaitable<void> {
    auto accept = kit::net::accept_cloexec(listener, io.get_executor());
    auto [ec, socket] = co_await std::move(accept);
    out.ec = ec;
    out.socket.emplace(std::move(socket));
  };
  asio::co_spawn(io, body, asio::detached);
}

// The listener, a connecting socket and the accepted one are all close-on-exec, and the
// accepted socket carries the bytes.
TEST(Net, ListenerAcceptedAndConnectingSocketsAreCloseOnExec) {
  asio::io_context io;
  tcp::acceptor listener(io);
  ASSERT_FALSE(kit::net::listen_cloexec(listener, {asio::ip::address_v4::loopback(), 0}, 16));
  EXPECT_TRUE(cloexec(listener.native_handle()));
  tcp::socket client(io);
  ASSERT_FALSE(kit::net::open_cloexec(client, tcp::v4()));
  EXPECT_TRUE(cloexec(client.native_handle()));
  client.connect(listener.local_endpoint());
  asio::write(client, asio::buffer("hi", 2));

  Accepted accepted;
  accept_once(io, listener, accepted);
  io.run();
  ASSERT_FALSE(accepted.ec) << accepted.ec.message();
  ASSERT_TRUE(accepted.socket);
  EXPECT_TRUE(cloexec(accepted.socket->native_handle()));
  char got[2];
  asio::read(*accepted.socket, asio::buffer(got));
  EXPECT_EQ(std::string(got, 2), "hi");
}

// A waiting accept ends when the listener closes, as Asio's own does.
TEST(Net, ClosingTheListenerEndsAWaitingAccept) {
  asio::io_context io;
  tcp::acceptor listener(io);
  ASSERT_FALSE(kit::net::listen_cloexec(listener, {asio::ip::address_v4::loopback(), 0}, 16));
  Accepted accepted;
  accept_once(io, listener, accepted);
  asio::post(io, [&] { listener.close(); });
  io.run();
  EXPECT_EQ(accepted.ec, asio::error::operation_aborted);
  ASSERT_TRUE(accepted.socket);
  EXPECT_FALSE(accepted.socket->is_open());
}

}  // namespace
