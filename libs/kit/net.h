// TCP sockets that are close-on-exec from the moment they exist. Asio opens and accepts
// without SOCK_CLOEXEC, so a child started meanwhile (the core, a tool) would inherit the
// listener and every open connection, and keep a port after its parent is gone.
#pragma once

#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kit::net {

// Opens `socket` (closed before) for `protocol` on a close-on-exec descriptor.
boost::system::error_code open_cloexec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code open_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp& protocol);

// A listener on `endpoint` (address reuse on, `backlog`), close-on-exec.
boost::system::error_code listen_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                         const boost::asio::ip::tcp::endpoint& endpoint, int backlog);

// Accepts the next connection as a socket on `executor` whose descriptor is close-on-exec
// from the accept on (accept4). Closing the acceptor ends a waiting call with
// operation_aborted.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_cloexec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace kit::net
