// The one WebSocket link to the relay: its address, the attempt loop with back-off, the
// envelopes it reads and acts on, and the queue every outgoing envelope goes through.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "kit/error.h"
#include "kit/json.h"
#include "remote/state.h"

namespace remote {

namespace asio = boost::asio;

// The outgoing text frames of one connection: any thread pushes, the writer alone takes.
class RelayQueue {
 public:
  explicit RelayQueue(asio::any_io_executor ex);
  // False once closed. Never blocks.
  bool push(std::string text);
  void close();
  // The next frame; none once closed.
  asio::awaitable<std::optional<std::string>> next();
  // The next frame when one waits, without waiting.
  std::optional<std::string> try_next();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel_;
};

// The running relay task. Aborting it marks it stopped and closes its socket; a task that was
// aborted changes no state afterwards, whatever it was waiting for.
struct RelayTask : std::enable_shared_from_this<RelayTask> {
  explicit RelayTask(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  void abort();
  bool stopped() const { return stopped_.load(); }

  asio::strand<asio::any_io_executor> strand;
  std::function<void()> close_socket;  // touched on the strand only

 private:
  std::atomic<bool> stopped_{false};
};

inline constexpr std::chrono::seconds kConnectLimit{20};
inline constexpr std::chrono::seconds kSilenceLimit{70};
inline constexpr std::chrono::seconds kPingEvery{25};

// The relay's base address (no trailing "/"): VIRELO_RELAY as given, else the account's first
// endpoint with https mapped to wss and http to ws, and "/v1/remote".
kit::Result<std::string> relay_url(const Remote& remote);
// The target of one attempt, checked: wss to any host, ws only to a loopback host.
struct RelayAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query
};
kit::Result<RelayAddress> relay_address(const std::string& url);
// Starts the relay task unless one is recorded.
void start_relay(const std::shared_ptr<Remote>& remote);
// Pushes the compact JSON of `envelope` on the link's queue; false without a link.
bool relay_send(Remote& remote, const kit::Json& envelope);
// {"m": message, "t": "to", "to": phone}; the result is ignored.
void send_to_phone(Remote& remote, const std::string& phone, const kit::Json& message);
// With `from`, a task's own status: dropped once that task is switched off or replaced, so its
// late "connecting" or error never overwrites the "off" (or the newer task's status) shown since.
void set_relay_status(Remote& remote, RelayStatus status, const RelayTask* from = nullptr);
// Acts on one text message from the relay.
void handle_relay_text(const std::shared_ptr<Remote>& remote, std::string_view text);

}  // namespace remote
