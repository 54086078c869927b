/*
 * Messages to phones pass through two queues. remote_send puts a message on the SendQueue, the
 * thread started by start_send_thread pops it and picks the target phones, and send_message_to
 * turns it into sealed frames on the relay queue. A session can end between these steps, so it is
 * looked up again just before sealing. runtime_mu guards the sessions and both queue pointers.
 */
#include "remote/send.h"

#include "kit/log.h"
#include "remote/relay.h"

namespace remote {

bool SendQueue::push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

std::optional<SendQueue::Item> SendQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Closing wins over waiting items: close() also clears them, so messages not yet popped are
  // dropped.
  if (closed_) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SendQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
}

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Success means queued, not delivered; a later failure on the thread is only logged.
kit::Status remote_send(Remote& remote, const std::optional<std::string>& phone, kit::Json msg) {
  std::lock_guard lock(remote.runtime_mu);
  auto& rt = remote.runtime;
  if (phone && !rt.sessions.contains(*phone)) return kit::fail("这台手机没连上");
  if (!rt.send_queue) return kit::fail("还没准备好");
  if (!rt.send_queue->push({phone, std::move(msg)})) return kit::fail("发送线程停了");
  return {};
}

kit::Status send_message_to(Remote& remote, const std::string& phone, const kit::Json& msg) {
  const std::string text = kit::compact_json(msg);
  std::vector<std::string> plaintexts;
  if (text.size() <= kWholeMessageLimit) {
    plaintexts.push_back("{\"m\":" + text + "}");
  } else {
    // Rounds up: 524289 bytes give (524289 + 393215) / 393216 = 2 parts, the second holding the
    // remaining 131073 bytes.
    const std::size_t parts = (text.size() + kPartSize - 1) / kPartSize;
    if (parts > kMostParts) return kit::fail("消息太大了");
    const std::string id = b64url(random_bytes(9));
    for (std::size_t i = 0; i < parts; ++i) {
      std::string_view part = std::string_view(text).substr(i * kPartSize, kPartSize);
      kit::Json p{{"b", b64url(part)}, {"i", i}, {"id", id}, {"n", parts}};
      plaintexts.push_back(kit::compact_json(kit::Json{{"p", std::move(p)}}));
    }
  }
  // Held for all frames of this message: they enter the relay queue back to back, in counter
  // order, with nothing of another producer between them.
  std::lock_guard lock(remote.runtime_mu);
  auto& rt = remote.runtime;
  if (!rt.relay_queue) return kit::fail("中继没连上");
  auto it = rt.sessions.find(phone);
  if (it == rt.sessions.end()) return kit::fail("这台手机没连上");
  auto& session = it->second;
  for (const auto& plain : plaintexts) {
    // The counter advances before the push, so a frame the relay queue refuses still uses up its
    // number and the next frame under this key gets a fresh one.
    const std::uint64_t n = session.send_counter++;
    const Bytes sealed = remote.seal_with(session.send_key, n, plain);
    kit::Json frame{{"c", b64url(sealed)}, {"k", "e"}, {"n", n}};
    kit::Json envelope{{"m", std::move(frame)}, {"t", "to"}, {"to", phone}};
    if (!rt.relay_queue->push(kit::compact_json(envelope))) return kit::fail("中继没连上");
  }
  return {};
}

namespace {

void remote_send_loop(Remote* remote, std::shared_ptr<SendQueue> queue) {
  while (auto item = queue->pop()) {
    std::vector<std::string> targets;
    if (item->first) {
      targets.push_back(*item->first);
    } else {
      std::lock_guard lock(remote->runtime_mu);
      // Only the ids are copied under the lock, because send_message_to locks runtime_mu itself
      // and std::mutex is not recursive.
      for (const auto& [id, s] : remote->runtime.sessions) targets.push_back(id);
    }
    for (const auto& id : targets) {
      if (auto sent = send_message_to(*remote, id, item->second); !sent)
        VLOG_DEBUG(kLogTarget, "remote: 发给手机 {} 失败：{}", id, sent.error().chain());
    }
  }
}

}  // namespace

void start_send_thread(Remote& remote) {
  auto queue = std::make_shared<SendQueue>();
  std::shared_ptr<SendQueue> old;
  {
    std::lock_guard lock(remote.runtime_mu);
    old = std::exchange(remote.runtime.send_queue, queue);
  }
  // The old thread must be closed before the join, or it would wait in pop() for good. Both happen
  // outside runtime_mu, which that thread may need to finish its current message.
  if (old) old->close();
  if (remote.send_thread.joinable()) remote.send_thread.join();
  // The thread holds the Remote by address: Remote's destructor closes the queue and joins it.
  remote.send_thread = std::thread([r = &remote, queue] {
    pthread_setname_np(pthread_self(), "remote-send");
    remote_send_loop(r, queue);
  });
}

}  // namespace remote
