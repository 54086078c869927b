// The body of `virelo-service run`: the service directory and a fresh token, the listener on
// 127.0.0.1:17895, one task per connection, the lease watchdog, and the stop at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ipc/protocol.h"
#include "kit/clock.h"
#include "kit/runtime.h"
#include "service/service_state.h"

namespace service {

// The group that may read the token besides root: the accounts that run the application.
std::string client_group_name();
// Its group id, none when the group does not exist.
std::optional<gid_t> client_gid();
// Owner root (when running as root), group the client group (when it exists), mode 0640: the
// form of the service's files that the application may read and no other account may. False
// (errno set) when the mode could not be set.
bool restrict_to_client_group(int fd);

struct RunOptions {
  kit::Clock* clock = &kit::real_clock();
  // How long a connection may take to deliver its request line.
  std::chrono::milliseconds read_limit = std::chrono::seconds{10};
};

// Runs until `shutdown` is set (looked at every 200 ms), then stops the core and returns.
// Returns an error (already logged as "fatal: ...") when the directory or the token file
// cannot be prepared.
kit::Status run_service(kit::Runtime& rt, const std::atomic<bool>& shutdown, const std::atomic<int>& signal_number,
                        RunOptions options = {});

// Accepts forever; every connection gets its own task on its own strand.
boost::asio::awaitable<void> accept_loop(kit::Runtime& rt, boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<ServiceState> state, std::chrono::milliseconds read_limit);
// Reads one request line, checks the token, runs the request on the pool and writes one reply.
boost::asio::awaitable<void> handle_connection(kit::Runtime& rt, std::shared_ptr<ServiceState> state,
                                               boost::asio::ip::tcp::socket socket,
                                               std::chrono::milliseconds read_limit);

ipc::Response error_response(std::string text);
// 32 lower-case hexadecimal characters from the system's random source.
std::string make_token();
// Compared in constant time: the token is a secret, and timing must not reveal a prefix.
bool tokens_equal(std::string_view a, std::string_view b);
// Writes the token through a fresh file that has its final owner (root, the client group) and
// mode 0640 before the token is in it, then renames it over `path`.
kit::Status write_token(const std::filesystem::path& path, std::string_view token);

}  // namespace service
