/*
 * Handles a phone's inner messages, dispatched by their "k" member. An hs1 leaves a pending
 * handshake, a correctly signed hs3 turns it into a session, and sealed "e" frames are accepted
 * only within a session. Pairing data is read under config_mu, handshakes and sessions under
 * runtime_mu, and both locks are released before anything is sent or emitted.
 */
#include "remote/channel.h"

#include <fmt/format.h>

#include "kit/log.h"
#include "remote/pairing.h"
#include "remote/relay.h"

namespace remote {

namespace {

std::optional<std::string> string_member(const kit::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The signed branch matters for Json built from a plain int, which is stored signed; parsed
// non-negative integers are already unsigned. Negative numbers and fractions such as 3.0 give
// nullopt.
std::optional<std::uint64_t> counter_member(const kit::Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void handle_hs1(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m) {
  Remote& r = *remote;
  std::string did;
  bool paired = false;
  {
    std::lock_guard lock(r.config_mu);
    did = r.config.desktop_id;
    paired = find_phone(r.config.phones, pid) != nullptr;
  }
  if (!paired) {
    send_to_phone(r, pid, kit::Json{{"e", "unpaired"}, {"k", "hs-err"}});
    return;
  }
  auto phone_e = b64url_decode(string_member(m, "e"));
  auto phone_n = b64url_decode(string_member(m, "n"));
  // Input of the wrong size is dropped without a reply and leaves no pending handshake.
  if (!phone_e || !phone_n || phone_e->size() != 32 || phone_n->size() != 16) return;
  // Fresh keys for every hs1: the private half is used for this one agreement only.
  auto eph = x25519_generate();
  if (!eph) return;
  const Bytes desktop_n = random_bytes(16);
  auto shared = x25519_agree(*eph, *phone_e);
  if (!shared) return;
  const std::string transcript = handshake_transcript(did, pid, *phone_e, eph->public_key, *phone_n, desktop_n);
  // The "hs2|" prefix keeps this signature from passing as an hs3 one over the same transcript.
  const auto sig = ed25519_sign(r.identity, "hs2|" + transcript);
  Bytes keys = session_keys(*shared, *phone_n, desktop_n, did, pid);
  {
    std::lock_guard lock(r.runtime_mu);
    // A second hs1 overwrites the first, so an hs3 signed over the older transcript then fails. A
    // running session stays untouched until hs3 succeeds.
    r.runtime.handshakes[pid] = PendingHandshake{transcript, std::move(keys)};
  }
  send_to_phone(r, pid,
                kit::Json{{"e", b64url(eph->public_key)}, {"k", "hs2"}, {"n", b64url(desktop_n)}, {"sig", b64url(sig)}});
}

void handle_hs3(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m) {
  Remote& r = *remote;
  std::optional<std::string> key_text;
  {
    std::lock_guard lock(r.config_mu);
    if (const Phone* p = find_phone(r.config.phones, pid)) key_text = p->key;
  }
  if (!key_text) return;
  std::optional<PendingHandshake> pending;
  {
    std::lock_guard lock(r.runtime_mu);
    auto it = r.runtime.handshakes.find(pid);
    if (it == r.runtime.handshakes.end()) return;
    pending = std::move(it->second);
    // Removed before the signature is checked, so each handshake allows one attempt; a repeated
    // hs3 finds nothing and is ignored.
    r.runtime.handshakes.erase(it);
  }
  // A missing signature becomes empty text and ends in the "bad-signature" reply, not in silence.
  const std::string sig_text = string_member(m, "sig").value_or("");
  auto key = b64url_decode(std::string_view(*key_text));
  auto sig = b64url_decode(std::string_view(sig_text));
  if (!key || !sig || !ed25519_verify(*key, "hs3|" + pending->transcript, *sig)) {
    VLOG_WARN(kLogTarget, "remote: 手机 {} 的握手签名不对", pid);
    send_to_phone(r, pid, kit::Json{{"e", "bad-signature"}, {"k", "hs-err"}});
    return;
  }
  {
    std::lock_guard lock(r.runtime_mu);
    // Replacing the whole record drops the old counters and half-received messages together with
    // the old keys.
    PhoneSession s;
    s.recv_key.assign(pending->keys.begin(), pending->keys.begin() + 32);
    s.send_key.assign(pending->keys.begin() + 32, pending->keys.end());
    r.runtime.sessions[pid] = std::move(s);
  }
  {
    std::lock_guard lock(r.config_mu);
    // The clamp keeps a clock set before 1970 from wrapping to a huge unsigned time.
    for (auto& p : r.config.phones)
      if (p.id == pid) p.last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.env.clock->unix_now()));
  }
  save_remote_config(r);
  emit_session(r, pid, true);
  emit_remote_status(r);
}

void handle_frame(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m) {
  Remote& r = *remote;
  auto n = counter_member(m, "n");
  auto c = b64url_decode(string_member(m, "c"));
  // Held while s is in use, because s points into the sessions map and switching remote access off
  // empties that map.
  std::unique_lock lock(r.runtime_mu);
  auto it = r.runtime.sessions.find(pid);
  if (it == r.runtime.sessions.end()) {
    lock.unlock();
    // The session is looked up before n and c are checked, so even a malformed frame gets this
    // answer.
    send_to_phone(r, pid, kit::Json{{"k", "hs-need"}});
    return;
  }
  if (!n || !c) return;
  PhoneSession& s = it->second;
  if (*n < s.recv_counter) return;  // a replay or a duplicate
  auto plain = open_sealed(s.recv_key, *n, *c);
  // The counter stays as it was, so a good frame with the same n is still accepted afterwards.
  if (!plain) {
    lock.unlock();
    VLOG_WARN(kLogTarget, "remote: 收到一帧解不开的消息（手机 {}），丢掉", pid);
    return;
  }
  // With recv_counter at 3, a frame that opens at n 5 means 3 and 4 were lost, so the phone must
  // start over with new keys.
  if (*n > s.recv_counter) {
    // Only a frame the phone really sealed ends the session: a forged jump cannot.
    r.runtime.sessions.erase(it);
    lock.unlock();
    VLOG_WARN(kLogTarget, "remote: 手机 {} 的帧计数跳了，要求重新握手", pid);
    emit_session(r, pid, false);
    send_to_phone(r, pid, kit::Json{{"k", "hs-need"}});
    return;
  }
  // Counted before the body is parsed: an opened frame with an unusable body still uses up its
  // number.
  s.recv_counter += 1;
  auto body = kit::parse_json(as_text(*plain));
  if (!body || !body->is_object()) return;
  // Tests for the key, not its value, so {"m":null} delivers null.
  if (auto msg = body->find("m"); msg != body->end()) {
    kit::Json value = *msg;
    lock.unlock();
    emit(r, "remote://message", kit::Json{{"msg", std::move(value)}, {"phone", pid}});
    return;
  }
  auto p = body->find("p");
  if (p == body->end() || !p->is_object()) return;
  auto id = string_member(*p, "id");
  auto index = counter_member(*p, "i");
  auto count = counter_member(*p, "n");
  auto bytes = b64url_decode(string_member(*p, "b"));
  if (!id || !index || !count || !bytes) return;
  // Checked before count sizes the vector below. It also refuses a count of 0, and index 1 of
  // count 1.
  if (!(*index < *count && *count <= 64)) {
    lock.unlock();
    VLOG_WARN(kLogTarget, "remote: 手机 {} 发来的消息太大（{} 片），丢掉", pid, *count);
    return;
  }
  // At most two messages can be incomplete at once. With a and b open, the first part of c
  // discards both, while further parts of a or b pass.
  if (s.partials.size() >= 2 && !s.partials.contains(*id)) s.partials.clear();
  auto entry = s.partials.find(*id);
  if (entry == s.partials.end()) {
    entry = s.partials.emplace(*id, std::vector<std::optional<Bytes>>(*count)).first;
  } else if (entry->second.size() != *count) {
    s.partials.erase(entry);
    return;
  }
  // In range, since the vector has count slots and index is below count. A repeated part
  // overwrites the earlier one.
  entry->second[*index] = std::move(*bytes);
  for (const auto& slot : entry->second)
    if (!slot) return;
  std::vector<Bytes> parts;
  for (auto& slot : entry->second) parts.push_back(std::move(*slot));
  s.partials.erase(entry);
  const Bytes joined = join_chunk_parts(parts);
  lock.unlock();
  // Parsed only once joined, since a part may end in the middle of a JSON token or a UTF-8
  // character.
  auto value = kit::parse_json(as_text(joined));
  if (!value) return;
  emit(r, "remote://message", kit::Json{{"msg", std::move(*value)}, {"phone", pid}});
}

}  // namespace

// Both sides must build the same text or the signatures fail. The four spans share one type, so
// swapped arguments still compile: keys come first, then nonces, the phone's before the desktop's
// each time.
std::string handshake_transcript(const std::string& desktop_id, const std::string& pid,
                                 std::span<const std::uint8_t> phone_e, std::span<const std::uint8_t> desktop_e,
                                 std::span<const std::uint8_t> phone_n, std::span<const std::uint8_t> desktop_n) {
  return fmt::format("virelo-hs-v1|{}|{}|{}|{}|{}|{}", desktop_id, pid, b64url(phone_e), b64url(desktop_e),
                     b64url(phone_n), b64url(desktop_n));
}

Bytes session_keys(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> phone_n,
                   std::span<const std::uint8_t> desktop_n, const std::string& desktop_id, const std::string& pid) {
  // The salt is the phone's nonce followed by the desktop's; the phone must use the same order to
  // get the same keys.
  Bytes salt(phone_n.begin(), phone_n.end());
  salt.insert(salt.end(), desktop_n.begin(), desktop_n.end());
  return hkdf_sha256(shared, salt, fmt::format("virelo-remote-v1|{}|{}", desktop_id, pid), 64);
}

void handle_phone_message(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m) {
  if (!m.is_object()) return;
  auto k = string_member(m, "k");
  if (!k) return;
  if (*k == "pair-hello")
    handle_pair_hello(remote, pid, m);
  else if (*k == "bye")
    session_down(*remote, pid);
  else if (*k == "hs1")
    handle_hs1(remote, pid, m);
  else if (*k == "hs3")
    handle_hs3(remote, pid, m);
  else if (*k == "e")
    handle_frame(remote, pid, m);
}

}  // namespace remote
