// Sending to phones: the `remote_send` command queues (phone or every session, message) for the
// "remote-send" thread, which serialises, splits, seals and hands the frames to the relay.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kit/error.h"
#include "kit/json.h"
#include "remote/state.h"

namespace remote {

inline constexpr std::size_t kWholeMessageLimit = 524288;  // 512 KiB; one byte more is chunked
inline constexpr std::size_t kPartSize = 393216;           // 384 KiB
inline constexpr std::size_t kMostParts = 64;              // so at most 24 MiB

// The unbounded queue of the "remote-send" thread: many producers, one consumer.
class SendQueue {
 public:
  using Item = std::pair<std::optional<std::string>, kit::Json>;
  // False once the receiver has gone.
  bool push(Item item);
  // Blocks for the next item; none once closed.
  std::optional<Item> pop();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

// Starts the thread with a fresh queue stored in the runtime record.
void start_send_thread(Remote& remote);
// The command's body: "这台手机没连上", "还没准备好" or "发送线程停了".
kit::Status remote_send(Remote& remote, const std::optional<std::string>& phone, kit::Json msg);
// Seals and queues one message for one phone; the thread's work for each target.
kit::Status send_message_to(Remote& remote, const std::string& phone, const kit::Json& msg);

}  // namespace remote
